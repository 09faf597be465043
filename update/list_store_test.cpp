/*
 * Runs list_store_t against real files in a temporary directory, so what one call leaves on disk
 * is what the next one reads. Tests write with keep, read back with find, and in between alter
 * files, links and timestamps directly to reach states the store would not produce itself. The
 * fixture gives each test its own directory, store and captured log. The log matters as much as
 * the results, because find returns none both for a missing copy and for a damaged one, and only
 * the latter is logged.
 */
#include "update/list_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "framework/quoted.hpp"
#include "tests/support/capture_log.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = boost::filesystem;

namespace {

using upd::list_store_t;
using upd::url_t;
using validators_t = upd::url_fetcher_t::validators_t;

const url_t packed("http://one.example:8080/zone/version2.lst.lzma");
const url_t plain("http://one.example:8080/zone/version2.lst");

std::vector<char> bytes_of(const std::string& text) {
    return {text.begin(), text.end()};
}

class ListStoreTest : public ::testing::Test {
protected:
    void SetUp() override { log = tavik_test::capture_log_t::install(); }

    // Rebuilds the path that the store's private entry_path gives, so a test can reach the file
    // without going through the store.
    fs::path entry(const url_t& url) const { return dir / list_store_t::dir_name / list_store_t::entry_name(url); }
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir / list_store_t::dir_name))
            names.push_back(e.path().filename().string());
        // Names come in directory order, which is unspecified; compare the whole vector only when
        // one entry is expected.
        return names;
    }

    // Must stay declared before `store`, whose initializer calls dir.str().
    tavik_test::temp_dir_t dir;
    list_store_t store{dir.str()};
    std::shared_ptr<tavik_test::capture_log_t> log;
};

