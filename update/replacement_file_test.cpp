// The names replacement files take and the removal of those a killed run left
// behind: only regular files bearing such a name go; links (never followed),
// directories and files named alike stay.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "net/http_response.hpp"
#include "net/partial_download.hpp"
#include "tests/fixtures/server_tree.hpp"
#include "tests/support/capture_log.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/update_test_context.hpp"
#include "update/replacement_file.hpp"
#include "utils/hash.hpp"

namespace {

namespace fs = boost::filesystem;

// The log capture is installed before the test body runs, so the debug lines of a removal are
// there to count.
class ReplacementFileTest : public ::testing::Test {
protected:
    std::shared_ptr<tavik_test::capture_log_t> log = tavik_test::capture_log_t::install();
    tavik_test::temp_dir_t dir;
};

TEST_F(ReplacementFileTest, the_names_it_gives_are_the_names_it_recognises_and_no_others) {
    {
        // Neither file is committed, so both temporaries are unlinked when the block ends.
        upd::replacement_file_t file(dir / "a.avc");
        EXPECT_TRUE(upd::is_replacement_name(file.path().filename().string())) << file.path();
        // A replacement of a replacement (a copy made into a temporary).
        upd::replacement_file_t nested(file.path());
        // The nested name carries two random suffixes; only the leading dot, the last dot and the
        // 16 digits after it are checked, so it still matches.
        EXPECT_TRUE(upd::is_replacement_name(nested.path().filename().string())) << nested.path();
    }
    // Each name breaks one rule: no leading dot, upper-case digits, 15 or 17 digits so that no dot
    // stands 17 characters from the end, a dash for that dot, or fewer than the 19 characters that
    // two dots, a one-letter target and the suffix take.
    for (const char* name :
         {"a.avc.0123456789abcdef", ".a.avc.0123456789ABCDEF", ".a.avc.0123456789abcde", ".a.avc.0123456789abcdefa",
          "..0123456789abcdef", ".a.avc-0123456789abcdef", "a.avc", ".0123456789abcdef", ""})
        EXPECT_FALSE(upd::is_replacement_name(name)) << name;
}

TEST_F(ReplacementFileTest, only_the_orphaned_regular_files_are_removed) {
    const fs::path d = dir / "dl";
    fs::create_directories(d);
    const std::string orphan = ".a.avc.0123456789abcdef";
    tavik_test::write_bytes(d / orphan, "partial");
    // The target name may hold dots of its own, as the suffix is found by counting from the end.
    tavik_test::write_bytes(d / ".version2.lst.BASE.fedcba9876543210", "partial list");
    // Alike but not ours, or not a regular file.
    const fs::path precious = tavik_test::write_bytes(dir / "precious", "keep");
    tavik_test::write_bytes(d / "a.avc.0123456789abcdef", "foreign");
    tavik_test::write_bytes(d / ".a.avc.0123456789ABCDEF", "foreign");
    tavik_test::write_bytes(d / "a.avc", "current");
    // The link's target lies outside the cleaned directory and has contents to compare, so a
    // removal or write through the link would show.
    fs::create_symlink(precious, d / ".b.avc.0123456789abcdef");
    // A dangling link is still an entry: the type is read without following it, so it counts as a
    // link and not as a missing file.
    fs::create_symlink(dir / "nowhere", d / ".c.avc.0123456789abcdef");
    fs::create_directories(d / ".e.avc.0123456789abcdef");
    // This file's name would match if the scan went down into the directory, so its survival shows
    // that only direct entries are considered.
    tavik_test::write_bytes(d / ".e.avc.0123456789abcdef" / ".f.avc.0123456789abcdef", "inside");

    upd::remove_orphaned_replacements(d);
    // Six of the eight entries remain. The comparison depends on order, and the list is in byte
    // order: names with a leading dot first.
    EXPECT_EQ((std::vector<std::string>{".a.avc.0123456789ABCDEF", ".b.avc.0123456789abcdef", ".c.avc.0123456789abcdef",
                                        ".e.avc.0123456789abcdef", "a.avc", "a.avc.0123456789abcdef"}),
              tavik_test::entries_of(d));
    EXPECT_EQ("keep", tavik_test::read_file(precious));
    EXPECT_TRUE(fs::exists(d / ".e.avc.0123456789abcdef" / ".f.avc.0123456789abcdef"));  // never recurses
    EXPECT_EQ(1u, log->count("Debug: Removed orphaned temporary file " + tavik_test::quoted(d / orphan)));

    // A directory that is not there is nothing to clean.
    upd::remove_orphaned_replacements(dir / "missing");
}

// What a cut download of `url` leaves in `d`: its partial data and record.
fs::path leave_partial(const fs::path& d, const std::string& url, const std::string& bytes, std::uint64_t size) {
    // The digest is not that of `bytes`, which stand for an unfinished file; it is the same on
    // every call, so calls differ only in their arguments.
    const std::string digest = sha256_digest("x", 1);
    upd::partial_download_t partial(d, url, size, digest);
    partial.open(0);
    upd::http_response_t response;
    // The inner quotes are part of the value, since an HTTP entity tag is a quoted string.
    response.headers().add("ETag", "\"v1\"");
    partial.start(response);
    tavik_test::write_bytes(partial.path(), bytes);
    partial.close();
    return partial.path();
}

TEST_F(ReplacementFileTest, a_partial_that_may_be_resumed_is_kept_and_every_other_partial_is_removed) {
    struct case_t {
        const char* name;
        // Runs on a valid pair of data and record, and damages it in the one way its case is
        // about.
        std::function<void(const fs::path& data, const fs::path& record)> spoil;
        bool kept;
    };
    const std::vector<case_t> cases = {
        {"valid", [](const fs::path&, const fs::path&) {}, true},
        {"torn record",
         [](const fs::path&, const fs::path& record) {
             // Only the record loses its last four bytes; the data stays as it was, so the record
             // alone decides the outcome.
             const std::string text = tavik_test::read_file(record);
             tavik_test::write_bytes(record, text.substr(0, text.size() - 4));
         },
         false},
        {"foreign record",
         [](const fs::path& data, const fs::path& record) {
             // The first pair goes before the second download is made in the same directory, so
             // that download cannot pick up what the first one left.
             fs::remove(record);
             fs::remove(data);
             const fs::path other = leave_partial(data.parent_path(), "http://elsewhere/f", "abc", 1u << 21);
             fs::rename(other, data);
             // The pair now at the original names is whole and consistent, but was recorded for
             // another URL.
             fs::rename(other.string() + ".rec", record);
         },
         false},
        {"no record", [](const fs::path&, const fs::path& record) { fs::remove(record); }, false},
        {"longer than listed",
         [](const fs::path& data, const fs::path&) { tavik_test::write_bytes(data, std::string(1u << 21, 'z') + "!"); },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A directory for each case lets the whole listing be compared, with nothing left over
        // from the case before.
        const fs::path d = dir / c.name;
        fs::create_directories(d);
        // Three bytes are present of a listed 1u << 21, or 2097152; the last case writes 2097153,
        // one more than a resume could need.
        const fs::path data = leave_partial(d, "http://server/stock/ab/ab", "abc", 1u << 21);
        const fs::path record = data.string() + ".rec";
        c.spoil(data, record);
        upd::remove_orphaned_replacements(d);
        if (c.kept) {
            EXPECT_EQ((std::vector<std::string>{data.filename().string(), record.filename().string()}),
                      tavik_test::entries_of(d));
        } else {
            // Data and record must both go: a record left alone would be litter too.
            EXPECT_TRUE(tavik_test::entries_of(d).empty());
        }
    }
    // A link at a partial's name stays, like every link, and is not followed.
    const fs::path d = dir / "links";
    fs::create_directories(d);
    const fs::path precious = tavik_test::write_bytes(dir / "precious", "keep");
    const fs::path data = leave_partial(d, "http://server/stock/ab/ab", "abc", 1u << 21);
    fs::remove(data);
    // The link takes the data's exact name while its record stays untouched, so the entry's type
    // is what differs from the valid case.
    fs::create_symlink(precious, data);
    upd::remove_orphaned_replacements(d);
    EXPECT_TRUE(fs::is_symlink(data));
    EXPECT_EQ("keep", tavik_test::read_file(precious));
    // The record is a regular file whose data is no longer one, so it is removed although the link
    // beside it stays.
    EXPECT_FALSE(fs::exists(data.string() + ".rec"));
}

}  // namespace
