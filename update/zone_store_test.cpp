// The zone store over installed list files written by the server-tree
// fixture: which kinds are used, default or custom files, server and
// fall-back URLs with the configured scheme, every Warning and failure of
// the list build, mirror lists, new server lists and the finished slot.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/signals2/signal.hpp>

#include "framework/errors.hpp"
#include "schemas/update_config.pb.h"
#include "tests/fixtures/server_tree.hpp"
#include "tests/support/capture_log.hpp"
#include "tests/support/failure.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/update_test_context.hpp"
#include "update/zone_store.hpp"
#include "utils/sha1.hpp"

namespace {

namespace fs = boost::filesystem;
using tavik_test::failure_of;
using zone_info_t = upd::zone_store_t::zone_info_t;

// Keeps the order of the list, so comparing the result checks the order of the zones as well as
// which ones are present.
std::vector<std::string> names(const std::vector<zone_info_t>& zones) {
    std::vector<std::string> out;
    for (const auto& z : zones)
        out.push_back(z.name);
    return out;
}

// The order here is the one the full list is expected in: BASE, VERSION, KXS, ANTISPAM.
const char* const kinds[] = {"BASE", "VERSION", "KXS", "ANTISPAM"};

// The store's texts carry paths as plain strings: no quotes, nothing escaped.
std::string plain(const fs::path& path) {
    return path.string();
}

// Member order matters. The installation is built from `dir`, so `dir` comes before it, and the
// store keeps a plain pointer to `config`, so it is declared last and destroyed first. The
// constructor does not build the list: a test changes flags or files first and then calls
// update_zones itself.
class ZoneStoreTest : public ::testing::Test {
protected:
    ZoneStoreTest() : log(tavik_test::capture_log_t::install()), inst(dir / "inst") {
        inst.fill_config(config);
        for (const char* kind : kinds) {
            // The zone.ini URL carries the kind while the update.zsl URLs are the same for all
            // four, so only the first server tells which zone's files were read.
            inst.write_zone_ini(kind, "http://ini.example/" + std::string(kind) + "/",
                                {"http://fb1.example/z/", "http://fb2.example/z/"});
            inst.write_update_zsl(kind, {"http://zsl1.example/z/", "http://zsl2.example/z/"});
        }
        store.set_config(&config);
    }

    // The reference points into the store's own vector, so fetch it again after a rebuild. An
    // absent zone throws, which fails the test at once instead of handing back something to check
    // for null.
    const zone_info_t& zone(const std::string& name) {
        for (const auto& z : store.zones())
            if (z.name == name)
                return z;
        throw std::runtime_error("no zone " + name);
    }

    // rfind with position 0 can match only at the start of the line, so a line that merely
    // contains "Warning: " further on is not counted.
    std::vector<std::string> warnings() {
        std::vector<std::string> out;
        for (const auto& line : log->lines())
            if (line.rfind("Warning: ", 0) == 0)
                out.push_back(line);
        return out;
    }

