// The zone builders over installed list files written by the server-tree
// fixture: server and fall-back URLs with the configured scheme, the server
// key, default or custom files, the Warnings of a bad zone.ini and the
// size limit of an installed list (that of a downloaded, unpacked one).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "framework/errors.hpp"
#include "schemas/update_config.pb.h"
#include "tests/fixtures/server_tree.hpp"
#include "tests/support/failure.hpp"
#include "tests/update_test_context.hpp"
#include "tests/zone_test_context.hpp"
#include "update/lzma_unpack.hpp"
#include "update/zone_info.hpp"
#include "utils/sha1.hpp"

namespace {

namespace fs = boost::filesystem;
using tavik_test::failure_of;
using tavik_test::plain;
using upd::zone_info_t;

// Each test starts from the files the base fixture installed and changes only what it needs:
// `config` supplies the paths and the scheme, `inst` writes the list files and `log` records the
// warnings.
class ZoneInfoTest : public tavik_test::zone_files_test_t {
protected:
    // The named kind's record, built afresh from the installed files.
    zone_info_t zone(const std::string& name) {
        // Every call reads the files anew and returns the record by value, so a test that edits a
        // file must call this again to see the effect.
        if (name == "BASE")
            return upd::make_base_zone(config);
        if (name == "VERSION")
            return upd::make_version_zone(config);
        if (name == "KXS")
            return upd::make_kxs_zone(config);
        if (name == "ANTISPAM")
            return upd::make_antispam_zone(config);
        // An unknown name throws instead of yielding an empty record, so a misspelt zone cannot
        // pass as one without servers.
        throw std::runtime_error("no zone " + name);
    }
};

TEST_F(ZoneInfoTest, servers_are_the_ini_url_then_the_zsl_urls_with_the_configured_scheme) {
    struct case_t {
        kx::UpdateHttpsMode mode;
        const char* scheme;
    };
    // The list-only mode counts as https here, because the builders fetch lists. Only `UHM_NEVER`
    // gives http.
    for (const case_t c :
         {case_t{kx::UHM_ALWAYS, "https"}, case_t{kx::UHM_RESLISTONLY, "https"}, case_t{kx::UHM_NEVER, "http"}}) {
        SCOPED_TRACE(c.scheme);
        config.set_use_https(c.mode);
        EXPECT_EQ(c.scheme, upd::url_scheme(config));
        const std::string s = c.scheme;
        // Order is part of the check: the server of zone.ini comes before those of update.zsl,
        // which keep the order of their file.
        EXPECT_EQ(
            (std::vector<std::string>{s + "://ini.example/KXS/", s + "://zsl1.example/z/", s + "://zsl2.example/z/"}),
            tavik_test::url_texts(zone("KXS").urls));
        // Sorted before the comparison, so the test fixes which fall-back servers there are but
        // not their order.
        auto fallbacks = tavik_test::url_texts(zone("KXS").fallback_urls);
        std::sort(fallbacks.begin(), fallbacks.end());
        EXPECT_EQ((std::vector<std::string>{s + "://fb1.example/z/", s + "://fb2.example/z/"}), fallbacks);
    }
}

TEST_F(ZoneInfoTest, the_server_key_is_the_sha1_of_the_first_zsl_url) {
    // The hashed text includes the scheme and the closing slash. Changing either gives a different
    // key.
    const std::string text = "http://zsl1.example/z/";
    sha1_context_t ctx;
    sha1_init(ctx);
    sha1_update(text.data(), text.size(), ctx);
    sha1_final(ctx);
    std::string digest;
    // The context holds the hash as 32-bit words. Taking the shifts 24, 16, 8 and 0 writes the
    // high byte first whatever the host's byte order: 0x01020304 becomes the bytes 01 02 03 04.
    // The key is compared as these raw bytes, not as hex text.
    for (auto word : ctx.h)
        for (int b = 3; b >= 0; --b)
            digest.push_back(static_cast<char>((word >> (8 * b)) & 0xff));
    EXPECT_EQ(digest, zone("BASE").server_key);
}

TEST_F(ZoneInfoTest, custom_files_are_used_when_the_custom_ini_or_else_the_custom_zsl_exists) {
    struct case_t {
        const char* name;
        bool ini;
        bool zsl;
        bool custom;
    };
    // In the "zsl only" row the custom zone.ini path is expected although no such file exists: the
    // three paths switch together and are never mixed.
    for (const case_t c : {case_t{"none", false, false, false}, case_t{"zsl only", false, true, true},
                           case_t{"ini only", true, false, true}, case_t{"both", true, true, true}}) {
        SCOPED_TRACE(c.name);
        // Clears the custom files of the previous row. Without this, "ini only" would still find
        // the update.zsl written by "zsl only".
        fs::remove_all(inst.list_dir("KXS", true));
        if (c.ini)
            inst.write_zone_ini("KXS", "http://custom-ini.example/z/", {}, true);
        if (c.zsl)
            inst.write_update_zsl("KXS", {"http://custom-zsl.example/z/"}, true);
        const auto paths = upd::choose_zone_paths(config.kxs_zone_ini_path(), config.kxs_zsl_path(),
                                                  config.kxs_lst_path(), config.kxs_custom_zone_ini_path(),
                                                  config.kxs_custom_zsl_path(), config.kxs_custom_lst_path());
        EXPECT_EQ(inst.lst_path("KXS", c.custom).string(), paths.lst);
        EXPECT_EQ(inst.zsl_path("KXS", c.custom).string(), paths.zsl);
        EXPECT_EQ(inst.zone_ini_path("KXS", c.custom).string(), paths.zone_ini);
        inst.write_zone_ini("KXS", "http://ini.example/KXS/", {"http://fb1.example/z/"});
    }
}

// The existence test follows links, so a link whose target is missing counts as no file and the
// default triple stays chosen.
TEST_F(ZoneInfoTest, a_custom_file_that_is_a_link_leading_nowhere_does_not_select_the_custom_files) {
    for (const bool ini : {true, false}) {
        SCOPED_TRACE(ini ? "zone.ini" : "update.zsl");
        fs::remove_all(inst.list_dir("KXS", true));
        const fs::path custom = ini ? inst.zone_ini_path("KXS", true) : inst.zsl_path("KXS", true);
        // The removal above took the directory away as well, and a link cannot be created without
        // its parent.
        fs::create_directories(custom.parent_path());
        // The target comes first and the link second. Nothing creates `nowhere` in the temporary
        // directory, so the link dangles.
        fs::create_symlink(dir / "nowhere", custom);
        const auto paths = upd::choose_zone_paths(config.kxs_zone_ini_path(), config.kxs_zsl_path(),
                                                  config.kxs_lst_path(), config.kxs_custom_zone_ini_path(),
                                                  config.kxs_custom_zsl_path(), config.kxs_custom_lst_path());
        EXPECT_EQ(inst.zone_ini_path("KXS").string(), paths.zone_ini);
        EXPECT_EQ(inst.zsl_path("KXS").string(), paths.zsl);
        EXPECT_EQ(inst.lst_path("KXS").string(), paths.lst);
    }
}

TEST_F(ZoneInfoTest, a_custom_zsl_without_a_custom_ini_takes_the_custom_list_path_too) {
    inst.write_update_zsl("BASE", {"http://custom-zsl.example/z/"}, true);
    // The reference extends the life of the returned temporary to the end of the test.
    const auto& base = zone("BASE");
    EXPECT_EQ(inst.lst_path("BASE", true).string(), base.lst_path);
    // One server only: the default zone.ini still exists, but its URL is not mixed into a zone
    // that uses the custom files.
    EXPECT_EQ((std::vector<std::string>{"http://custom-zsl.example/z/"}), tavik_test::url_texts(base.urls));
    EXPECT_EQ(1u, log->count("Warning: File " + plain(inst.zone_ini_path("BASE", true)) + " does not exist"));
}

TEST_F(ZoneInfoTest, a_bad_zone_ini_is_a_warning_and_the_zone_keeps_its_zsl_servers) {
    struct case_t {
        const char* name;
        // The functions capture the path by reference and run inside the loop, after a good
        // zone.ini has been written for that row.
        std::function<void()> spoil;
        std::function<std::string()> warning;
        std::size_t fallbacks;
    };
    const fs::path ini = inst.zone_ini_path("KXS");
    const std::vector<case_t> cases = {
        {"missing", [&] { fs::remove(ini); }, [&] { return "Warning: File " + plain(ini) + " does not exist"; }, 0},
        {"bad signature",
         [&] {
             std::string text = tavik_test::zone_ini_text("http://x.example/", {"http://fb.example/"});
             // Flips one bit in the finished text. The length and the sections stay as they were,
             // so only the signature check can object.
             text[3] ^= 1;
             tavik_test::write_bytes(ini, text);
         },
         [] { return std::string("Warning: "); }, 0},
        {"no zsl section", [&] { tavik_test::write_bytes(ini, tavik_test::zone_ini_text("", {"http://fb.example/"})); },
         [] { return std::string("Warning: no zsl section found"); }, 0},
        {"no fall-back", [&] { tavik_test::write_bytes(ini, tavik_test::zone_ini_text("http://x.example/", {})); },
         [&] { return "Warning: Empty fallback url section in " + plain(ini); }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Restores a good file first, as the previous row left its own damage behind.
        inst.write_zone_ini("KXS", "http://ini.example/KXS/", {"http://fb1.example/z/"});
        c.spoil();
        // Cleared after the spoiling and before the build, so the single warning counted below
        // comes from the build.
        log->clear();
        const auto kxs = zone("KXS");
        auto urls = tavik_test::url_texts(kxs.urls);
        // The servers of update.zsl stand last, so the final entry proves that they survived,
        // whether or not a zone.ini URL precedes them.
        EXPECT_EQ("http://zsl2.example/z/", urls.back());
        EXPECT_EQ(c.fallbacks, kxs.fallback_urls.size());
        const auto w = warnings();
        // Must stop the test on failure, because `w[0]` is read next.
        ASSERT_EQ(1u, w.size());
        // `rfind` with position 0 can match only at the very start, so a result of 0 means that
        // the line begins with the expected text.
        EXPECT_EQ(0u, w[0].rfind(c.warning(), 0)) << w[0];
        if (std::string(c.name) != "bad signature") {
            EXPECT_EQ(c.warning(), w[0]);
        }
    }
}

TEST_F(ZoneInfoTest, an_exactly_one_mebibyte_list_is_read) {
    // The reader refuses the text itself; the size is not what fails it.
    tavik_test::write_bytes(inst.lst_path("BASE"), std::string(1048576, 'x'));
    // The bytes are no valid list, so a failure is expected. The test only requires that its
    // reason is not the size.
    const auto failure = failure_of([&] { upd::load_lst(inst.lst_path("BASE").string()); });
    EXPECT_EQ(std::string::npos, failure.text.find("file is too big")) << failure.text;
}

// An installed list is held to the cap of a downloaded, unpacked list: a list
// the service accepted from a server reads back at the next start.
TEST_F(ZoneInfoTest, an_installed_list_is_read_up_to_the_unpacked_list_cap) {
    const fs::path path = inst.lst_path("BASE");
    // One pattern of 1,100,000 characters pushes the file past 1,048,576 bytes while the list
    // still holds a single file entry.
    tavik_test::fixture_zone_t big{"BASE", 77, {{"a.avc", "alpha"}}, {"*.avc", std::string(1100000, 'z')}};
    inst.write_lst("BASE", big);
    // Guards the premise: with a smaller file the successful read below would prove nothing about
    // the limit.
    ASSERT_GT(fs::file_size(path), 1048576u);
    const upd::lst_file_t lst = upd::load_lst(path.string());
    EXPECT_EQ(77, lst.timestamp);
    EXPECT_TRUE(lst.contains("a.avc"));

    // The cap itself is the reader's to refuse, not the size's.
    tavik_test::write_bytes(path, std::string(lzma_max_unpacked_size, 'x'));
    auto failure = failure_of([&] { upd::load_lst(path.string()); });
    EXPECT_EQ(std::string::npos, failure.text.find("file is too big")) << failure.text;

    // One byte more is refused by its size, before it is read (sparse).
    fs::resize_file(path, lzma_max_unpacked_size + 1);
    // The content is as unreadable as before, so the changed message shows that the size is
    // checked ahead of parsing.
    failure = failure_of([&] { upd::load_lst(path.string()); });
    EXPECT_EQ(kx::EC_BAD_LST_FILE, failure.code);
    EXPECT_EQ("Cannot load LST file " + path.string() + ": file is too big", failure.text);
}

}  // namespace
