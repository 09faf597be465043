// The evaluation of one zone: which list holds, where listed files belong,
// what is stray, what is missing, changed or current, and the order of what
// is fetched. Local files in a temporary directory, digests through a real
// hash cache.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "framework/errors.hpp"
#include "tests/fixtures/lst_builder.hpp"
#include "tests/fixtures/server_tree.hpp"
#include "tests/support/capture_log.hpp"
#include "tests/support/failure.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/update_test_context.hpp"
#include "update/cache_store.hpp"
#include "update/downloader.hpp"
#include "update/file_checker.hpp"
#include "update/zone_work.hpp"
#include "utils/synchronizer.hpp"

namespace {

namespace fs = boost::filesystem;
using tavik_test::failure_of;

// Lists go through the real parser, so the tests see names, patterns and time stamps as they come
// out of an installed list.
upd::lst_file_t parse_lst(const tavik_test::lst_builder_t& builder) {
    std::vector<char> bytes = builder.bytes();
    upd::lst_file_t lst;
    lst.parse(bytes);
    return lst;
}

// Stands in for a server with a fixed list. `get_file` delivers nothing, which is enough because
// the evaluation only asks for the list and never fetches a file.
class list_source_t : public upd::downloader_t {
public:
    explicit list_source_t(upd::lst_file_t lst) : lst_(std::move(lst)) {}
    upd::lst_file_t get_lst() override { return lst_; }
    std::string get_file(const std::string&, const std::string&, std::uint64_t, upd::file_sink_t&) override {
        return {};
    }

private:
    upd::lst_file_t lst_;
};

// Keeps the order of the items, so that a comparison also checks the order of fetching.
std::vector<std::string> names_of(const std::vector<upd::outdated_file_t>& items) {
    std::vector<std::string> out;
    for (const auto& i : items)
        out.push_back(i.name);
    return out;
}

class ZoneWorkTest : public ::testing::Test {
protected:
    // Members are built in the order of their declaration: the log first, so that it captures what
    // follows, and the checker last, because it takes the addresses of the cache and the
    // synchronizer.
    ZoneWorkTest() : log(tavik_test::capture_log_t::install()), checker(&cache, &synchronizer) {
        // Only the installed-files directory is made here. The download directory is left for
        // `zone_work_t` to create.
        fs::create_directories(dir / "local");
        zone.name = "BASE";
        zone.local_dir = (dir / "local").string();
        zone.download_dir = (dir / "dl").string();
    }

    fs::path local(const std::string& name) const { return dir / "local" / name; }

