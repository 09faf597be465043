/*
 * Runs the store against a real temporary directory, a captured log and a clock that stands still
 * until a test moves it. Most checks look at both sides of the store: what it answers in memory
 * and the exact bytes it leaves in the file. Restarts are played by opening a second store on the
 * same directory, and damaged or outdated states by writing the file by hand before opening. As
 * the clock is fixed, ends of pauses are compared exactly, as offsets from one starting second.
 */
#include "update/cooldown_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "tests/support/capture_log.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = boost::filesystem;

namespace {

using upd::cooldown_store_t;
using upd::url_t;

// 2027-01-03 06:00:00 UTC, a Sunday.
constexpr std::time_t start = 1798956000;
// The same length as the store's longest pause, so start + day is the latest end it can report.
constexpr std::time_t day = 24 * 60 * 60;

// One server has an explicit port that is not its scheme's own, the other leaves the port out, so
// both ways of building a key are used.
const url_t one("http://one.example:8080/zone");
const url_t two("https://two.example/zone");

class CooldownStoreTest : public ::testing::Test {
protected:
    void SetUp() override { log = tavik_test::capture_log_t::install(); }

    std::unique_ptr<cooldown_store_t> open() {
        // The clock reads the fixture's `now` at each call, so changing that member also moves
        // time for a store already open.
        return std::make_unique<cooldown_store_t>(dir.str(), [this] { return now; });
    }
    fs::path file() const { return dir / cooldown_store_t::file_name; }
    std::string contents() const { return tavik_test::read_file(file()); }

    // Picks captured lines by how they begin. The level is part of the line, so "Warning: "
    // selects all warnings.
    std::vector<std::string> lines_from(const std::string& prefix) {
        std::vector<std::string> found;
        for (const auto& line : log->lines())
            if (line.compare(0, prefix.size(), prefix) == 0)
                found.push_back(line);
        return found;
    }