    std::shared_ptr<tavik_test::capture_log_t> log;
    tavik_test::temp_dir_t dir;
    tavik_test::installation_t inst;
    kx::UpdateConfig config;
    upd::zone_store_t store;
};

TEST_F(ZoneStoreTest, every_used_kind_in_table_order_with_its_files_and_directories) {
    store.update_zones();
    EXPECT_EQ((std::vector<std::string>{"BASE", "VERSION", "KXS", "ANTISPAM"}), names(store.zones()));

    const auto& base = zone("BASE");
    EXPECT_EQ(inst.lst_path("BASE").string(), base.lst_path);
    EXPECT_EQ("bases", base.offline_dir);
    EXPECT_EQ((inst.update_dir() / "bases").string(), base.download_dir);
    EXPECT_EQ(inst.local_dir("BASE").string(), base.local_dir);
    // Order is part of the check: update.zsl and zone.ini come first, and a program file of the
    // zone, if it has one, comes last. The later tests and the back() calls rely on that.
    EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"update.zsl", inst.zsl_path("BASE").string()},
                                                                {"zone.ini", inst.zone_ini_path("BASE").string()},
                                                                {"tavik32.dll", inst.core_engine_path().string()}}),
              base.server_files);
    EXPECT_TRUE(base.managed_dirs.empty());

    const auto& version = zone("VERSION");
    EXPECT_EQ("", version.offline_dir);
    EXPECT_EQ((inst.update_dir() / "version").string(), version.download_dir);
    EXPECT_EQ(inst.local_dir("VERSION").string(), version.local_dir);
    // Just update.zsl and zone.ini: this zone has no program file of its own to place.
    EXPECT_EQ(2u, version.server_files.size());

    const auto& kxs = zone("KXS");
    EXPECT_EQ((inst.update_dir() / "kxs").string(), kxs.download_dir);
    EXPECT_EQ(2u, kxs.server_files.size());

    const auto& antispam = zone("ANTISPAM");
    // With no local directory, the files of this zone are covered by the managed "*.kwo" directory
    // and the single-file destinations checked below.
    EXPECT_EQ("", antispam.local_dir);
    EXPECT_EQ((inst.update_dir() / "antispam").string(), antispam.download_dir);
    EXPECT_EQ((std::pair<std::string, std::string>{inst.antispam_core(), inst.antispam_core_path().string()}),
              antispam.server_files.back());
    EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"*.kwo", inst.local_dir("ANTISPAM").string()}}),
              antispam.managed_dirs);
}

TEST_F(ZoneStoreTest, a_kind_is_used_only_when_installed_and_enabled_and_silently_left_out_otherwise) {
    // One zone is dropped by its enabled flag and another by its installed flag, so each condition
    // is seen to be enough on its own.
    config.set_base_update_enabled(false);
    config.set_kxs_installed(false);
    // Drops whatever the setup logged, so the empty warning list speaks for the build alone.
    log->clear();
    store.update_zones();
    EXPECT_EQ((std::vector<std::string>{"VERSION", "ANTISPAM"}), names(store.zones()));
    EXPECT_TRUE(warnings().empty());
}

TEST_F(ZoneStoreTest, servers_are_the_ini_url_then_the_zsl_urls_with_the_configured_scheme) {
    struct case_t {
        kx::UpdateHttpsMode mode;
        const char* scheme;
    };
    // Of these three modes only UHM_NEVER gives http; UHM_RESLISTONLY counts as https for zone
    // servers.
    for (const case_t c :
         {case_t{kx::UHM_ALWAYS, "https"}, case_t{kx::UHM_RESLISTONLY, "https"}, case_t{kx::UHM_NEVER, "http"}}) {
        SCOPED_TRACE(c.scheme);
        config.set_use_https(c.mode);
        EXPECT_EQ(c.scheme, upd::url_scheme(config));
        store.update_zones();
        const std::string s = c.scheme;
        // The fixture writes every URL with http, so the two https rounds prove that the scheme is
        // replaced and not taken from the files. The list is compared unsorted because the
        // zone.ini server has to come before those of update.zsl.
        EXPECT_EQ(
            (std::vector<std::string>{s + "://ini.example/KXS/", s + "://zsl1.example/z/", s + "://zsl2.example/z/"}),
            tavik_test::url_texts(zone("KXS").urls));
        auto fallbacks = tavik_test::url_texts(zone("KXS").fallback_urls);
        // Sorted before comparing: the test promises which fall-back servers there are, not their
        // order.
        std::sort(fallbacks.begin(), fallbacks.end());
        EXPECT_EQ((std::vector<std::string>{s + "://fb1.example/z/", s + "://fb2.example/z/"}), fallbacks);
    }
}

TEST_F(ZoneStoreTest, the_server_key_is_the_sha1_of_the_first_zsl_url) {
    store.update_zones();
    // The hash covers the text exactly as the fixture wrote it to update.zsl, not the URL after
    // the configured scheme has been applied.
    const std::string text = "http://zsl1.example/z/";
    sha1_context_t ctx;
    sha1_init(ctx);
    sha1_update(text.data(), text.size(), ctx);
    sha1_final(ctx);
    std::string digest;
    // SHA-1 words are written high byte first: the word 0x01020304 gives the bytes 01 02 03 04, as
    // b runs from 3 (shift 24) down to 0. The five words make the 20 raw bytes that server_key
    // holds.
    for (auto word : ctx.h)
        for (int b = 3; b >= 0; --b)
            digest.push_back(static_cast<char>((word >> (8 * b)) & 0xff));
    EXPECT_EQ(digest, zone("BASE").server_key);
}

