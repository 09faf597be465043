#include "update/file_checker.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "schemas/upd_cache.pb.h"
#include "schemas/update_config.pb.h"
#include "update/cache_store.hpp"
#include "update/progress.hpp"
#include "tests/support/capture_log.hpp"
#include "tests/support/temp_dir.hpp"
#include "utils/synchronizer.hpp"

namespace fs = boost::filesystem;

namespace {

// Braced values give the total first: {4500, 1000} is printed as 1000/4500 when a comparison
// fails.
struct check_report_t {
    std::uint32_t to_check;
    std::uint32_t checked;
    bool operator==(const check_report_t& o) const { return to_check == o.to_check && checked == o.checked; }
};

std::ostream& operator<<(std::ostream& os, const check_report_t& r) {
    return os << r.checked << "/" << r.to_check;
}

// Reports are added on the io thread and taken on the test's thread, hence the mutex. Taking also
// clears, so each expectation covers only the reports since the last one.
class recording_delegate_t : public upd::progress_t::delegate_t {
public:
    void on_prepare_progress(const kx::UpdatePrepareProgress&) override {}
    void on_check_progress(const kx::UpdateCheckProgress& p) override {
        std::lock_guard<std::mutex> lock(mutex);
        reports.push_back({p.bytes_to_check(), p.bytes_checked()});
    }
    void on_download_progress(const kx::UpdateDownloadProgress&) override {}

    std::vector<check_report_t> take() {
        std::lock_guard<std::mutex> lock(mutex);
        auto out = reports;
        reports.clear();
        return out;
    }

private:
    std::mutex mutex;
    std::vector<check_report_t> reports;
};

// Calls `hook` with each record after keeping it; runs on the logging thread.
class hooked_log_t : public tavik_test::capture_log_t {
public:
    // Hooks capture test locals by reference, so a test clears its hook before those locals go
    // away.
    std::function<void(const std::string&)> hook;
    void log(level_t level, const std::string& text) override {
        capture_log_t::log(level, text);
        if (hook)
            hook(text);
    }
};

class FileCheckerTest : public ::testing::Test {
protected:
    FileCheckerTest()
        : strand(boost::asio::make_strand(io.get_executor())),
          work(boost::asio::make_work_guard(io)),
          progress(strand, synchronizer, nullptr, &delegate) {
        // Every report goes out: each reading of the clock is a second later.
        progress.set_clock_for_testing([this] { return now += std::chrono::seconds(1); });
        // The hash lines the tests count are debug records, so the threshold has to let them
        // through.
        log_threshold = cf_log_t::debug;
        log = std::make_shared<hooked_log_t>();
        install_log(log);
        // Started last, when everything its handlers use has been built.
        main_thread = std::thread([this] { io.run(); });
    }

    ~FileCheckerTest() override {
        // The thread must be joined before the members it uses are destroyed; destroying a
        // joinable std::thread would also end the process.
        work.reset();
        io.stop();
        main_thread.join();
    }

    std::string path(const std::string& name) { return (dir / name).string(); }
    std::string hash_line(const std::string& p) {
        return "Debug: Cache store: calculating hash of \"" + p + "\"";
    }

    // Puts the cache's clock past the second of the file's change, so that the
    // cache may keep a record of it.
    void move_clock_past_change_of(const fs::path& p) {
        struct stat st;
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        cache_now = std::max(cache_now, st.st_ctime + 1);
    }

