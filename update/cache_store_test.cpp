/*
 * Runs cache_store_t against real files in a temporary directory and checks what it returns, logs
 * and saves. A cached answer and a fresh read give the same digests, so the tests tell them apart
 * by counting "calculating hash" lines in the captured log or by planting fake digests in the
 * cache file. The clock is a fixture value that stands still until a test moves it, which decides
 * whether a lookup may keep a record. Saving happens in reload() and in the destructor, so tests
 * that inspect a saved file call reload() or end the store's scope first.
 */
#include "update/cache_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "framework/file_utils.hpp"
#include "schemas/error.pb.h"
#include "schemas/upd_cache.pb.h"
#include "schemas/update_config.pb.h"
#include "tests/support/capture_log.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "utils/text.hpp"

namespace fs = boost::filesystem;

namespace {

// Adds the quotes without escaping anything, so an expected line matches only where the logged
// path is spelled exactly this way.
std::string quoted(const fs::path& p) { return '"' + p.string() + '"'; }

struct stat stat_of(const fs::path& p) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0)
        throw std::runtime_error("stat failed: " + p.string());
    return st;
}

// The full parse also fails on an absent required field, so a cache that passes here was saved
// with complete records.
upd::Cache read_cache(const fs::path& p) {
    upd::Cache cache;
    const std::string bytes = tavik_test::read_file(p);
    if (!cache.ParseFromString(bytes))
        throw std::runtime_error("cache file does not parse");
    return cache;
}

// Partial serialisation does not check required fields. Truncation lets a test with several cases
// write over the file that the previous case's store saved on destruction.
void write_cache(const fs::path& p, const upd::Cache& cache) {
    std::string bytes;
    cache.SerializePartialToString(&bytes);
    std::ofstream out(p.string(), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + p.string());
}

// Stores are locals of the test bodies and die before these members, so the save in their
// destructor still finds the directory, the configuration and the clock alive.
class CacheStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        log = tavik_test::capture_log_t::install();
        update_dir = dir / "upd";
        fs::create_directories(update_dir);
        // Must be set before a test calls set_config(), which builds the cache path from it and
        // loads at once.
        config.set_update_dir(update_dir.string());
        cache_file = update_dir / "tavik-update.cache";
    }

    std::string hash_line(const fs::path& p) { return "Debug: Cache store: calculating hash of " + quoted(p); }

    // Puts the store's clock past the second of the file's change, so that a
    // lookup may keep a record of it.
    void move_clock_past_change_of(const fs::path& p) { now = std::max(now, stat_of(p).st_ctime + 1); }

    // Files go under files/, outside update_dir, because some tests check that the cache file is
    // the sole entry there.
    fs::path make_file(const std::string& name, const std::string& bytes) { return dir.write("files/" + name, bytes); }

    std::shared_ptr<tavik_test::capture_log_t> log;
    tavik_test::temp_dir_t dir;
    fs::path update_dir;
    fs::path cache_file;
    kx::UpdateConfig config;
    std::time_t now = std::time(nullptr);
    // Reads the member at each call, so changing now also affects a store that already exists.
    const upd::cache_store_t::clock_fn_t clock = [this] { return now; };
};

// The queried file exists on the system, yet its identity is all zero: get_file_id() looks only in
// the records and does not stat the path.
TEST_F(CacheStoreTest, missing_cache_file_means_empty_cache) {
    upd::cache_store_t store(clock);
    store.set_config(&config);
    EXPECT_EQ(log->count("Debug: Cache store: no cache"), 1u);
    const file_id_t id = store.get_file_id("/etc/passwd");
    EXPECT_EQ(id.st_dev, 0u);
    EXPECT_EQ(id.st_ino, 0u);
    EXPECT_EQ(id.st_ctime, 0);
}

