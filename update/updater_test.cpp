// The per-zone updater over scripted downloaders: zone failures that stay
// alone, packed copies and their digests, what is staged and in which order,
// files already downloaded, in-place runs, planted links, destinations outside
// the zone and cancellation between files. A real main loop, progress
// reporter and hash cache; the test thread plays the worker.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>

#include "framework/errors.hpp"
#include "net/file_sink.hpp"
#include "tests/fixtures/lst_builder.hpp"
#include "tests/fixtures/server_tree.hpp"
#include "tests/support/capture_log.hpp"
#include "tests/support/failure.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/update_test_context.hpp"
#include "update/downloader.hpp"
#include "update/updater.hpp"
#include "utils/text.hpp"

namespace {

namespace fs = boost::filesystem;
using tavik_test::failure_of;
using upd::zone_info_t;

// The parsed list keeps its raw bytes in `data`, and tests later compare a staged list with
// exactly those bytes. Changing `patterns` or `entries` after parsing leaves `data` as it was.
upd::lst_file_t parse_lst(const std::string& text) {
    std::vector<char> bytes(text.begin(), text.end());
    upd::lst_file_t lst;
    lst.parse(bytes);
    return lst;
}

// The failure the updater confines to one zone: thrown for a list or a plain file it fails that
// zone and the run goes on, thrown for a packed copy it leads to the plain file. The other errors
// played in these tests end the run.
[[noreturn]] void throw_no_servers() {
    throw boost::system::system_error(kx::make_error_code(kx::EC_NO_UPDATE_SERVERS));
}

// One zone's source: its list, the bytes of each name and the failures to play.
struct source_t {
    // Handed out as it stands, so a test can add patterns or entries after parsing and the updater
    // sees them without the list text having held them.
    upd::lst_file_t lst;
    // Keyed by the name that is requested, so a packed copy needs its own "<name>.lzma" entry. A
    // requested name that has no entry makes `at` throw std::out_of_range, which shows up as an
    // unexpected failure of the run.
    std::map<std::string, std::string> files;
    // The function decides how the request ends: if it throws, the request fails; if it returns,
    // the bytes are delivered as usual. The cancellation test relies on the second form to
    // interrupt a run while its file still arrives whole.
    std::map<std::string, std::function<void()>> failures;  // "LST" or a file name
};

// Holds its own copy of the source but shares the request log with the delegate. Requests of
// several zones therefore land in one list in the order they were made, which is what the order
// checks compare.
class scripted_downloader_t : public upd::downloader_t {
public:
    // `requests` is kept by reference and must outlive the downloader; here it belongs to the
    // delegate in the fixture.
    scripted_downloader_t(source_t source, std::vector<std::string>& requests)
        : source_(std::move(source)), requests_(requests) {}

    upd::lst_file_t get_lst() override {
        // Recorded before the scripted failure is played, so a request that fails still appears in
        // the log.
        requests_.push_back("LST");
        if (source_.failures.count("LST"))
            source_.failures["LST"]();
        return source_.lst;
    }
    // The expected digest and size are ignored on purpose: wrong bytes are delivered without
    // complaint, so a mismatch can be caught only by the updater's own check.
    std::string get_file(const std::string& name, const std::string&, std::uint64_t,
                         upd::file_sink_t& output) override {
        requests_.push_back(name);
        if (source_.failures.count(name))
            source_.failures[name]();
        const std::string& bytes = source_.files.at(name);
        output.restart();
        output.write(bytes.data(), bytes.size());
        // The digest of what was really written, not the listed one, so the caller has something
        // true to compare with the list.
        return output.sha256();
    }

private:
    source_t source_;
    std::vector<std::string>& requests_;
};

// The lane functions are not overridden, so their null default applies and the downloads run one
// at a time on the test thread. The exact request orders expected below depend on that.
class scripted_delegate_t : public upd::updater_t::delegate_t {
public:
    void prepare_zone(std::vector<zone_info_t>& zones) override {
        if (prepare)
            prepare(zones);
    }
    std::unique_ptr<upd::downloader_t> make_downloader(const zone_info_t& zone) override {
        // Copies the source at this moment; changes to `sources` made later do not reach a
        // downloader that already exists. A zone without a source makes `at` throw, so a test also
        // notices a downloader made for a zone it did not expect.
        return std::make_unique<scripted_downloader_t>(sources.at(zone.name), requests);
    }

    // Optional: when empty, prepare_zone leaves the zones as they came.
    std::function<void(std::vector<zone_info_t>&)> prepare;
    std::map<std::string, source_t> sources;
    // Grows over all runs of a test; a test that runs several cases and compares this log has to
    // clear it before each.
    std::vector<std::string> requests;
};

// GoogleTest builds a new fixture for each test, so the log, directories and delegate start fresh
// there. Cases looped over inside one test share them, which is why those loops clear the log and
// requests or use a scratch directory of their own.
class UpdaterTest : public ::testing::Test {
protected:
    // The update directory is created up front because new lists are staged in it; a run whose
    // update directory is missing ends with an error, as a later test shows.
    UpdaterTest() : log(tavik_test::capture_log_t::install()) {
        fs::create_directories(dir / "update");
        config.set_update_dir((dir / "update").string());
    }