TEST_F(ZoneStoreTest, custom_files_are_used_when_the_custom_ini_or_else_the_custom_zsl_exists) {
    struct case_t {
        const char* name;
        bool ini;
        bool zsl;
        bool custom;
    };
    // All four combinations of the two custom files. Either one alone is enough to switch to the
    // custom set.
    for (const case_t c : {case_t{"none", false, false, false}, case_t{"zsl only", false, true, true},
                           case_t{"ini only", true, false, true}, case_t{"both", true, true, true}}) {
        SCOPED_TRACE(c.name);
        // Clears the custom files of the previous round; otherwise the zsl from "zsl only" would
        // still be there in "ini only" and that case would prove nothing about the ini.
        fs::remove_all(inst.list_dir("KXS", true));
        if (c.ini)
            inst.write_zone_ini("KXS", "http://custom-ini.example/z/", {}, true);
        if (c.zsl)
            inst.write_update_zsl("KXS", {"http://custom-zsl.example/z/"}, true);
        // The three paths come from one set and are never mixed. In "zsl only" the custom zone.ini
        // path is returned although no such file exists, and the custom LST path is returned in
        // all custom rounds without an LST having been written.
        const auto paths = upd::choose_zone_paths(config.kxs_zone_ini_path(), config.kxs_zsl_path(),
                                                  config.kxs_lst_path(), config.kxs_custom_zone_ini_path(),
                                                  config.kxs_custom_zsl_path(), config.kxs_custom_lst_path());
        EXPECT_EQ(inst.lst_path("KXS", c.custom).string(), paths.lst);
        EXPECT_EQ(inst.zsl_path("KXS", c.custom).string(), paths.zsl);
        EXPECT_EQ(inst.zone_ini_path("KXS", c.custom).string(), paths.zone_ini);
        inst.write_zone_ini("KXS", "http://ini.example/KXS/", {"http://fb1.example/z/"});
    }
}

TEST_F(ZoneStoreTest, a_custom_zsl_without_a_custom_ini_takes_the_custom_list_path_too) {
    inst.write_update_zsl("BASE", {"http://custom-zsl.example/z/"}, true);
    store.update_zones();
    const auto& base = zone("BASE");
    EXPECT_EQ(inst.lst_path("BASE", true).string(), base.lst_path);
    EXPECT_EQ((std::vector<std::string>{"http://custom-zsl.example/z/"}), tavik_test::url_texts(base.urls));
    EXPECT_EQ(1u,
              log->count("Warning: File " + plain(inst.zone_ini_path("BASE", true)) + " does not exist"));
}