TEST_F(CacheStoreTest, damaged_or_empty_cache_file) {
    upd::Cache missing_field;
    auto* crc = missing_field.add_crcs();
    crc->set_path("a");
    crc->set_dev(1);
    crc->set_ino(2);
    crc->set_ctime(3);
    crc->set_sha256("");  // md5 left out
    std::string partial;
    missing_field.SerializePartialToString(&partial);

    struct case_t {
        const char* name;
        std::string bytes;
        std::string line;
    };
    // The first case fails in the parse itself, the second in the IsInitialized() check after it;
    // both end in the same warning. The third is accepted as a cache with no records, hence a
    // Debug count.
    const std::vector<case_t> cases = {
        {"bytes of no wire encoding", "\xff\xff\xff\xff", "Warning: Cache store: " + quoted(cache_file) + ": invalid format"},
        {"record without md5", partial, "Warning: Cache store: " + quoted(cache_file) + ": invalid format"},
        {"empty file", "", "Debug: Cache store: 0 records loaded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first two cases expect the same line, so without clearing, the second would count 2.
        log->clear();
        dir.write("upd/tavik-update.cache", c.bytes);
        upd::cache_store_t store(clock);
        store.set_config(&config);
        EXPECT_EQ(log->count(c.line), 1u);
        EXPECT_EQ(store.get_file_id("a").st_ino, 0u);
    }
}

TEST_F(CacheStoreTest, records_survive_save_and_reload) {
    const std::vector<fs::path> files = {make_file("b", "bravo"), make_file("a", "alpha"), make_file("c", "")};
    // The last file made has the latest change time, so moving the clock past it lets all three
    // files be recorded.
    move_clock_past_change_of(files[2]);

    std::vector<std::string> sha, md5;
    {
        upd::cache_store_t store(clock);
        store.set_config(&config);
        for (const auto& f : files) {
            sha.push_back(store.get_sha256(f.string()));
            md5.push_back(store.get_md5(f.string()));  // answered from memory
            // Still one hash line after both getters: the sha256 lookup stored both digests and
            // the md5 lookup reused them.
            EXPECT_EQ(log->count(hash_line(f)), 1u);
        }
    }  // the destructor saves

    struct stat st = stat_of(cache_file);
    // The mask drops the file type bits and leaves the permissions: owner read and write only.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    upd::Cache saved = read_cache(cache_file);
    ASSERT_EQ(saved.crcs_size(), 3);
    // Records live in a std::map keyed by path, so they are saved as a, b, c although the files
    // were made and hashed as b, a, c.
    EXPECT_EQ(saved.crcs(0).path(), files[1].string());  // ascending path
    EXPECT_EQ(saved.crcs(1).path(), files[0].string());
    EXPECT_EQ(saved.crcs(2).path(), files[2].string());
    const struct stat fst = stat_of(files[1]);
    EXPECT_EQ(saved.crcs(0).dev(), static_cast<std::uint32_t>(fst.st_dev));
    EXPECT_EQ(saved.crcs(0).ino(), static_cast<std::uint32_t>(fst.st_ino));
    EXPECT_EQ(saved.crcs(0).ctime(), static_cast<std::uint64_t>(fst.st_ctime));
    EXPECT_EQ(fs::directory_iterator(update_dir)->path(), cache_file);  // no temporary left behind
    EXPECT_EQ(std::distance(fs::directory_iterator(update_dir), fs::directory_iterator()), 1);

    log->clear();
    upd::cache_store_t store(clock);
    store.set_config(&config);
    EXPECT_EQ(log->count("Debug: Cache store: 3 records loaded"), 1u);
    for (std::size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(store.get_sha256(files[i].string()), sha[i]);
        EXPECT_EQ(store.get_md5(files[i].string()), md5[i]);
        EXPECT_TRUE(store.get_file_id(files[i].string()) == make_file_id(stat_of(files[i])));
    }
    for (const auto& line : log->lines())
        EXPECT_EQ(line.find("calculating hash"), std::string::npos) << line;
}

TEST_F(CacheStoreTest, changed_identity_field_is_hashed_again) {
    auto file = make_file("f", "real contents");
    move_clock_past_change_of(file);
    const struct stat st = stat_of(file);
    // Digests the real contents cannot produce: getting them back proves that the record was used,
    // and anything else that the file was read.
    const std::string fake_sha(32, 'S'), fake_md5(16, 'M');

    struct case_t {
        const char* name;
        std::uint64_t dev, ino, ctime;
        bool cached;
    };
    const std::uint64_t dev = static_cast<std::uint32_t>(st.st_dev);
    const std::uint64_t ino = static_cast<std::uint32_t>(st.st_ino);
    const std::uint64_t ctime = static_cast<std::uint64_t>(st.st_ctime);
    // Loading cuts dev and ino to 32 bits, so 7 << 32 and 9 << 32 vanish and the identity still
    // matches. Each of the last three cases changes one field by 1, which is enough to discard the
    // record.
    const std::vector<case_t> cases = {
        {"same identity", dev, ino, ctime, true},
        {"upper bits are cut on load", dev | (7ull << 32), ino | (9ull << 32), ctime, true},
        {"other device", dev + 1, ino, ctime, false},
        {"replaced inode", dev, ino + 1, ctime, false},
        {"changed in place", dev, ino, ctime - 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        upd::Cache cache;
        auto* crc = cache.add_crcs();
        crc->set_path(file.string());
        crc->set_dev(c.dev);
        crc->set_ino(c.ino);
        crc->set_ctime(c.ctime);
        crc->set_sha256(fake_sha);
        crc->set_md5(fake_md5);
        write_cache(cache_file, cache);

        log->clear();
        upd::cache_store_t store(clock);
        store.set_config(&config);
        const std::string sha = store.get_sha256(file.string());
        EXPECT_EQ(sha == fake_sha, c.cached);
        EXPECT_EQ(store.get_md5(file.string()) == fake_md5, c.cached);
        // A miss costs one hash, not two: the sha256 lookup replaces the stale record and the md5
        // lookup finds the new one.
        EXPECT_EQ(log->count(hash_line(file)), c.cached ? 0u : 1u);
        EXPECT_TRUE(store.get_file_id(file.string()) == make_file_id(st));
    }
}

// Loading assigns through records_[path], so the second entry overwrites the first, while the
// logged number is the count of entries in the file: 2 for one path.
TEST_F(CacheStoreTest, later_duplicate_record_wins_and_is_counted_on_load) {
    auto file = make_file("dup", "contents");
    move_clock_past_change_of(file);
    const struct stat st = stat_of(file);
    upd::Cache cache;
    for (const char* sha : {"first", "second"}) {
        auto* crc = cache.add_crcs();
        crc->set_path(file.string());
        crc->set_dev(static_cast<std::uint32_t>(st.st_dev));
        crc->set_ino(static_cast<std::uint32_t>(st.st_ino));
        crc->set_ctime(static_cast<std::uint64_t>(st.st_ctime));
        // Pads to 32 bytes, the size of a raw SHA-256: "second" has 6 characters and gets 26 dots,
        // as expected below.
        crc->set_sha256(std::string(sha) + std::string(32 - std::strlen(sha), '.'));
        crc->set_md5(std::string(16, 'm'));
    }
    write_cache(cache_file, cache);

    upd::cache_store_t store(clock);
    store.set_config(&config);
    EXPECT_EQ(log->count("Debug: Cache store: 2 records loaded"), 1u);
    EXPECT_EQ(store.get_sha256(file.string()), "second" + std::string(26, '.'));
    EXPECT_EQ(log->count(hash_line(file)), 0u);
}

TEST_F(CacheStoreTest, file_changed_in_current_second_is_hashed_until_its_second_passes) {
    upd::cache_store_t store(clock);
    store.set_config(&config);
    const fs::path file = make_file("fresh", "fresh");
    // A record needs a change time strictly below the clock. With the two equal, both lookups read
    // the file and leave no record.
    now = stat_of(file).st_ctime;  // still the second of the change
    store.get_sha256(file.string());
    store.get_sha256(file.string());
    EXPECT_EQ(log->count(hash_line(file)), 2u);
    EXPECT_EQ(store.get_file_id(file.string()).st_ino, 0u);

    move_clock_past_change_of(file);
    store.get_sha256(file.string());
    store.get_sha256(file.string());
    // Counted from the start of the test: two reads before the clock moved, one after it, and none
    // for the fourth lookup, which uses the new record.
    EXPECT_EQ(log->count(hash_line(file)), 3u);
    EXPECT_TRUE(store.get_file_id(file.string()) == make_file_id(stat_of(file)));
}

// stat fails with ENOENT and lookup() returns before hashing, so neither an exception nor a record
// results.
TEST_F(CacheStoreTest, missing_file_gives_empty_digests_and_no_record) {
    upd::cache_store_t store(clock);
    store.set_config(&config);
    const std::string missing = (dir / "nothing here").string();
    EXPECT_EQ(store.get_sha256(missing), "");
    EXPECT_EQ(store.get_md5(missing), "");
    EXPECT_EQ(store.get_file_id(missing).st_ino, 0u);
}

TEST_F(CacheStoreTest, unreadable_file_logs_error_and_throws_io_error) {
    upd::cache_store_t store(clock);
    store.set_config(&config);
    const fs::path directory = dir / "files";  // stat works, reading fails
    fs::create_directories(directory);
    // The thrown value is a kx::ErrorCode, not a std::exception, so it is caught by that type and
    // its value compared.
    try {
        store.get_sha256(directory.string());
        ADD_FAILURE() << "no failure";
    } catch (kx::ErrorCode code) {
        EXPECT_EQ(code, kx::EC_IO_ERROR);
    }
    const auto lines = log->lines();
    ASSERT_FALSE(lines.empty());
    // rfind(text, 0) == 0 is a "starts with" test; the system's own error text after "read: " is
    // left open.
    EXPECT_EQ(lines.back().rfind("Error: Cache store: cannot calculate hash of " + quoted(directory) + ": read: ", 0),
              0u)
        << lines.back();
}

TEST_F(CacheStoreTest, deleted_files_are_dropped_at_save) {
    auto keep = make_file("keep", "k");
    auto gone = make_file("gone", "g");
    // gone was made last, so this covers keep too; both need a record, or the drop at save would
    // prove nothing.
    move_clock_past_change_of(gone);
    upd::cache_store_t store(clock);
    store.set_config(&config);
    store.get_sha256(keep.string());
    store.get_sha256(gone.string());
    fs::remove(gone);

    store.reload();  // saves, then loads what was saved
    upd::Cache saved = read_cache(cache_file);
    ASSERT_EQ(saved.crcs_size(), 1);
    EXPECT_EQ(saved.crcs(0).path(), keep.string());
    EXPECT_EQ(log->count("Debug: Cache store: 1 records loaded"), 1u);
}

TEST_F(CacheStoreTest, digests_match_coreutils) {
    std::string random;
    for (int i = 0; i < 100001; ++i)
        random += static_cast<char>((i * 7919) ^ (i >> 3));
    // Sizes around the store's 8192-byte block: nothing, exactly one block, one byte more, and
    // 100001 bytes, which is 12 full blocks and 1697 bytes.
    const std::vector<fs::path> files = {
        make_file("empty", ""),
        make_file("one block", random.substr(0, 8192)),
        make_file("block and a byte", random.substr(0, 8193)),
        make_file("many blocks", random),
    };
    // Without set_config() the store has no cache path: lookups still work and the destructor
    // saves nothing.
    upd::cache_store_t store(clock);
    for (const auto& f : files) {
        SCOPED_TRACE(f.string());
        auto sha = tavik_test::run_child("/usr/bin/sha256sum", {f.string()});
        auto md5 = tavik_test::run_child("/usr/bin/md5sum", {f.string()});
        ASSERT_EQ(sha.exit_status, 0);
        ASSERT_EQ(md5.exit_status, 0);
        const std::string got_sha = store.get_sha256(f.string());
        const std::string got_md5 = store.get_md5(f.string());
        EXPECT_EQ(got_sha.size(), 32u);
        EXPECT_EQ(got_md5.size(), 16u);
        // The tools print the digest first and the file name after it; 32 raw bytes make 64
        // hexadecimal digits, 16 make 32.
        EXPECT_EQ(hex_encode(got_sha), sha.out.substr(0, 64));
        EXPECT_EQ(hex_encode(got_md5), md5.out.substr(0, 32));
    }
}

TEST_F(CacheStoreTest, save_replaces_a_planted_symlink_instead_of_writing_through_it) {
    auto victim = dir.write("victim", "precious");
    fs::create_symlink(victim, cache_file);
    auto file = make_file("f", "x");
    move_clock_past_change_of(file);
    {
        upd::cache_store_t store(clock);
        store.set_config(&config);  // loads through the link: not a cache
        store.get_sha256(file.string());
    }
    EXPECT_EQ(tavik_test::read_file(victim), "precious");
    // The rename puts a regular file in place of the link itself, so the link's target keeps its
    // contents.
    EXPECT_FALSE(fs::is_symlink(cache_file));
    EXPECT_EQ(read_cache(cache_file).crcs_size(), 1);
}

TEST_F(CacheStoreTest, failed_save_keeps_the_previous_file) {
    // A record whose path cannot even be queried fails the save.
    upd::Cache cache;
    auto* crc = cache.add_crcs();
    // Longer than Linux allows for a path, so the status query in save() throws instead of
    // reporting an absent file. Loading accepts the record because it does not look at the path on
    // disk.
    crc->set_path("/" + std::string(5000, 'n'));
    crc->set_dev(1);
    crc->set_ino(2);
    crc->set_ctime(3);
    crc->set_sha256(std::string(32, 's'));
    crc->set_md5(std::string(16, 'm'));
    write_cache(cache_file, cache);
    const std::string before = tavik_test::read_file(cache_file);

    upd::cache_store_t store(clock);
    store.set_config(&config);
    log->clear();
    store.reload();
    const auto lines = log->lines();
    ASSERT_FALSE(lines.empty());
    // reload() saves before it loads, so the save's warning comes first.
    EXPECT_EQ(lines.front().rfind("Warning: Cache store: " + quoted(cache_file) + ": ", 0), 0u) << lines.front();
    EXPECT_EQ(tavik_test::read_file(cache_file), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(update_dir), fs::directory_iterator()), 1);
}

TEST_F(CacheStoreTest, reload_moves_to_the_new_update_directory) {
    auto file = make_file("f", "x");
    move_clock_past_change_of(file);
    upd::cache_store_t store(clock);
    store.set_config(&config);
    store.get_sha256(file.string());

    const fs::path other = dir / "other";
    fs::create_directories(other);
    // The store holds a pointer to this object and sees the change at once, but its own path still
    // names the old directory until reload() has saved there.
    config.set_update_dir(other.string());
    log->clear();
    store.reload();
    EXPECT_EQ(read_cache(cache_file).crcs_size(), 1);  // the old directory got its file
    EXPECT_EQ(log->count("Debug: Cache store: no cache"), 1u);
    EXPECT_EQ(store.get_file_id(file.string()).st_ino, 0u);  // records come from the new file only
}

}  // namespace
