// The zone store over installed list files written by the server-tree
// fixture: which kinds are used, every Warning and failure of the list
// build, mirror lists, new server lists and the finished slot.
#include "service/zone_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/filesystem/operations.hpp>

#include "framework/errors.hpp"
#include "schemas/update_config.pb.h"
#include "service/update_store.hpp"
#include "tests/fixtures/server_tree.hpp"
#include "tests/support/failure.hpp"
#include "tests/update_test_context.hpp"
#include "tests/zone_test_context.hpp"
#include "update/lzma_unpack.hpp"

namespace {

namespace fs = boost::filesystem;
using tavik_test::failure_of;
using tavik_test::names;
using tavik_test::plain;
using upd::zone_info_t;

// The store gets its configuration through set_config, so no finished signal is connected and each
// test decides when a list is built. The store keeps a pointer to config, which is why a flag
// changed by a test takes effect at the next build without another call.
class ZoneStoreTest : public tavik_test::zone_files_test_t {
protected:
    ZoneStoreTest() { store.set_config(&config); }

    // The reference points into the store's own vector, so it must not be used after the next
    // rebuild; the tests look the zone up again instead. A missing name throws and fails the test.
    const zone_info_t& zone(const std::string& name) {
        for (const auto& z : store.zones())
            if (z.name == name)
                return z;
        throw std::runtime_error("no zone " + name);
    }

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
    EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"update.zsl", inst.zsl_path("BASE").string()},
                                                                {"zone.ini", inst.zone_ini_path("BASE").string()},
                                                                {"tavik32.dll", inst.core_engine_path().string()}}),
              base.server_files);
    EXPECT_TRUE(base.managed_dirs.empty());

    const auto& version = zone("VERSION");
    EXPECT_EQ("", version.offline_dir);
    EXPECT_EQ((inst.update_dir() / "version").string(), version.download_dir);
    EXPECT_EQ(inst.local_dir("VERSION").string(), version.local_dir);
    EXPECT_EQ(2u, version.server_files.size());

    const auto& kxs = zone("KXS");
    EXPECT_EQ((inst.update_dir() / "kxs").string(), kxs.download_dir);
    EXPECT_EQ(2u, kxs.server_files.size());

    const auto& antispam = zone("ANTISPAM");
    EXPECT_EQ("", antispam.local_dir);
    EXPECT_EQ((inst.update_dir() / "antispam").string(), antispam.download_dir);
    // Only the last entry is compared, because the antispam core follows the other server files
    // and its name comes from the fixture.
    EXPECT_EQ((std::pair<std::string, std::string>{inst.antispam_core(), inst.antispam_core_path().string()}),
              antispam.server_files.back());
    EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"*.kwo", inst.local_dir("ANTISPAM").string()}}),
              antispam.managed_dirs);
}

// Each excluded kind lacks a different flag: BASE is installed but not enabled, KXS is enabled but
// not installed. Either one alone must be enough to leave the zone out.
TEST_F(ZoneStoreTest, a_kind_is_used_only_when_installed_and_enabled_and_silently_left_out_otherwise) {
    config.set_base_update_enabled(false);
    config.set_kxs_installed(false);
    // Cleared so that the warnings checked below can come only from this build.
    log->clear();
    store.update_zones();
    EXPECT_EQ((std::vector<std::string>{"VERSION", "ANTISPAM"}), names(store.zones()));
    EXPECT_TRUE(warnings().empty());
}