TEST_F(ListStoreTest, a_kept_copy_comes_back_with_its_validators_across_stores_and_per_url) {
    // The explicit length carries the leading NUL; the twelfth byte is the literal's own
    // terminator. The line break inside shows that the bytes are taken by size, not by line.
    const std::string binary("\0\n\r\xff packed", 12);
    store.keep(packed, bytes_of(binary), {"\"5f3a-1c\"", "Sun, 03 Jan 2027 06:00:00 GMT"});
    store.keep(plain, bytes_of("plain"), {"W/\"plain\"", ""});

    // A second store on the same directory shares no memory with the first, so a hit here can only
    // come from the files.
    list_store_t again(dir.str());
    const auto a = again.find(packed, 1024);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->bytes, bytes_of(binary));
    EXPECT_EQ(a->validators.etag, "\"5f3a-1c\"");
    EXPECT_EQ(a->validators.last_modified, "Sun, 03 Jan 2027 06:00:00 GMT");
    const auto b = again.find(plain, 1024);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->bytes, bytes_of("plain"));
    EXPECT_EQ(b->validators.etag, "W/\"plain\"");
    EXPECT_EQ(b->validators.last_modified, "");
    EXPECT_FALSE(again.find(url_t("http://two.example/zone/version2.lst"), 1024));

    struct stat st {};
    ASSERT_EQ(::stat((dir / list_store_t::dir_name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777u, 0700u);
    ASSERT_EQ(::stat(entry(packed).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777u, 0600u);
    // This covers the lookup of two.example too: a file that does not exist is the one failure
    // find does not log.
    EXPECT_TRUE(log->lines().empty());
}

TEST_F(ListStoreTest, entry_names_are_a_digest_of_the_url_never_its_text) {
    const url_t hostile("http://evil.example/../../etc/passwd/..%2f/version2.lst");
    store.keep(hostile, bytes_of("x"), {"\"e\"", ""});
    const std::string name = list_store_t::entry_name(hostile);
    EXPECT_EQ(name.size(), 64u);
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(name, list_store_t::entry_name(plain));
    EXPECT_EQ(entries(), std::vector<std::string>{name});
    EXPECT_TRUE(store.find(hostile, 10));
}

TEST_F(ListStoreTest, nothing_is_kept_without_a_usable_validator_and_an_older_copy_goes) {
    struct case_t {
        const char* name;
        validators_t validators;
    };
    const case_t cases[] = {
        {"none", {"", ""}},
        {"a line break in the ETag", {"\"a\"\r\nX-Injected: 1", ""}},
        {"a control byte in Last-Modified", {"", std::string("Sun\0", 4)}},
        {"an ETag over the longest kept", {std::string(list_store_t::max_validator_size + 1, 'e'), ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store.keep(plain, bytes_of("old"), {"\"old\"", ""});
        // Proves the old copy was there, so the miss below comes from keep dropping it and not
        // from an entry that never existed.
        ASSERT_TRUE(store.find(plain, 1024));
        store.keep(plain, bytes_of("new"), c.validators);
        EXPECT_FALSE(store.find(plain, 1024));
    }
}

TEST_F(ListStoreTest, a_copy_above_the_callers_limit_is_not_used) {
    store.keep(plain, bytes_of("0123456789"), {"\"e\"", ""});
    // The limit applies to the list's bytes, not the whole file: the file is read with room for
    // its head, then 10 remaining bytes against a limit of 9 count as damage and the entry is
    // dropped.
    EXPECT_FALSE(store.find(plain, 9));
    EXPECT_FALSE(fs::exists(entry(plain)));
}

TEST_F(ListStoreTest, a_damaged_or_unreadable_entry_is_ignored_removed_and_replaced) {
    // Taken from the store's own output, so most cases below are a single edit of a valid entry,
    // and a rewritten entry can be compared byte for byte.
    const std::string good = [&] {
        store.keep(plain, bytes_of("0123456789"), {"\"e\"", "Sun, 03 Jan 2027 06:00:00 GMT"});
        return tavik_test::read_file(entry(plain));
    }();
    struct case_t {
        const char* name;
        std::function<void(const fs::path&)> damage;
    };
    const auto write = [](const std::string& text) {
        // Captures `text` by value because the lambda runs in the loop below, long after the
        // argument is gone.
        return [text](const fs::path& p) { std::ofstream(p.string(), std::ios::binary | std::ios::trunc) << text; };
    };
    std::string longer = good + "x";
    std::string other_url = good;
    // Same length and still well formed; only the URL line disagrees with the one asked for.
    other_url.replace(other_url.find("one.example"), 3, "two");
    std::string bad_size = good;
    // std::stoull alone would read "1x" as 1, so it is the digit check before it that has to
    // reject this.
    bad_size.replace(bad_size.find("\n10\n"), 4, "\n1x\n");
    const case_t cases[] = {
        {"empty", write("")},
        {"cut short", write(good.substr(0, good.size() - 3))},
        {"a byte too many", write(longer)},
        {"another header", write("tavik-update list 2" + good.substr(good.find('\n')))},
        {"another URL's copy under this name", write(other_url)},
        {"a size that is no number", write(bad_size)},
        {"no validator", write("tavik-update list 1\n" + plain.to_string() + "\n\n\n1\nx")},
        {"a directory", [](const fs::path& p) { fs::create_directory(p); }},
        {"a link to a good copy elsewhere",
         [&](const fs::path& p) {
             // The target holds a valid copy, so only the refusal to follow the link can make find
             // fail.
             const fs::path target = dir / "elsewhere";
             std::ofstream(target.string(), std::ios::binary) << good;
             fs::create_symlink(target, p);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the good copy left by the previous pass; creating a directory or link needs the
        // name free.
        fs::remove(entry(plain));
        c.damage(entry(plain));
        log->clear();
        EXPECT_FALSE(store.find(plain, 1024));
        ASSERT_EQ(log->lines().size(), 1u);
        EXPECT_EQ(log->lines()[0].rfind("Debug: List store: " + quoted(entry(plain)), 0), 0u) << log->lines()[0];
        // Works only if find cleared the name. For the directory case that relies on drop falling
        // back from unlink to rmdir.
        store.keep(plain, bytes_of("0123456789"), {"\"e\"", "Sun, 03 Jan 2027 06:00:00 GMT"});
        EXPECT_EQ(tavik_test::read_file(entry(plain)), good);
    }
}

TEST_F(ListStoreTest, the_store_keeps_at_most_its_bound_dropping_the_copies_asked_for_least_recently) {
    const auto url = [](std::size_t i) { return url_t("http://s" + std::to_string(i) + ".example/z/version2.lst"); };
    for (std::size_t i = 0; i < list_store_t::max_entries; ++i)
        store.keep(url(i), bytes_of("list"), {"\"e\"", ""});
    // The first one is asked for again, so the second is now the oldest.
    const struct timespec past[2] = {{1000, 0}, {1000, 0}};
    // Fixed times replace those of the writes, so the order of removal does not depend on how fast
    // the loop ran.
    for (std::size_t i = 0; i < list_store_t::max_entries; ++i)
        ASSERT_EQ(::utimensat(AT_FDCWD, entry(url(i)).c_str(), past, 0), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, entry(url(1)).c_str(), (const struct timespec[2]){{900, 0}, {900, 0}}, 0), 0);
    ASSERT_TRUE(store.find(url(0), 1024));
    // An orphaned temporary of an interrupted write goes as well.
    const fs::path orphan = entry(url(0)).string() + ".Ab12Cd";
    // The name has the 64 digits, dot and six characters trim looks for; the old time set next
    // puts it past the one-hour grace given to writes in progress.
    std::ofstream(orphan.string()) << "half";
    ASSERT_EQ(::utimensat(AT_FDCWD, orphan.c_str(), past, 0), 0);

    // trim runs only after a successful write. This one makes 65 entries, so exactly one goes: the
    // entry at 900, ahead of those at 1000 and of the first, which find has touched.
    store.keep(url(list_store_t::max_entries), bytes_of("list"), {"\"e\"", ""});

    EXPECT_EQ(entries().size(), list_store_t::max_entries);
    EXPECT_FALSE(fs::exists(entry(url(1))));
    EXPECT_FALSE(fs::exists(orphan));
    EXPECT_TRUE(store.find(url(0), 1024));
    EXPECT_TRUE(store.find(url(list_store_t::max_entries), 1024));
}

TEST_F(ListStoreTest, a_file_or_link_where_the_directory_belongs_is_replaced_never_written_through) {
    const fs::path elsewhere = dir / "elsewhere";
    fs::create_directory(elsewhere);
    fs::create_symlink(elsewhere, dir / list_store_t::dir_name);
    // make_dir unlinks the link before mkdir; left in place, it would give EEXIST and the entry
    // would land in `elsewhere`.
    store.keep(plain, bytes_of("x"), {"\"e\"", ""});
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_FALSE(fs::is_symlink(dir / list_store_t::dir_name));
    EXPECT_TRUE(store.find(plain, 10));
}

TEST_F(ListStoreTest, without_an_update_directory_nothing_is_kept) {
    list_store_t none("");
    // Without the early return, joining an empty directory with the entry name would give a path
    // relative to the working directory.
    none.keep(plain, bytes_of("x"), {"\"e\"", ""});
    EXPECT_FALSE(none.find(plain, 10));
}

}  // namespace