TEST_F(ZoneStoreTest, a_bad_zone_ini_is_a_warning_and_the_zone_keeps_its_zsl_servers) {
    // The closures run inside the loop, after a good zone.ini has been written again, so each case
    // spoils a fresh file and not the leftovers of the case before.
    struct case_t {
        const char* name;
        std::function<void()> spoil;
        std::function<std::string()> warning;
        std::size_t fallbacks;
    };
    const fs::path ini = inst.zone_ini_path("KXS");
    const std::vector<case_t> cases = {
        {"missing", [&] { fs::remove(ini); },
         [&] { return "Warning: File " + plain(ini) + " does not exist"; }, 0},
        {"bad signature",
         [&] {
             // Changes a single bit of one character after the text has been generated, so the
             // file is present and nearly intact but no longer the text that was produced.
             std::string text = tavik_test::zone_ini_text("http://x.example/", {"http://fb.example/"});
             text[3] ^= 1;
             tavik_test::write_bytes(ini, text);
         },
         [] { return std::string("Warning: "); }, 0},
        {"no zsl section", [&] { tavik_test::write_bytes(ini, tavik_test::zone_ini_text("", {"http://fb.example/"})); },
         [] { return std::string("Warning: no zsl section found"); }, 0},
        {"no fall-back", [&] { tavik_test::write_bytes(ini, tavik_test::zone_ini_text("http://x.example/", {})); },
         [&] { return "Warning: Empty fallback url section in " + plain(ini); }, 0},
    };
    // All four cases expect zero fall-back servers, even "no zsl section", whose file does list
    // one: without that section the fall-back part is not taken over either.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        inst.write_zone_ini("KXS", "http://ini.example/KXS/", {"http://fb1.example/z/"});
        c.spoil();
        log->clear();
        store.update_zones();
        const auto& kxs = zone("KXS");
        auto urls = tavik_test::url_texts(kxs.urls);
        // Only the last server is compared. The update.zsl servers follow the zone.ini one, so the
        // last is the same whether or not the spoiled file still contributed a server at the
        // front.
        EXPECT_EQ("http://zsl2.example/z/", urls.back());
        EXPECT_EQ(c.fallbacks, kxs.fallback_urls.size());
        const auto w = warnings();
        ASSERT_EQ(1u, w.size());
        // The "bad signature" case fixes only the "Warning: " prefix and leaves the rest of the
        // text open; the other cases must match in full.
        EXPECT_EQ(0u, w[0].rfind(c.warning(), 0)) << w[0];
        if (std::string(c.name) != "bad signature") {
            EXPECT_EQ(c.warning(), w[0]);
        }
    }
}

TEST_F(ZoneStoreTest, a_missing_zsl_skips_its_zone_with_a_warning_and_keeps_the_others_in_order) {
    // A missing update.zsl costs only its own zone, whereas an invalid one fails the whole build,
    // as a_bad_zsl_or_list_fails_the_build_and_the_old_list_stays shows.
    fs::remove(inst.zsl_path("KXS"));
    store.update_zones();
    EXPECT_EQ((std::vector<std::string>{"BASE", "VERSION", "ANTISPAM"}), names(store.zones()));
    EXPECT_EQ(
        1u, log->count("Warning: Skip zone KXS: File " + plain(inst.zsl_path("KXS")) + " does not exist"));
}

TEST_F(ZoneStoreTest, a_missing_list_gives_an_empty_list_with_a_debug_line) {
    store.update_zones();
    // The fixture has written no LST yet. A timestamp of 0 makes any server list with a positive
    // timestamp count as newer in choose_lst.
    EXPECT_EQ(0, zone("BASE").lst.timestamp);
    EXPECT_TRUE(zone("BASE").lst.entries.empty());
    EXPECT_EQ(1u, log->count("Debug: " + plain(inst.lst_path("BASE")) + ": No such file or directory"));

    tavik_test::fixture_zone_t fz{"BASE", 42, {{"a.avc", "alpha"}}, {}};
    inst.write_lst("BASE", fz);
    store.update_zones();
    EXPECT_EQ(42, zone("BASE").lst.timestamp);
    EXPECT_TRUE(zone("BASE").lst.contains("a.avc"));
}