TEST_F(ZoneStoreTest, a_missing_zsl_skips_its_zone_with_a_warning_and_keeps_the_others_in_order) {
    const fs::path zsl = inst.zsl_path("KXS");
    struct case_t {
        const char* name;
        std::function<void()> spoil;
    };
    // A link that leads nowhere is as missing as no file at all.
    const std::vector<case_t> cases = {
        {"removed", [&] { fs::remove(zsl); }},
        {"dangling link", [&] { fs::create_symlink(dir / "nowhere", zsl); }},
        {"link loop", [&] { fs::create_symlink(zsl, zsl); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(zsl);
        c.spoil();
        log->clear();
        store.update_zones();
        EXPECT_EQ((std::vector<std::string>{"BASE", "VERSION", "ANTISPAM"}), names(store.zones()));
        EXPECT_EQ(1u, log->count("Warning: Skip zone KXS: File " + plain(zsl) + " does not exist"));
    }
}

TEST_F(ZoneStoreTest, a_missing_list_gives_an_empty_list_with_a_debug_line) {
    store.update_zones();
    EXPECT_EQ(0, zone("BASE").lst.timestamp);
    EXPECT_TRUE(zone("BASE").lst.entries.empty());
    EXPECT_EQ(1u, log->count("Debug: " + plain(inst.lst_path("BASE")) + ": No such file or directory"));

    // The same zone now gets a real list file. A timestamp of 42 after the second build, where the
    // first gave 0, shows that the file is read again on every build.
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
    const std::vector<case_t> cases = {
        {"zsl invalid", [&] { tavik_test::write_bytes(zsl, "url=http://x/\n"); }, kx::EC_UNEXPECTED_ERROR,
         "Cannot load urls from " + plain(zsl) + ": "},
        {"list invalid", [&] { tavik_test::write_bytes(lst, "garbage"); }, kx::EC_BAD_LST_FILE,
         "Cannot load LST file " + plain(lst) + ": "},
        {"list too big", [&] { fs::resize_file(tavik_test::write_bytes(lst, ""), lzma_max_unpacked_size + 1); },
         kx::EC_BAD_LST_FILE, "Cannot load LST file " + plain(lst) + ": file is too big"},
        {"list unreadable", [&] { fs::create_directories(lst); }, kx::EC_UNEXPECTED_ERROR,
         "Cannot load LST file " + plain(lst) + ": read: Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.spoil();
        config.set_base_update_enabled(false);  // the new list would differ
        const auto failure = failure_of([&] { store.update_zones(); });
        EXPECT_EQ(0u, failure.text.rfind(c.prefix, 0)) << failure.text;
        if (c.code != kx::EC_UNEXPECTED_ERROR) {
            EXPECT_EQ(c.code, failure.code);
        }
        EXPECT_EQ(4u, store.zones().size());
        config.set_base_update_enabled(true);
        fs::remove_all(lst);
        inst.write_update_zsl("VERSION", {"http://zsl1.example/z/"});
    }
}

TEST_F(ZoneStoreTest, the_mirror_list_points_every_file_into_the_target) {
    const fs::path target = dir / "mirror";
    for (const char* kind : {"BASE", "KXS", "ANTISPAM"})
        fs::create_directories(target / tavik_test::installation_t::offline_dir(kind));
    config.set_base_installed(false);  // mirrors ignore the flags
    store.make_mirror_zones(target);
    EXPECT_EQ((std::vector<std::string>{"BASE", "KXS", "ANTISPAM"}), names(store.zones()));
    for (const auto& z : store.zones()) {
        SCOPED_TRACE(z.name);
        // In a mirror one directory serves as local and download directory and also holds the
        // zone's list, update.zsl and zone.ini. For BASE that is the "bases" directory under the
        // target.
        const fs::path d = target / z.offline_dir;
        EXPECT_EQ(d.string(), z.local_dir);
        EXPECT_EQ(d.string(), z.download_dir);
        EXPECT_EQ((d / "version2.lst").string(), z.lst_path);
        EXPECT_EQ((std::pair<std::string, std::string>{"update.zsl", (d / "update.zsl").string()}), z.server_files[0]);
        EXPECT_EQ((std::pair<std::string, std::string>{"zone.ini", (d / "zone.ini").string()}), z.server_files[1]);
        EXPECT_EQ("http://zsl2.example/z/", tavik_test::url_texts(z.urls).back());
    }
    EXPECT_EQ((std::pair<std::string, std::string>{"tavik32.dll", (target / "bases" / "tavik32.dll").string()}),
              zone("BASE").server_files.back());
    EXPECT_EQ(2u, zone("KXS").server_files.size());
    EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"*.kwo", (target / "antispam").string()}}),
              zone("ANTISPAM").managed_dirs);

    // An empty offline directory puts the zone into the target itself, and the path must come out
    // without a trailing slash.
    config.set_kxs_offline_dir("");
    store.make_mirror_zones(target);
    EXPECT_EQ(target.string(), zone("KXS").local_dir);
}