    boost::asio::io_context io;
    upd::progress_t::executor_t strand;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    upd::utils::synchronizer_t synchronizer;
    recording_delegate_t delegate;
    upd::progress_t progress;
    upd::progress_t::clock_t::time_point now{};
    std::shared_ptr<hooked_log_t> log;
    std::thread main_thread;
    tavik_test::temp_dir_t dir;
    std::time_t cache_now = std::time(nullptr);
    upd::cache_store_t cache{[this] { return cache_now; }};
};

TEST_F(FileCheckerTest, hashes_only_changed_files_with_progress) {
    dir.write("a", std::string(1000, 'a'));
    dir.write("b", std::string(3000, 'b'));
    dir.write("c", std::string(500, 'c'));
    move_clock_past_change_of(dir / "c");

    upd::file_checker_t checker(&cache, &synchronizer);
    checker.paths() = {path("a"), path("b"), path("c"), path("missing")};
    checker.check(progress);
    EXPECT_EQ(delegate.take(), (std::vector<check_report_t>{{4500, 0}, {4500, 0}, {4500, 1000}, {4500, 4000},
                                                           {4500, 4500}}));
    for (const char* name : {"a", "b", "c"})
        EXPECT_EQ(log->count(hash_line(path(name))), 1u) << name;

    // Nothing changed: nothing is read, the stage reports an empty total.
    log->clear();
    checker.check(progress);
    EXPECT_EQ(delegate.take(), (std::vector<check_report_t>{{0, 0}, {0, 0}}));
    for (const auto& line : log->lines())
        EXPECT_EQ(line.find("calculating hash"), std::string::npos) << line;

    // One file replaced, as an install replaces it (a new inode: the clock is
    // ours, so the change may fall in the second already recorded): only it is
    // read again, and its digest is the new one.
    const std::string before = checker.sha256(path("b"));
    dir.write("b.new", std::string(2000, 'B'));
    fs::rename(dir / "b.new", dir / "b");
    move_clock_past_change_of(dir / "b");
    log->clear();
    checker.check(progress);
    EXPECT_EQ(delegate.take(), (std::vector<check_report_t>{{2000, 0}, {2000, 0}, {2000, 2000}}));
    EXPECT_EQ(log->count(hash_line(path("b"))), 1u);
    EXPECT_EQ(log->lines().size(), 1u);
    EXPECT_NE(checker.sha256(path("b")), before);
    EXPECT_EQ(checker.md5(path("b")).size(), 16u);
    EXPECT_EQ(log->lines().size(), 1u);  // both answered from memory
}

TEST_F(FileCheckerTest, cancelled_run_stops_between_two_files) {
    dir.write("first", std::string(100, '1'));
    dir.write("second", std::string(100, '2'));
    const std::string first = path("first");
    // The run is cancelled while the first file is being hashed.
    log->hook = [&](const std::string& text) {
        // `check` looks for cancellation only before a file, so "first" is still finished and the
        // exception comes at the start of the next round.
        if (text.find("calculating hash of \"" + first + "\"") != std::string::npos)
            synchronizer.interrupt();
    };

    upd::file_checker_t checker(&cache, &synchronizer);
    // The set is walked in sorted order, so "first" comes before "second".
    checker.paths() = {first, path("second")};
    EXPECT_THROW(checker.check(progress), upd::utils::synchronizer_t::thread_interrupted_t);
    log->hook = nullptr;
    EXPECT_EQ(log->count(hash_line(first)), 1u);
    EXPECT_EQ(log->count(hash_line(path("second"))), 0u);
}

// The main thread reloads the cache (a new configuration) while the worker
// hashes: the reload waits for that file, and the worker's next progress
// hand-off, queued behind the reload, still goes through.
TEST_F(FileCheckerTest, reload_on_the_main_thread_waits_for_the_file_being_hashed) {
    kx::UpdateConfig config;
    const fs::path update_dir = dir / "upd";
    fs::create_directories(update_dir);
    config.set_update_dir(update_dir.string());
    cache.set_config(&config);

    dir.write("first", std::string(100000, '1'));
    dir.write("second", "2");
    move_clock_past_change_of(dir / "second");
    const std::string first = path("first");
    std::promise<void> reloaded;
    auto reload_done = reloaded.get_future();
    log->hook = [&](const std::string& text) {
        if (text.find("calculating hash of \"" + first + "\"") == std::string::npos)
            return;
        boost::asio::post(strand, [&] {
            cache.reload();
            reloaded.set_value();
        });
        // Still inside the hashing of `first`: give the reload time to block.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    };

    upd::file_checker_t checker(&cache, &synchronizer);
    checker.paths() = {first, path("second")};
    checker.check(progress);
    log->hook = nullptr;
    ASSERT_EQ(reload_done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(delegate.take().back(), (check_report_t{100001, 100001}));

    // What the reload saved already holds the file hashed when it began.
    upd::Cache saved;
    ASSERT_TRUE(saved.ParseFromString(tavik_test::read_file(update_dir / "tavik-update.cache")));
    bool has_first = false;
    for (const auto& crc : saved.crcs())
        has_first |= crc.path() == first;
    EXPECT_TRUE(has_first);
}

// A directory stands where a listed file should be: reading it fails.
TEST_F(FileCheckerTest, a_file_that_cannot_be_read_counts_as_changed_after_the_error_line) {
    // A directory can be opened for reading but not read, which fails even for root, whom
    // permission bits would not stop.
    fs::create_directories(dir / "unreadable");
    dir.write("fine", "ok");
    upd::file_checker_t checker(&cache, &synchronizer);
    checker.add_path(path("unreadable"));
    checker.add_path(path("fine"));
    ASSERT_NO_THROW(checker.check(progress));
    EXPECT_EQ(log->count("Error: Cache store: cannot calculate hash of \"" + path("unreadable") +
                         "\": read: Is a directory [system:21]"),
              1u);
    // Both calls are answered from the checker's set of unreadable paths, which is why the Error
    // count below is still one.
    EXPECT_EQ(checker.sha256(path("unreadable")), "");
    EXPECT_EQ(checker.md5(path("unreadable")), "");
    EXPECT_EQ(checker.sha256(path("fine")).size(), 32u);
    // Not read again in the same run: one Error line only.
    EXPECT_EQ(log->count("Error: Cache store: cannot calculate hash of \"" + path("unreadable") +
                         "\": read: Is a directory [system:21]"),
              1u);
}

TEST_F(FileCheckerTest, stat_failure_other_than_missing_ends_the_stage) {
    dir.write("plain", "x");
    upd::file_checker_t checker(&cache, &synchronizer);
    // "plain" is a regular file, so a path below it gives ENOTDIR and not the ENOENT that `check`
    // skips.
    checker.paths() = {path("plain") + "/below"};  // ENOTDIR
    try {
        checker.check(progress);
        ADD_FAILURE() << "no failure";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), boost::system::errc::not_a_directory);
        EXPECT_EQ(e.path1().string(), path("plain") + "/below");
        // rfind with position 0 matches only at the start, so this asks whether the message begins
        // with "stat".
        EXPECT_EQ(std::string(e.what()).rfind("stat", 0), 0u) << e.what();
    }
    // The failure comes in the stat pass, before the stage is opened, so no report was sent.
    EXPECT_TRUE(delegate.take().empty());
}

}  // namespace