TEST_F(ZoneStoreTest, a_bad_zsl_or_list_fails_the_build_and_the_old_list_stays) {
    store.update_zones();
    ASSERT_EQ(4u, store.zones().size());
    const fs::path zsl = inst.zsl_path("VERSION");
    const fs::path lst = inst.lst_path("KXS");
    struct case_t {
        const char* name;
        std::function<void()> spoil;
        kx::ErrorCode code;
        std::string prefix;
    };
    // EC_UNEXPECTED_ERROR marks the cases where only the text is compared. 1048577 is 1024 * 1024
    // + 1, one byte over the limit. A directory in place of the LST gives a path that exists but
    // fails on reading, which must not be taken for a missing list.
    const std::vector<case_t> cases = {
        {"zsl invalid", [&] { tavik_test::write_bytes(zsl, "url=http://x/\n"); }, kx::EC_UNEXPECTED_ERROR,
         "Cannot load urls from " + plain(zsl) + ": "},
        {"list invalid", [&] { tavik_test::write_bytes(lst, "garbage"); }, kx::EC_BAD_LST_FILE,
         "Cannot load LST file " + plain(lst) + ": "},
        {"list too big", [&] { tavik_test::write_bytes(lst, std::string(1048577, 'x')); }, kx::EC_BAD_LST_FILE,
         "Cannot load LST file " + plain(lst) + ": file is too big"},
        {"list unreadable", [&] { fs::create_directories(lst); }, kx::EC_UNEXPECTED_ERROR,
         "Cannot load LST file " + plain(lst) + ": read: Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.spoil();
        // With BASE off, a build that went through would leave three zones, so finding four
        // afterwards proves that the old list was kept.
        config.set_base_update_enabled(false);  // the new list would differ
        const auto failure = failure_of([&] { store.update_zones(); });
        EXPECT_EQ(0u, failure.text.rfind(c.prefix, 0)) << failure.text;
        if (c.code != kx::EC_UNEXPECTED_ERROR) {
            EXPECT_EQ(c.code, failure.code);
        }
        EXPECT_EQ(4u, store.zones().size());
        config.set_base_update_enabled(true);
        // Puts the files right for the next case. remove_all also copes with the directory that
        // "list unreadable" created, and an absent LST is a valid state.
        fs::remove_all(lst);
        inst.write_update_zsl("VERSION", {"http://zsl1.example/z/"});
    }
}

TEST_F(ZoneStoreTest, an_exactly_one_mebibyte_list_is_read) {
    // The reader refuses the text itself; the size is not what fails it.
    tavik_test::write_bytes(inst.lst_path("BASE"), std::string(1048576, 'x'));
    // Calls the loader directly, so the failure can only come from this file. Together with the
    // "list too big" case it pins the limit: 1048576 bytes pass the size check, 1048577 do not.
    const auto failure = failure_of([&] { upd::load_lst(inst.lst_path("BASE").string()); });
    EXPECT_EQ(std::string::npos, failure.text.find("file is too big")) << failure.text;
}

TEST_F(ZoneStoreTest, the_mirror_list_points_every_file_into_the_target) {
    const fs::path target = dir / "mirror";
    // VERSION is left out because the mirror list has no zone of that kind.
    for (const char* kind : {"BASE", "KXS", "ANTISPAM"})
        fs::create_directories(target / tavik_test::installation_t::offline_dir(kind));
    config.set_base_installed(false);  // mirrors ignore the flags
    store.make_mirror_zones(target);
    EXPECT_EQ((std::vector<std::string>{"BASE", "KXS", "ANTISPAM"}), names(store.zones()));
    for (const auto& z : store.zones()) {
        SCOPED_TRACE(z.name);
        const fs::path d = target / z.offline_dir;
        // Downloads and installed files share one directory in a mirror, unlike in the normal
        // list, where download_dir lies below the update directory.
        EXPECT_EQ(d.string(), z.local_dir);
        EXPECT_EQ(d.string(), z.download_dir);
        EXPECT_EQ((d / "version2.lst").string(), z.lst_path);
        EXPECT_EQ((std::pair<std::string, std::string>{"update.zsl", (d / "update.zsl").string()}), z.server_files[0]);
        EXPECT_EQ((std::pair<std::string, std::string>{"zone.ini", (d / "zone.ini").string()}), z.server_files[1]);
        // Nothing has been written into the target, so the servers still come from the installed
        // update.zsl; only the destinations move.
        EXPECT_EQ("http://zsl2.example/z/", tavik_test::url_texts(z.urls).back());
    }
    EXPECT_EQ((std::pair<std::string, std::string>{"tavik32.dll", (target / "bases" / "tavik32.dll").string()}),
              zone("BASE").server_files.back());
    EXPECT_EQ(2u, zone("KXS").server_files.size());
    EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"*.kwo", (target / "antispam").string()}}),
              zone("ANTISPAM").managed_dirs);

    // An empty offline directory puts the zone straight into the target, and the path must be the
    // target's own text without a trailing separator.
    config.set_kxs_offline_dir("");
    store.make_mirror_zones(target);
    EXPECT_EQ(target.string(), zone("KXS").local_dir);
}