TEST_F(ZoneStoreTest, a_new_server_list_replaces_the_zones_own_and_an_unknown_zone_changes_nothing) {
    // The new address below is given as http and expected back as https, which shows that
    // set_zone_urls applies the configured scheme and does not keep the one passed in.
    config.set_use_https(kx::UHM_ALWAYS);
    store.update_zones();
    // This has to be a copy: zones() returns a reference to the live list, and comparing that with
    // itself would prove nothing.
    const auto before = store.zones();
    store.set_zone_urls("KXS", {upd::url_t("http://new.example/kxs/")});
    EXPECT_EQ((std::vector<std::string>{"https://new.example/kxs/"}), tavik_test::url_texts(zone("KXS").urls));
    store.set_zone_urls("NOSUCH", {upd::url_t("http://other.example/z/")});
    for (const char* kind : {"BASE", "VERSION", "ANTISPAM"})
        EXPECT_EQ(
            tavik_test::url_texts(
                std::find_if(before.begin(), before.end(), [&](const zone_info_t& z) { return z.name == kind; })->urls),
            tavik_test::url_texts(zone(kind).urls));
}

TEST_F(ZoneStoreTest, the_finished_slot_rebuilds_only_after_a_successful_run) {
    store.update_zones();
    // With this file gone a rebuild gives three zones, so the count tells whether one took place:
    // four after the failed run, three after the successful one.
    fs::remove(inst.zsl_path("KXS"));
    store.on_run_finished(std::make_exception_ptr(std::runtime_error("run failed")));
    EXPECT_EQ(4u, store.zones().size());
    store.on_run_finished(nullptr);
    EXPECT_EQ(3u, store.zones().size());

    // A broken file, unlike a missing one, makes the rebuild throw. The slot must catch that, keep
    // the three zones and log the error as its last line.
    tavik_test::write_bytes(inst.zsl_path("BASE"), "broken");
    log->clear();
    store.on_run_finished(nullptr);
    EXPECT_EQ(3u, store.zones().size());
    const auto lines = log->lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(0u, lines.back().rfind("Error: Cannot load urls from " + plain(inst.zsl_path("BASE")) + ": "))
        << lines.back();
}

TEST_F(ZoneStoreTest, start_builds_the_list_and_rebuilds_it_when_a_run_succeeds) {
    boost::asio::io_context io;
    upd::update_store_t runs(io);
    std::vector<std::string> order;
    // Connected before start, so this slot has to run ahead of the store's own.
    runs.finished.connect(
        [&](std::exception_ptr, const upd::worker_t::update_info_t&) { order.push_back("earlier slot"); });
    upd::zone_store_t started;
    started.start(config, runs);
    EXPECT_EQ(4u, started.zones().size());
    // Connected after start, so it records the list size as a later listener sees it. Seeing 3
    // after the successful run means the rebuild was already done when this slot ran.
    runs.finished.connect([&](std::exception_ptr, const upd::worker_t::update_info_t&) {
        order.push_back("later slot saw " + std::to_string(started.zones().size()));
    });

    fs::remove(inst.zsl_path("ANTISPAM"));
    // The signal is raised directly, so no update run and no io_context loop is needed.
    runs.finished(std::make_exception_ptr(std::runtime_error("cancelled")), {});
    EXPECT_EQ(4u, started.zones().size());
    runs.finished(nullptr, {});
    EXPECT_EQ(3u, started.zones().size());
    // Behind the slots connected before it, before those connected after.
    EXPECT_EQ((std::vector<std::string>{"earlier slot", "later slot saw 4", "earlier slot", "later slot saw 3"}),
              order);
}

}  // namespace