    tavik_test::temp_dir_t dir;
    std::time_t now = start;
    std::shared_ptr<tavik_test::capture_log_t> log;
};

TEST_F(CooldownStoreTest, a_pause_silences_its_server_until_it_ends_and_outlives_the_store) {
    auto store = open();
    ASSERT_TRUE(store->pause(one, "120"));
    EXPECT_EQ(std::vector<std::string>{"Notice: Server http://one.example:8080 asked for a pause until "
                                       "2027-01-03 06:02:00 UTC"},
              lines_from("Notice: "));
    ASSERT_TRUE(store->paused_until(one));
    EXPECT_EQ(start + 120, *store->paused_until(one));
    EXPECT_FALSE(store->paused_until(two));
    // Another path, a host in capitals or the scheme's own port: the same server.
    EXPECT_TRUE(store->paused_until(url_t("HTTP://One.Example:8080/other")));
    // Without a port this is port 80, a different server from the one on 8080.
    EXPECT_FALSE(store->paused_until(url_t("http://one.example/zone")));
    EXPECT_TRUE(cooldown_store_t::server_key(two) == cooldown_store_t::server_key(url_t("https://two.example:443")));

    EXPECT_EQ("tavik-update cool-down 1\nhttp://one.example:8080 1798956120\n", contents());
    // The pause ends at start + 120: one second earlier a reopened store still honours it, at that
    // very second it does not.
    now = start + 119;
    EXPECT_TRUE(open()->paused_until(one));
    now = start + 120;
    EXPECT_FALSE(open()->paused_until(one));
    // The ended pause is dropped from the file.
    EXPECT_EQ("tavik-update cool-down 1\n", contents());
}

TEST_F(CooldownStoreTest, pauses_are_cut_to_a_day_and_values_that_name_no_time_ahead_change_nothing) {
    struct case_t {
        const char* value;
        std::time_t until;  // 0: no pause
    };
    // Both date forms name an hour after the start. 86401 is one second over a day and is cut to
    // 86400, and a number too large for 64 bits is cut likewise instead of being refused.
    const std::vector<case_t> cases = {
        {"120", start + 120},
        {"Sun, 03 Jan 2027 07:00:00 GMT", start + 3600},
        {"Sunday, 03-Jan-27 07:00:00 GMT", start + 3600},
        {"86401", start + day},
        {"Mon, 04 Jan 2027 07:00:00 GMT", start + day},
        {"99999999999999999999999999", start + day},
        {"0", 0},
        {"Sat, 02 Jan 2027 07:00:00 GMT", 0},
        {"soon", 0},
        {"-5", 0},
        {" 120", 0},
        {"Sun, 03 Jan 2027 07:00:00 UTC", 0},
        {"", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // A fresh directory for each case, since a pause left in the file by an earlier case would
        // be loaded and hide a refusal.
        tavik_test::temp_dir_t own;
        cooldown_store_t store(own.str(), [this] { return now; });
        EXPECT_EQ(c.until != 0, store.pause(one, c.value));
        const auto until = store.paused_until(one);
        EXPECT_EQ(c.until, until ? *until : 0);
        // Nothing is written for a value that was refused.
        EXPECT_EQ(c.until != 0, fs::exists(own / cooldown_store_t::file_name));
    }
}

TEST_F(CooldownStoreTest, a_later_pause_of_a_server_extends_and_an_earlier_one_never_shortens) {
    auto store = open();
    // The ends asked for are 600, 60 and 900 seconds ahead; the kept ones are 600, 600 and 900.
    store->pause(one, "600");
    store->pause(one, "60");
    EXPECT_EQ(start + 600, *store->paused_until(one));
    store->pause(one, "900");
    EXPECT_EQ(start + 900, *store->paused_until(one));
}

TEST_F(CooldownStoreTest, the_file_is_private_and_replaces_a_planted_link_without_following_it) {
    const fs::path victim = dir.write("victim", "precious\n");
    fs::create_symlink(victim, file());
    // Opening already replaces the link, because the failed read makes load() save an empty store.
    auto store = open();
    // The link is not read through: its target is no state of ours.
    EXPECT_EQ(1u, lines_from("Warning: Cool-down store: \"" + file().string() + "\": open: ").size());
    EXPECT_FALSE(store->paused_until(one));
    ASSERT_TRUE(store->pause(one, "120"));
    EXPECT_EQ("precious\n", tavik_test::read_file(victim));
    struct stat st {};
    // lstat looks at the name itself; stat would follow a link and report a regular file even if
    // the link were still there.
    ASSERT_EQ(0, ::lstat(file().c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask keeps the set-id and sticky bits, so the check covers these as well as the
    // permissions.
    EXPECT_EQ(0600u, st.st_mode & 07777u);
    // No temporary is left beside it.
    std::size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        (void)entry;
        ++entries;
    }
    // The victim and the store's own file.
    EXPECT_EQ(2u, entries);
}

TEST_F(CooldownStoreTest, a_damaged_file_is_ignored_with_a_warning_and_rewritten) {
    // Among these are an empty file, another format number, a missing last newline, a doubled
    // space, a letter in the number, a missing time, a missing key and a repeated key. The last
    // text exceeds the limit of 65536 bytes.
    const std::vector<std::string> damaged = {
        "",
        "garbage",
        "tavik-update cool-down 2\nhttp://one.example:8080 1798956120\n",
        "tavik-update cool-down 1\nhttp://one.example:8080 1798956120",
        "tavik-update cool-down 1\nhttp://one.example:8080  1798956120\n",
        "tavik-update cool-down 1\nhttp://one.example:8080 17989x6120\n",
        "tavik-update cool-down 1\nhttp://one.example:8080\n",
        "tavik-update cool-down 1\n 1798956120\n",
        "tavik-update cool-down 1\nhttp://one.example:8080 1798956120\nhttp://one.example:8080 1798956130\n",
        "tavik-update cool-down 1\nhttp://one.example:8080 1798956120\n" + std::string(70000, '#') + "\n",
    };
    for (const auto& text : damaged) {
        SCOPED_TRACE(text.substr(0, 80));
        // Without this the warnings of earlier cases would add up and the comparison with a single
        // line would fail.
        log->clear();
        dir.write(cooldown_store_t::file_name, text);
        auto store = open();
        EXPECT_FALSE(store->paused_until(one));
        EXPECT_EQ(std::vector<std::string>{"Warning: Cool-down store: \"" + file().string() + "\": invalid format"},
                  lines_from("Warning: "));
        // A good entry ahead of the bad part is lost too, as the file is taken whole or not at
        // all.
        EXPECT_EQ("tavik-update cool-down 1\n", contents());
    }
}

TEST_F(CooldownStoreTest, a_pause_beyond_a_day_in_the_file_is_cut_to_a_day) {
    dir.write(cooldown_store_t::file_name, "tavik-update cool-down 1\nhttp://one.example:8080 1899999999\n");
    auto store = open();
    EXPECT_EQ(start + day, *store->paused_until(one));
    // 1798956000 + 86400 = 1799042400. The shortened end is written on opening, with no new pause
    // needed.
    EXPECT_EQ("tavik-update cool-down 1\nhttp://one.example:8080 1799042400\n", contents());
}

TEST_F(CooldownStoreTest, without_an_update_directory_pauses_last_the_store_and_write_nothing) {
    cooldown_store_t store("", [this] { return now; });
    ASSERT_TRUE(store.pause(one, "120"));
    EXPECT_TRUE(store.paused_until(one));
    EXPECT_TRUE(lines_from("Warning: ").empty());
}

TEST_F(CooldownStoreTest, the_hold_is_the_earliest_end_among_zones_whose_every_server_pauses) {
    const url_t three("http://three.example/zone");
    auto store = open();
    store->pause(one, "600");
    store->pause(two, "300");
    // The third server has no pause, so its zone can still be reached and the hold stays at 0.
    EXPECT_FALSE(store->all_paused({one, three}));
    EXPECT_EQ(0, store->hold_until());
    EXPECT_FALSE(store->all_paused({}));
    EXPECT_TRUE(store->all_paused({one}));
    EXPECT_EQ(start + 600, store->hold_until());
    EXPECT_TRUE(store->all_paused({one, two}));
    EXPECT_EQ(start + 300, store->hold_until());
    // This zone alone would hold until start + 600, but the hold only moves earlier and keeps the
    // 300 from before.
    EXPECT_TRUE(store->all_paused({one}));
    EXPECT_EQ(start + 300, store->hold_until());
}

}  // namespace