TEST_F(ZoneStoreTest, a_new_server_list_replaces_the_zones_own_and_an_unknown_zone_changes_nothing) {
    // The new server is passed in with http and must come out with https, so the scheme is applied
    // to lists set later too, not just to those read from files.
    config.set_use_https(kx::UHM_ALWAYS);
    store.update_zones();
    // A real copy: zones() returns a reference, and comparing the store with itself would always
    // succeed.
    const auto before = store.zones();
    store.set_zone_urls("KXS", {upd::url_t("http://new.example/kxs/")});
    EXPECT_EQ((std::vector<std::string>{"https://new.example/kxs/"}), tavik_test::url_texts(zone("KXS").urls));
    store.set_zone_urls("NOSUCH", {upd::url_t("http://other.example/z/")});
    // KXS is left out because it was changed on purpose. The other three must have survived both
    // the KXS call and the one for the unknown name.
    for (const char* kind : {"BASE", "VERSION", "ANTISPAM"})
        EXPECT_EQ(
            tavik_test::url_texts(
                std::find_if(before.begin(), before.end(), [&](const zone_info_t& z) { return z.name == kind; })->urls),
            tavik_test::url_texts(zone(kind).urls));
}

TEST_F(ZoneStoreTest, the_finished_slot_rebuilds_only_after_a_successful_run) {
    store.update_zones();
    // Makes a rebuild visible: as long as the old list stands there are four zones, and after a
    // rebuild there are three.
    fs::remove(inst.zsl_path("KXS"));
    store.on_run_finished(std::make_exception_ptr(std::runtime_error("run failed")));
    EXPECT_EQ(4u, store.zones().size());
    store.on_run_finished(nullptr);
    EXPECT_EQ(3u, store.zones().size());

    // This rebuild throws, and the slot has to catch it: the call returns normally, the three
    // zones stay, and the failure shows up only as the last log line.
    tavik_test::write_bytes(inst.zsl_path("BASE"), "broken");
    log->clear();
    store.on_run_finished(nullptr);
    EXPECT_EQ(3u, store.zones().size());
    const auto lines = log->lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(0u,
              lines.back().rfind("Error: Cannot load urls from " + plain(inst.zsl_path("BASE")) + ": "))
        << lines.back();
}

// Stands in for the update store: only its finished signal matters here.
struct finishing_store_t {
    // The second parameter stands for whatever else a store reports; the slot that start connects
    // takes the error and ignores all further arguments.
    boost::signals2::signal<void(std::exception_ptr, const int&)> finished;
};

TEST_F(ZoneStoreTest, start_builds_the_list_and_rebuilds_it_when_a_run_succeeds) {
    finishing_store_t runs;
    std::vector<std::string> order;
    // Connected before start and therefore called first; the slot further down is connected after
    // it and reads the list once the zone store has had its turn.
    runs.finished.connect([&](std::exception_ptr, const int&) { order.push_back("earlier slot"); });
    upd::zone_store_t started;
    started.start(config, runs);
    EXPECT_EQ(4u, started.zones().size());
    runs.finished.connect([&](std::exception_ptr, const int&) {
        order.push_back("later slot saw " + std::to_string(started.zones().size()));
    });

    fs::remove(inst.zsl_path("ANTISPAM"));
    // A failed run leaves four zones although a zsl file is already gone, so the later slot notes
    // 4. The successful run after it rebuilds within the same emission, so that slot already sees
    // 3.
    runs.finished(std::make_exception_ptr(std::runtime_error("cancelled")), 0);
    EXPECT_EQ(4u, started.zones().size());
    runs.finished(nullptr, 0);
    EXPECT_EQ(3u, started.zones().size());
    // Behind the slots connected before it, before those connected after.
    EXPECT_EQ((std::vector<std::string>{"earlier slot", "later slot saw 4", "earlier slot", "later slot saw 3"}),
              order);
}

}  // namespace