    // A zone with its installed files in dir/<name>/local and an installed
    // list in dir/<name>/version2.lst (not written).
    zone_info_t zone(const std::string& name, std::int64_t local_timestamp = 0) {
        zone_info_t z;
        z.name = name;
        z.server_key = "key of " + name;
        const fs::path base = dir / name;
        fs::create_directories(base / "local");
        z.local_dir = (base / "local").string();
        // Only named, not created: a test that plants something there makes the directory itself.
        // It lies below the update directory, apart from the installed files, until a test points
        // it at `local_dir` to imitate a mirror.
        z.download_dir = (dir / "update" / name).string();
        z.lst_path = (base / "version2.lst").string();
        // Zero means no installed list. Otherwise the list exists in memory alone, and its x.avc
        // is not written to disk either, so a run that keeps this list still finds x.avc missing
        // and downloads it.
        if (local_timestamp != 0)
            z.lst = parse_lst(tavik_test::lst_builder_t(local_timestamp).file("x.avc", "x").text());
        return z;
    }

    // A source whose list (time stamp 10) offers the files; packed ones also
    // as "<name>.lzma".
    static source_t source(const std::vector<tavik_test::fixture_file_t>& files, std::int64_t timestamp = 10) {
        // The list is built under the name BASE whatever zone it will serve; results are told
        // apart by the name, key and paths of the zone_info_t instead.
        tavik_test::fixture_zone_t fz{"BASE", timestamp, files, {}};
        source_t s;
        s.lst = parse_lst(fz.lst_text());
        for (const auto& f : files) {
            s.files[f.name] = f.content;
            // The plain bytes stay on offer beside the packed ones, so a test can see the updater
            // turn to them when the packed copy fails.
            if (f.packed)
                s.files[f.name + ".lzma"] = tavik_test::lzma_pack(f.content);
        }
        return s;
    }

    // `zones` is the callee's own copy, so a test's zone_info_t survives the run unchanged and can
    // be used for expected paths and for further runs.
    upd::updater_t::failed_zones_t run(upd::updater_t& updater, std::vector<zone_info_t> zones, bool in_place = false) {
        return updater.update_zone(config, std::move(zones), delegate, in_place);
    }