    std::shared_ptr<tavik_test::capture_log_t> log;
    tavik_test::temp_dir_t dir;
    upd::zone_info_t zone;
    upd::cache_store_t cache;
    upd::utils::synchronizer_t synchronizer;
    upd::file_checker_t checker;
};

TEST_F(ZoneWorkTest, building_the_work_creates_one_level_of_download_directory) {
    upd::zone_work_t work(zone);
    EXPECT_TRUE(fs::is_directory(zone.download_dir));
    // The parent `no` does not exist either, so two levels would be needed.
    zone.download_dir = (dir / "no" / "such").string();
    // Braces are needed: with round brackets the statement would declare a variable called `zone`
    // instead of building a temporary from it.
    EXPECT_THROW(upd::zone_work_t{zone}, fs::filesystem_error);
}

TEST_F(ZoneWorkTest, the_newer_list_wins_and_an_equal_time_stamp_keeps_the_local_one) {
    struct case_t {
        std::int64_t local;  // 0: an empty local list
        std::int64_t server;
        bool server_taken;
        std::string line;
    };
    // The list changes hands only when the server's time stamp is strictly greater. In the last
    // row both are 0, so even an empty local list stays.
    const std::vector<case_t> cases = {
        {5, 6, true, "Debug: Using server's LST as it is newer (6 > 5)"},
        {6, 6, false, "Debug: Using local LST as it is newer (6 >= 6)"},
        {7, 6, false, "Debug: Using local LST as it is newer (7 >= 6)"},
        {0, 1, true, "Debug: Using server's LST as it is newer (1 > 0)"},
        {0, 0, false, "Debug: Using local LST as it is newer (0 >= 0)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        log->clear();
        auto z = zone;
        // For 0 the record keeps its default-built list, whose time stamp is expected to read as
        // 0.
        if (c.local != 0)
            z.lst = parse_lst(tavik_test::lst_builder_t(c.local).file("local.avc", "l"));
        upd::zone_work_t work(z);
        // The two lists hold different names, so finding "server.avc" tells which one was kept.
        list_source_t source(parse_lst(tavik_test::lst_builder_t(c.server).file("server.avc", "s")));
        upd::choose_lst(work, source, {});
        EXPECT_EQ(c.server_taken, work.server_lst);
        EXPECT_EQ(c.server_taken, work.zone.lst.contains("server.avc"));
        EXPECT_EQ(1u, log->count(c.line));
    }
}

TEST_F(ZoneWorkTest, excluded_names_are_gone_after_the_choice) {
    upd::zone_work_t work(zone);
    // The local list is empty with time stamp 0, so this one, with 2, is taken.
    list_source_t source(
        parse_lst(tavik_test::lst_builder_t(2).file("keep.avc", "k").file("drop.avc", "d").pattern("*.avc")));
    // On disk and matched by the list's own pattern `*.avc`, which is what turns it into a removal
    // once its name is excluded.
    tavik_test::write_bytes(local("drop.avc"), "old");
    tavik_test::write_bytes(local("other.txt"), "other");
    upd::choose_lst(work, source, {"drop.*"});
    EXPECT_FALSE(work.zone.lst.contains("drop.avc"));
    upd::scan_local_files(work, zone.local_dir);
    // Unlisted now: removed as it matches a pattern; the other file is skipped.
    EXPECT_EQ((std::set<std::string>{local("drop.avc").string()}), work.removals);
    EXPECT_EQ(1u, log->count("Debug: Skip " + tavik_test::quoted(local("other.txt"))));
    // "keep.avc" is listed but not on disk, so it is fetched. The excluded name is not fetched
    // again, even though the server offers it.
    EXPECT_EQ(names_of(upd::find_outdated_files(work, checker)), (std::vector<std::string>{"keep.avc"}));
}

TEST_F(ZoneWorkTest, missing_changed_and_current_files_and_the_order_of_what_is_fetched) {
    // The entries are added out of order on purpose; the expected result below does not follow
    // this order.
    zone.lst = parse_lst(tavik_test::lst_builder_t(3)
                             .file("current.avc", "same")
                             .file("changed.avc", "new")
                             .file("missing.avc", "m")
                             .file("timestamp", "t")
                             .file("engine.dll", "e"));
    tavik_test::write_bytes(local("current.avc"), "same");
    tavik_test::write_bytes(local("changed.avc"), "old");
    const fs::path engine = dir / "lib" / "engine.dll";  // mapped, not on disk
    // Needed for the destination check: the file lies outside the local directory and is accepted
    // only as one of the zone's single-file destinations.
    zone.server_files = {{"*.dll", engine.string()}};
    upd::zone_work_t work(zone);
    upd::scan_local_files(work, zone.local_dir);
    upd::resolve_server_pattern(work, engine.string(), "*.dll");

    const auto outdated = upd::find_outdated_files(work, checker);
    // "timestamp" is moved to the front, and the others follow in name order. "current.avc" is
    // absent because its digest matches.
    EXPECT_EQ((std::vector<std::string>{"timestamp", "changed.avc", "engine.dll", "missing.avc"}), names_of(outdated));
    EXPECT_EQ(1u, log->count("Debug: Changed " + tavik_test::quoted(local("changed.avc"))));
    // A mapped file that is not on disk is logged as changed. "Missed" is used for listed names
    // without a mapping, such as the next two.
    EXPECT_EQ(1u, log->count("Debug: Changed " + tavik_test::quoted(engine)));
    EXPECT_EQ(1u, log->count("Debug: Missed " + tavik_test::quoted(local("missing.avc"))));
    EXPECT_EQ(1u, log->count("Debug: Missed " + tavik_test::quoted(local("timestamp"))));
    EXPECT_EQ(engine.string(), outdated[2].destination);
    EXPECT_EQ((dir / "dl" / "engine.dll").string(), outdated[2].download_path);
    EXPECT_EQ(tavik_test::raw_sha256("e"), outdated[2].sha256);
    EXPECT_EQ(1u, outdated[2].size);

    // The second call copies; the checker is not asked again.
    tavik_test::write_bytes(local("changed.avc"), "new");
    log->clear();
    EXPECT_EQ(names_of(outdated), names_of(upd::find_outdated_files(work, checker)));
    EXPECT_TRUE(log->lines().empty());

    const auto current = upd::collect_up_to_date(work);
    // "changed.avc" matches its digest by now but is still left out, because the kept list of
    // outdated files decides.
    ASSERT_EQ(1u, current.size());
    EXPECT_EQ(local("current.avc").string(), current[0].path);
    // The size comes from the list: "same" has four characters.
    EXPECT_EQ(4u, current[0].size);
    EXPECT_EQ(tavik_test::raw_sha256("same"), current[0].sha256);
}

TEST_F(ZoneWorkTest, a_listed_file_that_cannot_be_read_counts_as_changed) {
    zone.lst = parse_lst(tavik_test::lst_builder_t(3).file("a.avc", "new"));
    tavik_test::write_bytes(local("a.avc"), "old");
    upd::zone_work_t work(zone);
    upd::scan_local_files(work, zone.local_dir);
    // Swapped after the scan, so the mapping stays. A directory present during the scan would have
    // been skipped, as only regular files are mapped.
    fs::remove(local("a.avc"));
    fs::create_directories(local("a.avc"));  // stands where the file was mapped; reading it fails
    const auto outdated = upd::find_outdated_files(work, checker);
    EXPECT_EQ((std::vector<std::string>{"a.avc"}), names_of(outdated));
    // The read error is logged and the evaluation goes on. On Linux a directory can be opened for
    // reading, but reading it fails with error 21.
    EXPECT_EQ(1u, log->count("Error: Cache store: cannot calculate hash of " + tavik_test::quoted(local("a.avc")) +
                             ": read: Is a directory [system:21]"));
    EXPECT_EQ(1u, log->count("Debug: Changed " + tavik_test::quoted(local("a.avc"))));
}

TEST_F(ZoneWorkTest, files_without_a_digest_or_a_size_are_never_current) {
    zone.lst =
        parse_lst(tavik_test::lst_builder_t(3).entry("empty.avc", tavik_test::raw_sha256(""), 0).file("a.avc", "a"));
    tavik_test::write_bytes(local("empty.avc"), "");
    tavik_test::write_bytes(local("a.avc"), "a");
    upd::zone_work_t work(zone);
    upd::scan_local_files(work, zone.local_dir);
    // Both digests match, so nothing is fetched. The empty file therefore appears in neither
    // result.
    EXPECT_TRUE(upd::find_outdated_files(work, checker).empty());
    const auto current = upd::collect_up_to_date(work);
    ASSERT_EQ(1u, current.size());
    EXPECT_EQ(local("a.avc").string(), current[0].path);
}

TEST_F(ZoneWorkTest, without_an_installed_files_directory_an_unmapped_name_is_neither_fetched_nor_current) {
    zone.local_dir.clear();
    zone.lst = parse_lst(tavik_test::lst_builder_t(3).file("a.avc", "a"));
    upd::zone_work_t work(zone);
    // No scan has run, so `scanned_dir` is empty and the name has no place to go. It is passed
    // over without an error.
    EXPECT_TRUE(upd::find_outdated_files(work, checker).empty());
    EXPECT_TRUE(upd::collect_up_to_date(work).empty());
}

TEST_F(ZoneWorkTest, server_patterns_map_one_name_and_refuse_several) {
    zone.lst = parse_lst(tavik_test::lst_builder_t(3).file("zone.ini", "z").file("a.kwo", "a").file("b.kwo", "b"));
    tavik_test::write_bytes(local("zone.ini"), "z");
    upd::zone_work_t work(zone);
    upd::scan_local_files(work, zone.local_dir);
    // This path is never created and is not among the zone's destinations. Mapping accepts it, as
    // destinations are checked only when the outdated files are computed.
    const std::string elsewhere = (dir / "etc" / "zone.ini").string();
    upd::resolve_server_pattern(work, elsewhere, "zone.ini");
    EXPECT_EQ(elsewhere, work.files.at("zone.ini"));  // replaces the scan's mapping

    // No match is not a failure: the call leaves a debug line and existing mappings stay.
    upd::resolve_server_pattern(work, elsewhere, "*.none");
    EXPECT_EQ(1u, log->count("Debug: Cannot find file by pattern: *.none"));

    // Both "a.kwo" and "b.kwo" match, and one destination cannot hold two files.
    const auto failure = failure_of([&] { upd::resolve_server_pattern(work, elsewhere, "*.kwo"); });
    EXPECT_EQ(kx::EC_LIMIT_REACHED, failure.code);
    EXPECT_EQ("Too many matched files on server", failure.text);
    EXPECT_EQ(1u, log->count("Debug: Too many matched files on server: pattern: *.kwo"));
}

TEST_F(ZoneWorkTest, a_server_file_without_a_configured_destination_is_neither_fetched_nor_current) {
    zone.lst = parse_lst(tavik_test::lst_builder_t(3).file("tavik32.dll", "e").file("a.avc", "a"));
    tavik_test::write_bytes(local("tavik32.dll"), "old");  // a copy in the scanned directory is not its place either
    zone.server_files = {{"tavik32.dll", ""}};
    upd::zone_work_t work(zone);
    upd::scan_local_files(work, zone.local_dir);
    // Must follow the scan, which has just mapped the old copy. The call has to undo that mapping
    // as well as mark the name as unplaced.
    upd::resolve_server_pattern(work, "", "tavik32.dll");
    const auto outdated = upd::find_outdated_files(work, checker);
    EXPECT_EQ((std::vector<std::string>{"a.avc"}), names_of(outdated));
    for (const auto& item : outdated)
        EXPECT_FALSE(item.destination.empty());
    // "a.avc" is still to be fetched, and the old library copy no longer has a mapping, so nothing
    // is left to report.
    EXPECT_TRUE(upd::collect_up_to_date(work).empty());
    EXPECT_EQ((std::vector<std::string>{"Warning: Cannot install tavik32.dll of zone BASE: no destination configured"}),
              tavik_test::lines_starting_with(*log, "Warning: "));
}

TEST_F(ZoneWorkTest, a_managed_directory_maps_matching_names_and_marks_stray_matching_files) {
    const fs::path managed = dir / "managed";
    fs::create_directories(managed);
    // With no local directory, the destination of "b.kwo" can be accepted only through the managed
    // directory.
    zone.local_dir.clear();
    zone.managed_dirs = {{"*.kwo", managed.string()}};
    // The pattern `old*` makes "old.kwo" stray. A file is removed here only if it matches both
    // this and the directory's own pattern, so "old.txt" and "mine.kwo" each fail one half and
    // stay.
    zone.lst = parse_lst(tavik_test::lst_builder_t(3).file("a.kwo", "a").file("b.kwo", "b").pattern("old*"));
    tavik_test::write_bytes(managed / "a.kwo", "a");
    tavik_test::write_bytes(managed / "old.kwo", "stray, matches a list pattern");
    tavik_test::write_bytes(managed / "mine.kwo", "not matched by any list pattern");
    tavik_test::write_bytes(managed / "old.txt", "not the directory's pattern");
    upd::zone_work_t work(zone);
    upd::scan_local_dir(work, managed, "*.kwo");
    EXPECT_EQ((managed / "a.kwo").string(), work.files.at("a.kwo"));
    EXPECT_EQ((managed / "b.kwo").string(), work.files.at("b.kwo"));
    EXPECT_EQ((std::set<std::string>{(managed / "old.kwo").string()}), work.removals);
    // Mapped but missing: changed, fetched to its mapped path.
    const auto outdated = upd::find_outdated_files(work, checker);
    ASSERT_EQ((std::vector<std::string>{"b.kwo"}), names_of(outdated));
    EXPECT_EQ((managed / "b.kwo").string(), outdated[0].destination);
}

TEST_F(ZoneWorkTest, directories_configured_with_a_trailing_slash_take_their_files) {
    const fs::path managed = dir / "managed";
    fs::create_directories(managed);
    zone.local_dir = (dir / "local").string() + "/";
    // The slash is part of the configured text: the parent of a file in it reads "managed", not
    // "managed/", so comparing parent with directory as text would refuse the file.
    zone.managed_dirs = {{"*.kwo", managed.string() + "/"}};
    zone.lst = parse_lst(tavik_test::lst_builder_t(3).file("a.avc", "a").file("b.kwo", "b"));
    upd::zone_work_t work(zone);
    upd::scan_local_files(work, zone.local_dir);
    upd::scan_local_dir(work, zone.managed_dirs[0].second, "*.kwo");
    const auto outdated = upd::find_outdated_files(work, checker);
    // Neither file exists, and each takes its own route: "a.avc" is unmapped and placed through
    // the scanned directory, "b.kwo" is mapped by the managed scan. Both must pass the destination
    // check.
    ASSERT_EQ((std::vector<std::string>{"a.avc", "b.kwo"}), names_of(outdated));
    EXPECT_EQ((fs::path(zone.local_dir) / "a.avc").string(), outdated[0].destination);
    EXPECT_EQ((fs::path(zone.managed_dirs[0].second) / "b.kwo").string(), outdated[1].destination);
}

TEST_F(ZoneWorkTest, a_listed_file_in_both_directories_takes_the_managed_mapping_and_neither_copy_is_removed) {
    const fs::path managed = dir / "managed";
    fs::create_directories(managed);
    zone.managed_dirs = {{"*.kwo", managed.string()}};
    zone.lst = parse_lst(tavik_test::lst_builder_t(3).file("a.kwo", "a"));
    tavik_test::write_bytes(local("a.kwo"), "a");
    tavik_test::write_bytes(managed / "a.kwo", "a");
    upd::zone_work_t work(zone);
    // The order decides the outcome. The first scan maps the local copy and marks nothing. Run
    // second, it would find the name mapped to the managed directory and mark the local copy for
    // removal.
    upd::scan_local_files(work, zone.local_dir);
    upd::scan_local_dir(work, managed, "*.kwo");
    // The managed directory's mapping replaces the scan's; only the managed
    // directory's own files are considered for removal there.
    EXPECT_EQ((managed / "a.kwo").string(), work.files.at("a.kwo"));
    EXPECT_TRUE(work.removals.empty());
}

}  // namespace