    std::shared_ptr<tavik_test::capture_log_t> log;
    tavik_test::temp_dir_t dir;
    kx::UpdateConfig config;
    // The progress reporter must outlive the updater. As a fixture member the context outlives the
    // updaters, which are locals of the test bodies.
    tavik_test::update_context_t context;
    scripted_delegate_t delegate;
};

TEST_F(UpdaterTest, a_run_whose_delegate_leaves_no_zone_reports_nothing_to_download) {
    // BASE has no source here, so making a downloader for it would throw. The run succeeding shows
    // that zones removed by the delegate are not asked for one.
    delegate.prepare = [](std::vector<zone_info_t>& zones) { zones.clear(); };
    auto updater = context.make_updater();
    EXPECT_TRUE(run(updater, {zone("BASE")}).empty());
    EXPECT_TRUE(updater.to_place().empty());
    EXPECT_TRUE(updater.to_remove().empty());
    EXPECT_TRUE(updater.up_to_date().empty());
    EXPECT_TRUE(updater.lsts().empty());
    EXPECT_EQ(1u, log->count("Notice: All downloads finished"));
    const auto reports = context.reports.reports();
    // Even with nothing to do, the run announces its totals once, as zeros.
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ(0u, reports[0].files_to_process());
    EXPECT_EQ(0u, reports[0].bytes_to_process());
    EXPECT_TRUE(delegate.requests.empty());
}

TEST_F(UpdaterTest, a_zone_without_servers_for_its_list_fails_alone) {
    delegate.sources["BASE"] = source({{"a.avc", "alpha"}});
    delegate.sources["KXS"] = source({{"k.dat", "kappa"}});
    delegate.sources["KXS"].failures["LST"] = throw_no_servers;
    delegate.sources["ANTISPAM"] = source({{"s.kwo", "sigma"}});
    auto updater = context.make_updater();
    const auto failed = run(updater, {zone("BASE"), zone("KXS"), zone("ANTISPAM")});
    ASSERT_EQ(1u, failed.size());
    // The failed zones map a name to the exception that was caught, and its code is still readable
    // after the run.
    EXPECT_EQ(kx::EC_NO_UPDATE_SERVERS, exception_ptr_error_code(failed.at("KXS")));
    EXPECT_EQ(1u, log->count("Warning: Cannot obtain latest lst for zone KXS: No update servers available "
                             "[kx.Error:94]"));
    ASSERT_EQ(2u, updater.lsts().size());
    EXPECT_EQ("key of BASE", updater.lsts()[0].key);
    EXPECT_EQ("key of ANTISPAM", updater.lsts()[1].key);
    EXPECT_EQ((std::vector<std::string>{"LST", "LST", "LST", "a.avc", "s.kwo"}), delegate.requests);
}

// Outside an in-place run, a zone that fails half way is still reported in full: the files fetched
// so far are placed, the new list is staged and strays are listed for removal. An in-place zone
// behaves the other way round, as tested further down.
TEST_F(UpdaterTest, a_zone_whose_file_has_no_servers_keeps_what_it_fetched_and_its_results) {
    delegate.sources["BASE"] = source({{"a.avc", "alpha"}, {"b.avc", "beta"}, {"c.avc", "gamma"}});
    delegate.sources["BASE"].failures["b.avc"] = throw_no_servers;
    auto z = zone("BASE");
    tavik_test::write_bytes(fs::path(z.local_dir) / "stray.avc", "x");
    // stray.avc is absent from the list but matches this pattern, and that makes it a file to
    // remove. Without a matching pattern the list would give no claim on it.
    delegate.sources["BASE"].lst.patterns.push_back("*.avc");
    auto updater = context.make_updater();
    const auto failed = run(updater, {z});
    EXPECT_EQ(1u, failed.count("BASE"));
    // c.avc is missing from the requests: the first file without servers ends the zone's
    // downloads.
    EXPECT_EQ((std::vector<std::string>{"LST", "a.avc", "b.avc"}), delegate.requests);
    ASSERT_EQ(2u, updater.to_place().size());
    EXPECT_EQ((fs::path(z.local_dir) / "a.avc").string(), updater.to_place()[0].destination);
    EXPECT_EQ(z.lst_path, updater.to_place()[1].destination);  // the new list is still staged
    EXPECT_EQ((std::vector<std::string>{(fs::path(z.local_dir) / "stray.avc").string()}), updater.to_remove());
    // A list that cannot be had is logged as a warning, but a file without servers is not; this
    // failure is reported through the returned map.
    for (const auto& line : log->lines())
        EXPECT_EQ(std::string::npos, line.find("Warning")) << line;
}

TEST_F(UpdaterTest, a_listed_server_file_without_a_destination_is_not_staged_and_the_rest_is) {
    delegate.sources["BASE"] = source({{"a.avc", "alpha"}, {"tavik32.dll", "engine"}});
    auto z = zone("BASE");
    // Maps a listed name to its destination. An empty destination takes the file out of the plan
    // before any download, so tavik32.dll is never requested, and the warning is its only trace.
    z.server_files = {{"tavik32.dll", ""}};  // the engine library's path is not configured
    auto updater = context.make_updater();
    EXPECT_TRUE(run(updater, {z}).empty());
    EXPECT_EQ((std::vector<std::string>{"LST", "a.avc"}), delegate.requests);
    ASSERT_EQ(2u, updater.to_place().size());
    EXPECT_EQ((fs::path(z.local_dir) / "a.avc").string(), updater.to_place()[0].destination);
    EXPECT_EQ(z.lst_path, updater.to_place()[1].destination);
    // The file without a destination must not slip into the current files with an empty path
    // either.
    for (const auto& current : updater.up_to_date())
        EXPECT_FALSE(current.path.empty());
    EXPECT_EQ(1u, log->count("Warning: Cannot install tavik32.dll of zone BASE: no destination configured"));
}

TEST_F(UpdaterTest, files_are_fetched_packed_first_and_placed_in_zone_then_download_order) {
    const std::string big(5000, 'q');
    // The third value marks a.avc as packed. The file named timestamp is given last, yet it is
    // expected to be downloaded and placed first.
    delegate.sources["BASE"] = source({{"a.avc", big, true}, {"b.avc", "beta"}, {"timestamp", "ts"}});
    delegate.sources["KXS"] = source({{"k.dat", "kappa", true}});
    auto base = zone("BASE");
    auto kxs = zone("KXS");
    auto updater = context.make_updater();
    EXPECT_TRUE(run(updater, {base, kxs}).empty());

    EXPECT_EQ((std::vector<std::string>{"LST", "LST", "timestamp", "a.avc.lzma", "b.avc", "k.dat.lzma"}),
              delegate.requests);
    const auto& placed = updater.to_place();
    ASSERT_EQ(6u, placed.size());
    const fs::path base_dl = base.download_dir;
    // The order of the records is part of the contract: first the files, zone after zone in
    // download order, then the lists of all zones. A list therefore comes after the files it
    // describes.
    const std::vector<std::string> sources = {(base_dl / "timestamp").string(),
                                              (base_dl / "a.avc").string(),
                                              (base_dl / "b.avc").string(),
                                              (fs::path(kxs.download_dir) / "k.dat").string(),
                                              (dir / "update" / "version2.lst.BASE").string(),
                                              (dir / "update" / "version2.lst.KXS").string()};
    for (std::size_t i = 0; i < sources.size(); ++i)
        EXPECT_EQ(sources[i], placed[i].source) << i;
    EXPECT_EQ(big, tavik_test::read_file(placed[1].source));
    EXPECT_EQ(tavik_test::raw_sha256(big), placed[1].sha256);  // the plain digest and size
    EXPECT_EQ(5000u, placed[1].size);
    EXPECT_FALSE(fs::exists(base_dl / "a.avc.lzma"));
    // Only the staged files are left in the download directory.
    EXPECT_EQ((std::vector<std::string>{"a.avc", "b.avc", "timestamp"}), tavik_test::entries_of(base_dl));

    const upd::lst_file_t& lst = delegate.sources["BASE"].lst;
    EXPECT_EQ(std::string(lst.data.begin(), lst.data.end()), tavik_test::read_file(placed[4].source));
    EXPECT_EQ(1u, log->count("Debug: a.avc SHA256: " + hex_encode(tavik_test::raw_sha256(big))));
    EXPECT_EQ(1u,
              log->count("Notice: Downloaded a.avc.lzma (" + std::to_string(lst.get_lzma_size("a.avc")) + " bytes)"));

    // Planned and reported bytes count the packed size where there is one.
    const auto reports = context.reports.reports();
    ASSERT_FALSE(reports.empty());
    // Worked out per file: 2 bytes for "ts", the packed size of a.avc in place of its 5000, 4 for
    // "beta" and the packed size of k.dat. The last report must reach the same sum, so progress
    // ends at the announced total.
    const std::uint32_t planned =
        2 + lst.get_lzma_size("a.avc") + 4 + delegate.sources["KXS"].lst.get_lzma_size("k.dat");
    EXPECT_EQ(4u, reports.front().files_to_process());
    EXPECT_EQ(planned, reports.front().bytes_to_process());
    EXPECT_EQ(planned, reports.back().bytes_processed());
    EXPECT_EQ(4u, reports.back().files_processed());
}

// Both cases fail at the packed copy itself, either because no server has it or because its bytes
// do not match the listed packed digest. Neither fails the zone: one debug line is logged and the
// plain file is requested next.
TEST_F(UpdaterTest, a_packed_copy_that_cannot_be_had_gives_way_to_the_plain_file) {
    struct case_t {
        const char* name;
        std::function<void(source_t&)> spoil;
    };
    const std::vector<case_t> cases = {
        {"not offered", [](source_t& s) { s.failures["a.avc.lzma"] = throw_no_servers; }},
        {"wrong digest", [](source_t& s) { s.files["a.avc.lzma"] = tavik_test::lzma_pack("other"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log->clear();
        delegate.requests.clear();
        // A new directory for each case, since a.avc left by the first one would be taken as
        // already downloaded by the second and no request would be made.
        tavik_test::temp_dir_t scratch;
        config.set_update_dir(scratch.str());
        delegate.sources["BASE"] = source({{"a.avc", "alpha", true}});
        c.spoil(delegate.sources["BASE"]);
        auto z = zone("BASE");
        z.download_dir = (scratch / "dl").string();
        auto updater = context.make_updater();
        EXPECT_TRUE(run(updater, {z}).empty());
        EXPECT_EQ((std::vector<std::string>{"LST", "a.avc.lzma", "a.avc"}), delegate.requests);
        // The debug line names the packed copy by its listed digest in hex, not by its file name.
        const auto lzma_hex = hex_encode(delegate.sources["BASE"].lst.get_lzma_sha256("a.avc"));
        EXPECT_EQ(1u, tavik_test::lines_starting_with(*log, "Debug: Cannot download file " + lzma_hex + ": ").size());
        EXPECT_EQ("alpha", tavik_test::read_file(scratch / "dl" / "a.avc"));
        EXPECT_FALSE(fs::exists(scratch / "dl" / "a.avc.lzma"));
    }
}

// A mismatch of the plain bytes or of the unpacked result ends the run, unlike a mismatch of the
// packed copy, for which the plain file is a substitute. The two texts differ in the name they
// give: the full path for a plain download, the bare file name after unpacking.
TEST_F(UpdaterTest, a_wrong_digest_ends_the_run_with_code_98_naming_the_path_or_the_unpacked_file) {
    const std::string packed = tavik_test::lzma_pack("unpacked");
    source_t plain = source({{"a.avc", "alpha"}});
    // Changed after the list was built, so the list still expects the digest of "alpha".
    plain.files["a.avc"] = "tampered";
    source_t unpacked;
    // The packed digest and size are those of the bytes served, so the packed copy passes its
    // check. The plain entry describes "listed" while the stream unpacks to "unpacked", so the
    // mismatch appears only after unpacking.
    unpacked.lst = parse_lst(tavik_test::lst_builder_t(10)
                                 .entry("a.avc", tavik_test::raw_sha256("listed"), 6, tavik_test::raw_sha256(packed),
                                        static_cast<std::uint32_t>(packed.size()))
                                 .text());
    unpacked.files["a.avc.lzma"] = packed;

    auto z = zone("BASE");
    const std::string path = (fs::path(z.download_dir) / "a.avc").string();
    const std::string listed = hex_encode(tavik_test::raw_sha256("alpha"));
    struct case_t {
        const char* name;
        source_t source;
        std::string text;
    };
    const std::vector<case_t> cases = {
        {"plain", plain,
         path + ": SHA256 sum mismatch:  expected " + listed + ", got " +
             hex_encode(tavik_test::raw_sha256("tampered"))},
        {"unpacked", unpacked,
         "a.avc: SHA256 sum mismatch:  expected " + hex_encode(tavik_test::raw_sha256("listed")) + ", got " +
             hex_encode(tavik_test::raw_sha256("unpacked"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        delegate.sources["BASE"] = c.source;
        auto updater = context.make_updater();
        const auto failure = failure_of([&] { run(updater, {z}); });
        EXPECT_EQ(kx::EC_BAD_CHECKSUM, failure.code);
        EXPECT_EQ(c.text, failure.text);
        EXPECT_TRUE(tavik_test::entries_of(z.download_dir).empty());  // nothing left under any name
    }
}

// What counts is the content: the bytes on disk match the listed digest, so the file is placed as
// if just fetched and is counted as processed. Progress thus still reaches its total when nothing
// is transferred.
TEST_F(UpdaterTest, a_file_already_in_the_download_directory_is_not_fetched_again_but_placed) {
    delegate.sources["BASE"] = source({{"a.avc", "alpha"}});
    auto z = zone("BASE");
    fs::create_directories(z.download_dir);
    const auto path = tavik_test::write_bytes(fs::path(z.download_dir) / "a.avc", "alpha");
    auto updater = context.make_updater();
    EXPECT_TRUE(run(updater, {z}).empty());
    EXPECT_EQ((std::vector<std::string>{"LST"}), delegate.requests);
    EXPECT_EQ(0u, tavik_test::lines_starting_with(*log, "Notice: Downloaded").size());
    EXPECT_EQ(1u, log->count("Debug: Download: " + tavik_test::quoted(path) + ": has already been downloaded"));
    ASSERT_EQ(2u, updater.to_place().size());
    EXPECT_EQ(path.string(), updater.to_place()[0].source);
    EXPECT_EQ(1u, context.reports.reports().back().files_processed());
}

// A packed copy is unpacked from its temporary; it lies under its own name
// only when it was verified and would not unpack (out of place), and a later
// run then finds it already downloaded, as it finds one an earlier run left.
TEST_F(UpdaterTest, a_verified_packed_copy_is_left_under_its_name_only_when_it_does_not_unpack) {
    const std::string broken = "verified, but no lzma stream";
    const std::string packed = tavik_test::lzma_pack("content");
    // Lists the digest and size of whatever packed bytes it is given, so even a broken stream
    // passes the packed check and fails at unpacking. The plain file is not offered, so a turn to
    // it would show both as an extra request and as another error.
    auto source_of = [](const std::string& lzma) {
        source_t s;
        s.lst = parse_lst(tavik_test::lst_builder_t(10)
                              .entry("a.avc", tavik_test::raw_sha256("content"), 7, tavik_test::raw_sha256(lzma),
                                     static_cast<std::uint32_t>(lzma.size()))
                              .text());
        s.files["a.avc.lzma"] = lzma;
        return s;
    };
    struct case_t {
        const char* name;
        std::string lzma;
        bool in_place;
        std::string left;  // the packed copy left by an earlier run, if any
        kx::ErrorCode code;
        std::vector<std::string> requests;
        std::vector<std::string> entries;  // of the download directory afterwards
    };
    // Read as pairs of outcomes: a copy that unpacks disappears whether it was fetched or left by
    // an earlier run. A verified one that does not unpack stays for a run out of place, while an
    // in-place run leaves nothing behind.
    const std::vector<case_t> cases = {
        {"unpacks", packed, false, "", kx::EC_OK, {"LST", "a.avc.lzma"}, {"a.avc"}},
        {"unpacks in place", packed, true, "", kx::EC_OK, {"LST", "a.avc.lzma"}, {"a.avc"}},
        {"does not unpack", broken, false, "", kx::EC_BAD_LZMA_FILE, {"LST", "a.avc.lzma"}, {"a.avc.lzma"}},
        {"does not unpack in place", broken, true, "", kx::EC_BAD_LZMA_FILE, {"LST", "a.avc.lzma"}, {}},
        {"left by an earlier run", packed, false, packed, kx::EC_OK, {"LST"}, {"a.avc"}},
        {"left by an earlier run, not unpacking", broken, false, broken, kx::EC_BAD_LZMA_FILE, {"LST"}, {"a.avc.lzma"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto z = zone("BASE");
        // The cases share one download directory, so it is emptied first; a leftover from the case
        // before would change which files are requested.
        fs::remove_all(z.download_dir);
        fs::create_directories(z.download_dir);
        const fs::path packed_path = fs::path(z.download_dir) / "a.avc.lzma";
        if (!c.left.empty())
            tavik_test::write_bytes(packed_path, c.left);
        delegate.sources["BASE"] = source_of(c.lzma);
        delegate.requests.clear();
        log->clear();
        auto updater = context.make_updater();
        const auto failure = failure_of([&] { run(updater, {z}, c.in_place); });
        EXPECT_EQ(c.code, failure.code) << failure.text;
        EXPECT_EQ(c.requests, delegate.requests);
        EXPECT_EQ(c.entries, tavik_test::entries_of(z.download_dir));
        if (fs::exists(packed_path)) {
            EXPECT_EQ(c.lzma, tavik_test::read_file(packed_path));
        }
        if (c.code == kx::EC_OK && !c.in_place) {
            EXPECT_EQ("content", tavik_test::read_file(fs::path(z.download_dir) / "a.avc"));
        }
        // Exactly one of two paths is taken: a copy from an earlier run is logged as already
        // downloaded, a new one is logged as downloaded together with its digest. The digest of
        // a.avc appears only once unpacking has succeeded.
        EXPECT_EQ(c.left.empty() ? 0u : 1u,
                  log->count("Debug: Download: " + tavik_test::quoted(packed_path) + ": has already been downloaded"));
        EXPECT_EQ(c.left.empty() ? 1u : 0u,
                  log->count("Notice: Downloaded a.avc.lzma (" + std::to_string(c.lzma.size()) + " bytes)"));
        EXPECT_EQ(c.left.empty() ? 1u : 0u,
                  log->count("Debug: a.avc.lzma SHA256: " + hex_encode(tavik_test::raw_sha256(c.lzma))));
        EXPECT_EQ(c.code == kx::EC_OK ? 1u : 0u,
                  log->count("Debug: a.avc SHA256: " + hex_encode(tavik_test::raw_sha256("content"))));
    }
}

TEST_F(UpdaterTest, the_new_list_is_staged_in_the_update_directory_or_over_the_zones_own_in_place) {
    for (const bool in_place : {false, true}) {
        SCOPED_TRACE(in_place);
        delegate.sources["BASE"] = source({{"x.avc", "x"}});
        // The installed list has time stamp 3 and the source offers 10, so the server's list wins
        // and has to be written out.
        auto z = zone("BASE", 3);
        auto updater = context.make_updater();
        EXPECT_TRUE(run(updater, {z}, in_place).empty());
        ASSERT_EQ(2u, updater.to_place().size());
        const auto& lst = updater.to_place()[1];
        EXPECT_EQ(z.lst_path, lst.destination);
        // In place the list is written straight to its final path, so source and destination are
        // the same. Otherwise it waits in the update directory under a name ending in the zone's,
        // which keeps the lists of several zones apart.
        EXPECT_EQ(in_place ? z.lst_path : (dir / "update" / "version2.lst.BASE").string(), lst.source);
        const auto& data = delegate.sources["BASE"].lst.data;
        EXPECT_EQ(std::string(data.begin(), data.end()), tavik_test::read_file(lst.source));
        EXPECT_EQ(data.size(), lst.size);
        EXPECT_EQ(1u, log->count("Debug: Using server's LST as it is newer (10 > 3)"));
        log->clear();
    }
}

TEST_F(UpdaterTest, a_kept_local_list_is_up_to_date_with_its_size_and_digest) {
    auto z = zone("BASE", 10);
    // Equal time stamps: the local list is kept on a tie, 10 >= 10, and nothing is staged for it.
    // Its files are still checked, so the missing x.avc is downloaded all the same.
    delegate.sources["BASE"] = source({{"x.avc", "x"}}, 10);
    auto updater = context.make_updater();
    EXPECT_TRUE(run(updater, {z}).empty());
    EXPECT_EQ(1u, updater.to_place().size());  // x.avc, missing locally
    ASSERT_EQ(1u, updater.up_to_date().size());
    EXPECT_EQ(z.lst_path, updater.up_to_date()[0].path);
    EXPECT_EQ(z.lst.data.size(), updater.up_to_date()[0].size);
    // No list was written at lst_path, so size and digest must come from the bytes held in memory.
    EXPECT_EQ(tavik_test::raw_sha256(std::string(z.lst.data.begin(), z.lst.data.end())),
              updater.up_to_date()[0].sha256);
    EXPECT_EQ(1u, log->count("Debug: Using local LST as it is newer (10 >= 10)"));
}

// Only the lack of servers is confined to a zone. An unreadable list ends the run at once, so the
// list of KXS is not even requested.
TEST_F(UpdaterTest, another_failure_while_choosing_a_list_ends_the_run) {
    delegate.sources["BASE"] = source({{"a.avc", "alpha"}});
    delegate.sources["BASE"].failures["LST"] = [] {
        throw cf_proto_exception_t(kx::EC_BAD_LST_FILE, "Cannot parse LST file x: bad");
    };
    delegate.sources["KXS"] = source({{"k.dat", "kappa"}});
    auto updater = context.make_updater();
    const auto failure = failure_of([&] { run(updater, {zone("BASE"), zone("KXS")}); });
    EXPECT_EQ(kx::EC_BAD_LST_FILE, failure.code);
    EXPECT_EQ((std::vector<std::string>{"LST"}), delegate.requests);
}

TEST_F(UpdaterTest, a_name_or_destination_outside_the_zone_is_refused_before_any_file_is_requested) {
    // Three ways out of the zone: the parent directory itself, a path that enters sub and then
    // climbs two levels, and an absolute path that would ignore the zone's directory.
    for (const std::string name : {"..", "sub/../../evil", "/etc/passwd"}) {
        SCOPED_TRACE(name);
        delegate.requests.clear();
        source_t s = source({{"a.avc", "alpha"}});
        // Entries that the list reader would refuse, put in behind its back.
        s.lst.entries[name] = s.lst.entries["a.avc"];
        delegate.sources["BASE"] = s;
        auto updater = context.make_updater();
        const auto failure = failure_of([&] { run(updater, {zone("BASE")}); });
        EXPECT_EQ(kx::EC_BAD_LST_FILE, failure.code) << failure.text;
        EXPECT_NE(std::string::npos, failure.text.find("lies outside the directories of zone BASE")) << failure.text;
        // The good a.avc is not requested either: names are checked for the whole plan before the
        // first download, so a bad list leaves no files half fetched.
        EXPECT_EQ((std::vector<std::string>{"LST"}), delegate.requests);
    }
}

TEST_F(UpdaterTest, planted_links_where_the_updater_writes_are_replaced_and_their_targets_survive) {
    delegate.sources["BASE"] = source({{"a.avc", "alpha", true}, {"b.avc", "beta"}});
    auto z = zone("BASE");
    fs::create_directories(z.download_dir);
    const fs::path dl = z.download_dir;
    const auto victim = tavik_test::write_bytes(dir / "victim", "precious");
    // Links stand at every name used for this zone's files, the packed one included. Opening such
    // a path for writing would follow the link and overwrite the victim; the new file has to
    // replace the link itself.
    for (const char* name : {"a.avc", "a.avc.lzma", "b.avc"})
        fs::create_symlink(victim, dl / name);
    fs::create_symlink(victim, dir / "update" / "version2.lst.BASE");

    auto updater = context.make_updater();
    EXPECT_TRUE(run(updater, {z}).empty());
    EXPECT_EQ("precious", tavik_test::read_file(victim));
    // symlink_status looks at the entry itself. Plain status would follow a surviving link and
    // report the victim as a regular file, so the check would pass for the wrong reason.
    for (const auto& p : {dl / "a.avc", dl / "b.avc", dir / "update" / "version2.lst.BASE"})
        EXPECT_EQ(fs::regular_file, fs::symlink_status(p).type()) << p;
    EXPECT_EQ("alpha", tavik_test::read_file(dl / "a.avc"));
    EXPECT_EQ("beta", tavik_test::read_file(dl / "b.avc"));

    // The same in place: the list written over the zone's own path.
    fs::create_symlink(victim, z.lst_path);
    delegate.sources["BASE"] = source({{"x.avc", "x"}});
    auto in_place = context.make_updater();
    EXPECT_TRUE(run(in_place, {z}, true).empty());
    EXPECT_EQ("precious", tavik_test::read_file(victim));
    EXPECT_EQ(fs::regular_file, fs::symlink_status(z.lst_path).type());
}

TEST_F(UpdaterTest, an_in_place_download_that_fails_or_mismatches_leaves_the_old_file_byte_for_byte) {
    auto z = zone("BASE");
    // With the same directory for both, a download would land directly on the installed file, so
    // the old bytes survive only if new ones stay in a temporary until they are verified.
    z.download_dir = z.local_dir;  // a mirror
    const fs::path path = fs::path(z.local_dir) / "a.avc";
    struct case_t {
        const char* name;
        std::function<void(source_t&)> spoil;
        kx::ErrorCode code;
    };
    const std::vector<case_t> cases = {
        {"mismatch", [](source_t& s) { s.files["a.avc"] = "wrong new"; }, kx::EC_BAD_CHECKSUM},
        {"failure",
         [](source_t& s) {
             s.failures["a.avc"] = [] { throw cf_proto_exception_t(kx::EC_NO_SUCH_ENTRY, "HTTP 404"); };
         },
         kx::EC_NO_SUCH_ENTRY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tavik_test::write_bytes(path, "old copy");
        delegate.sources["BASE"] = source({{"a.avc", "new copy"}});
        c.spoil(delegate.sources["BASE"]);
        auto updater = context.make_updater();
        EXPECT_EQ(c.code, failure_of([&] { run(updater, {z}, true); }).code);
        EXPECT_EQ("old copy", tavik_test::read_file(path));
        // No temporary is left beside the old file after the failure.
        EXPECT_EQ((std::vector<std::string>{"a.avc"}), tavik_test::entries_of(z.local_dir));
    }
}

TEST_F(UpdaterTest, an_in_place_zone_that_fails_part_way_keeps_its_old_files_list_and_strays) {
    struct case_t {
        const char* name;
        std::function<void()> fail;
        // Decides how the failure is observed: as an entry in the returned map or as an exception
        // out of the run. The state of the mirror must be the same in both.
        bool zone_alone;  // the zone fails, the run goes on
    };
    const std::vector<case_t> cases = {
        {"no servers for the file", throw_no_servers, true},
        {"the file is missing", [] { throw cf_proto_exception_t(kx::EC_NO_SUCH_ENTRY, "HTTP 404"); }, false},
        {"cancelled", [] { throw upd::utils::synchronizer_t::thread_interrupted_t(); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tavik_test::temp_dir_t scratch;
        auto z = zone("BASE");
        z.local_dir = z.download_dir = (scratch / "mirror").string();  // a mirror
        z.lst_path = (scratch / "mirror" / "version2.lst").string();
        const fs::path mirror = z.local_dir;
        tavik_test::write_bytes(mirror / "a.avc", "old a");
        tavik_test::write_bytes(mirror / "b.avc", "old b");
        tavik_test::write_bytes(mirror / "stray.avc", "stray");
        tavik_test::write_bytes(z.lst_path, "old list");
        delegate.sources["BASE"] = source({{"a.avc", "new a", true}, {"b.avc", "new b"}, {"c.avc", "new c"}});
        // stray.avc would be removed by this pattern in a completed zone; since the zone fails,
        // the removal list must stay empty.
        delegate.sources["BASE"].lst.patterns.push_back("*.avc");
        delegate.sources["BASE"].failures["c.avc"] = c.fail;
        delegate.requests.clear();
        auto updater = context.make_updater();
        if (c.zone_alone)
            EXPECT_EQ(1u, run(updater, {z}, true).count("BASE"));
        else
            EXPECT_NE(kx::EC_OK, failure_of([&] { run(updater, {z}, true); }).code);
        EXPECT_EQ((std::vector<std::string>{"LST", "a.avc.lzma", "b.avc", "c.avc"}), delegate.requests);
        EXPECT_EQ((std::vector<std::string>{"a.avc", "b.avc", "stray.avc", "version2.lst"}),
                  tavik_test::entries_of(mirror));
        EXPECT_EQ("old a", tavik_test::read_file(mirror / "a.avc"));
        EXPECT_EQ("old b", tavik_test::read_file(mirror / "b.avc"));
        EXPECT_EQ("old list", tavik_test::read_file(z.lst_path));
        EXPECT_TRUE(updater.to_remove().empty());
    }
}

TEST_F(UpdaterTest, a_complete_in_place_zone_takes_its_new_files_and_list_and_leaves_nothing_else) {
    auto z = zone("BASE");
    z.download_dir = z.local_dir;
    const fs::path mirror = z.local_dir;
    tavik_test::write_bytes(mirror / "a.avc", "old a");
    delegate.sources["BASE"] = source({{"a.avc", "new a", true}, {"b.avc", "new b"}});
    auto updater = context.make_updater();
    EXPECT_TRUE(run(updater, {z}, true).empty());
    // Neither the packed copy nor a temporary remains. The list does not appear here because
    // lst_path lies one directory above the files.
    EXPECT_EQ((std::vector<std::string>{"a.avc", "b.avc"}), tavik_test::entries_of(mirror));
    EXPECT_EQ("new a", tavik_test::read_file(mirror / "a.avc"));
    EXPECT_EQ("new b", tavik_test::read_file(mirror / "b.avc"));
    const auto& data = delegate.sources["BASE"].lst.data;
    EXPECT_EQ(std::string(data.begin(), data.end()), tavik_test::read_file(z.lst_path));
}

TEST_F(UpdaterTest, a_run_first_removes_the_temporaries_a_killed_run_left_and_nothing_else) {
    for (const bool in_place : {false, true}) {
        SCOPED_TRACE(in_place);
        tavik_test::temp_dir_t scratch;
        config.set_update_dir((scratch / "update").string());
        auto z = zone("BASE");
        z.download_dir = (scratch / "dl").string();
        const fs::path dl = z.download_dir;
        const fs::path update = config.update_dir();
        const auto precious = tavik_test::write_bytes(scratch / "precious", "keep");
        // A temporary is named with a leading dot, the target's name, and a dot with sixteen hex
        // digits. The "foreign" file below lacks the leading dot, and the link has the right name
        // but is no regular file; both have to survive.
        tavik_test::write_bytes(dl / ".a.avc.00000000deadbeef", "partial");  // as after SIGKILL
        tavik_test::write_bytes(update / ".version2.lst.BASE.00000000deadbeef", "partial");
        tavik_test::write_bytes(dl / "a.avc.00000000deadbeef", "foreign");
        fs::create_symlink(precious, dl / ".b.avc.00000000deadbeef");
        delegate.sources["BASE"] = source({{"a.avc", "alpha"}});
        auto updater = context.make_updater();
        EXPECT_TRUE(run(updater, {z}, in_place).empty());
        EXPECT_FALSE(fs::exists(dl / ".a.avc.00000000deadbeef"));
        EXPECT_EQ("foreign", tavik_test::read_file(dl / "a.avc.00000000deadbeef"));
        EXPECT_TRUE(fs::is_symlink(dl / ".b.avc.00000000deadbeef"));
        EXPECT_EQ("keep", tavik_test::read_file(precious));
        // In place the update directory is the service's, whose run may be under way.
        EXPECT_EQ(in_place, fs::exists(update / ".version2.lst.BASE.00000000deadbeef"));
    }
}

// The interrupt comes while a.avc is being fetched, but the scripted function returns and the
// bytes are delivered. The file is finished and takes its name before the run notices the cancel,
// and b.avc is not requested.
TEST_F(UpdaterTest, a_cancelled_run_stops_between_two_files_leaving_no_partial_file) {
    delegate.sources["BASE"] = source({{"a.avc", "alpha"}, {"b.avc", "beta"}});
    auto z = zone("BASE");
    delegate.sources["BASE"].failures["a.avc"] = [this] { context.synchronizer.interrupt(); };
    auto updater = context.make_updater();
    // The next hand-off (the file's progress report) stops the run.
    EXPECT_TRUE(failure_of([&] { run(updater, {z}); }).interrupted);
    EXPECT_EQ((std::vector<std::string>{"LST", "a.avc"}), delegate.requests);
    // The first file was complete and is kept under its name; nothing else.
    EXPECT_EQ((std::vector<std::string>{"a.avc"}), tavik_test::entries_of(z.download_dir));
}

TEST_F(UpdaterTest, a_cancel_while_the_packed_copy_is_fetched_is_no_reason_to_fetch_the_plain_file) {
    struct case_t {
        const char* name;
        std::function<void()> during_packed_fetch;
        std::size_t debug_lines;  // "Cannot download file"
    };
    // In the first case the interrupt itself leaves the fetch and must pass through unlogged
    // instead of being taken for a missing packed copy. In the second an ordinary error is logged
    // once, and the cancel point before the next download then stops the run ahead of the plain
    // file.
    const std::vector<case_t> cases = {
        {"the fetch ends in the cancel", [] { throw upd::utils::synchronizer_t::thread_interrupted_t(); }, 0},
        // The packed copy's failure is an ordinary one; the cancel came meanwhile.
        {"the fetch fails while the run is cancelled",
         [this] {
             context.synchronizer.interrupt();
             throw_no_servers();
         },
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log->clear();
        delegate.requests.clear();
        tavik_test::temp_dir_t scratch;
        delegate.sources["BASE"] = source({{"a.avc", "alpha", true}});
        delegate.sources["BASE"].failures["a.avc.lzma"] = c.during_packed_fetch;
        auto z = zone("BASE");
        z.download_dir = (scratch / "dl").string();
        auto updater = context.make_updater();
        EXPECT_TRUE(failure_of([&] { run(updater, {z}); }).interrupted);
        EXPECT_EQ((std::vector<std::string>{"LST", "a.avc.lzma"}), delegate.requests);
        EXPECT_EQ(c.debug_lines, tavik_test::lines_starting_with(*log, "Debug: Cannot download file").size());
        EXPECT_TRUE(tavik_test::entries_of(z.download_dir).empty());
    }
}

TEST_F(UpdaterTest, a_new_list_that_cannot_be_staged_ends_the_run_naming_its_source_as_a_plain_path) {
    // The quotes, the space and the ampersand show that the path enters the message unquoted and
    // unescaped. The zone's download directory lies elsewhere, under the existing update
    // directory, so the run fails at the list and not at x.avc.
    const fs::path missing = dir / "no \"such\" & dir";
    config.set_update_dir(missing.string());
    delegate.sources["BASE"] = source({{"x.avc", "x"}});
    auto updater = context.make_updater();
    const auto failure = failure_of([&] { run(updater, {zone("BASE", 3)}); });
    EXPECT_EQ(kx::EC_NO_SUCH_ENTRY, failure.code);
    // The text names the path the list was to have, not the temporary it would be written through.
    EXPECT_EQ("Cannot open " + (missing / "version2.lst.BASE").string() +
                  " for writing: No such file or directory [system:2]",
              failure.text);
}

TEST_F(UpdaterTest, a_directory_standing_at_a_download_path_fails_the_run_and_is_not_written_into) {
    delegate.sources["BASE"] = source({{"a.avc", "alpha"}});
    auto z = zone("BASE");
    // A directory under the file's own name: the finished download cannot be renamed over it. The
    // checks below make sure that it is neither put inside that directory nor left beside it as a
    // temporary.
    fs::create_directories(fs::path(z.download_dir) / "a.avc");
    auto updater = context.make_updater();
    const auto failure = failure_of([&] { run(updater, {z}); });
    EXPECT_NE(kx::EC_OK, failure.code);
    EXPECT_NE(std::string::npos, failure.text.find("Is a directory")) << failure.text;
    EXPECT_TRUE(fs::is_empty(fs::path(z.download_dir) / "a.avc"));
    EXPECT_EQ((std::vector<std::string>{"a.avc"}), tavik_test::entries_of(z.download_dir));
}

}  // namespace
