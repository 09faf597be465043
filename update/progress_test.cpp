/*
 * Runs the progress reporter from the test thread, as the worker, against a main loop on another
 * thread. The recording delegate and the counting store note what arrives and on which thread, and
 * the tests compare that with the calls made. For cancellation the loop is held by a blocking
 * handler, the synchronizer is interrupted, and the loop is then let go to see what late handlers
 * do. Waiting calls made on a held loop go to a second thread, so that the test body can interrupt
 * them.
 */
#include "update/progress.hpp"

#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "framework/errors.hpp"
#include "schemas/update_appstat.pb.h"
#include "tests/support/main_loop.hpp"

namespace {

using upd::progress_t;
using upd::utils::synchronizer_t;

// Records every report with the thread it arrived on.
class recording_delegate_t : public progress_t::delegate_t {
public:
    void on_prepare_progress(const kx::UpdatePrepareProgress& p) override {
        std::lock_guard<std::mutex> lock(mutex);
        // A copy, because the reporter goes on changing the one message it passes by reference.
        prepare.push_back(p);
        threads.push_back(std::this_thread::get_id());
    }
    void on_check_progress(const kx::UpdateCheckProgress& p) override {
        std::lock_guard<std::mutex> lock(mutex);
        check.push_back(p);
        threads.push_back(std::this_thread::get_id());
    }
    void on_download_progress(const kx::UpdateDownloadProgress& p) override {
        std::lock_guard<std::mutex> lock(mutex);
        download.push_back(p);
        threads.push_back(std::this_thread::get_id());
    }

    std::mutex mutex;
    std::vector<kx::UpdatePrepareProgress> prepare;
    std::vector<kx::UpdateCheckProgress> check;
    std::vector<kx::UpdateDownloadProgress> download;
    // One entry per report of whatever kind, in order of arrival.
    std::vector<std::thread::id> threads;
};

// Counts like the statistics store, and notes any count that arrives off the
// main thread.
class counting_stats_t : public progress_t::stats_t {
public:
    explicit counting_stats_t(const tavik_test::main_loop_t& main) : main_(main) {}
    void add_sent(std::uint32_t n) override {
        // The comparison adds 1 for a call on the wrong thread and 0 otherwise, so the sum must
        // stay zero.
        off_main_thread += std::this_thread::get_id() != main_.thread_id();
        stat.set_bytes_sent(stat.bytes_sent() + n);
    }
    void add_received(std::uint32_t n) override {
        off_main_thread += std::this_thread::get_id() != main_.thread_id();
        stat.set_bytes_received(stat.bytes_received() + n);
    }

    // A protobuf message rather than plain numbers: its has_ calls tell a count that never came
    // from a count of zero.
    kx::UpdateAppStat stat;
    int off_main_thread = 0;

private:
    const tavik_test::main_loop_t& main_;
};

// The main event loop on a second thread with a counting statistics store on
// it; the test body plays the worker thread.
class ProgressTest : public ::testing::Test {
protected:
    // Runs `f` on the main loop and waits for it.
    template <class F>
    auto on_main(F f) -> decltype(f()) {
        // The task cannot be copied, so the handler refers to the local one. That holds because
        // get() below does not return before the task has run. An exception from the function
        // would come out of get() too.
        std::packaged_task<decltype(f())()> task(f);
        auto result = task.get_future();
        boost::asio::post(strand_, [&task] { task(); });
        return result.get();
    }

    kx::UpdateAppStat stat() {
        return on_main([this] { return stats_.stat; });
    }

    // Occupies the main loop until the returned promise is set.
    std::promise<void> block_main_loop() {
        std::promise<void> release;
        // A shared future can be copied into the handler, which goes on waiting on it after this
        // function has returned.
        auto blocked = release.get_future().share();
        std::promise<void> entered;
        auto in = entered.get_future();
        boost::asio::post(strand_, [blocked, &entered] {
            entered.set_value();
            blocked.wait();
        });
        // Returning earlier would leave a gap in which the loop still looks idle. After this,
        // whatever is posted to the strand queues behind the blocked handler.
        in.wait();
        return release;
    }

    // Drains the main loop, so that any handler posted earlier has run.
    void drain() {
        // The strand runs its handlers one after another in the order posted, so once this empty
        // one is done the earlier ones are too.
        on_main([] { return 0; });
    }

    // The order of these members matters: the reporter is built last from the ones above it and
    // destroyed first, while the loop outlives everything that points to it.
    tavik_test::main_loop_t main_;
    progress_t::executor_t& strand_ = main_.strand;
    synchronizer_t sync_;
    counting_stats_t stats_{main_};
    recording_delegate_t delegate_;
    progress_t progress_{strand_, sync_, &stats_, &delegate_};
};

TEST_F(ProgressTest, byte_counts_reach_the_statistics_store_on_the_main_thread) {
    progress_.add_bytes_sent(120);
    progress_.add_bytes_received(4096);
    progress_.add_bytes_received(4096);
    // A count of zero is handed over like any other and changes no sum: 4096 + 4096 + 0 is 8192.
    progress_.add_bytes_received(0);
    EXPECT_EQ(progress_.bytes_sent(), 120u);
    EXPECT_EQ(progress_.bytes_received(), 8192u);
    // The store belongs to the main thread, so the test fetches a copy from there instead of
    // reading it directly.
    const auto s = stat();
    EXPECT_EQ(s.bytes_sent(), 120u);
    EXPECT_EQ(s.bytes_received(), 8192u);
    EXPECT_EQ(on_main([this] { return stats_.off_main_thread; }), 0);
}

// Takes one report of each kind, which makes three thread entries. The check report gets through
// because it is the first.
TEST_F(ProgressTest, reports_arrive_on_the_main_thread) {
    progress_.begin_download(1, 2);
    progress_.begin_check(3);
    progress_.add_skipped_zone("KXS", nullptr);
    ASSERT_EQ(delegate_.threads.size(), 3u);
    for (const auto& id : delegate_.threads)
        EXPECT_EQ(id, main_.thread_id());
}

// No test clock is set here. The last report's time starts at the clock's zero point, which a
// running machine has normally left far behind, so the first report is not throttled.
TEST_F(ProgressTest, first_check_report_goes_out_with_the_real_clock) {
    progress_.begin_check(1000);
    ASSERT_EQ(delegate_.check.size(), 1u);
    EXPECT_EQ(delegate_.check[0].bytes_to_check(), 1000u);
    EXPECT_EQ(delegate_.check[0].bytes_checked(), 0u);
}

TEST_F(ProgressTest, check_reports_closer_than_throttle_are_dropped) {
    using namespace std::chrono;
    // Any start well past the clock's zero point would do; at zero itself the first report would
    // be dropped.
    auto now = steady_clock::time_point(seconds(1000));
    // The clock reads the variable by reference, so adding to it below moves the reporter's time.
    progress_.set_clock_for_testing([&] { return now; });

    progress_.begin_check(500);                      // first: out
    now += milliseconds(100);
    progress_.set_bytes_checked(100);                // dropped
    now += milliseconds(199);
    progress_.set_bytes_checked(150);                // 0.299 s after the last: dropped
    now += milliseconds(1);
    // The sum since the first report is 100 + 199 + 1 ms, and the comparison drops only what is
    // strictly below 300.
    progress_.set_bytes_checked(200);                // 0.3 s: out
    now += milliseconds(250);
    progress_.set_bytes_checked(500);                // final report within 0.3 s: dropped

    ASSERT_EQ(delegate_.check.size(), 2u);
    // The dropped counts 100 and 150 are not sent later; the report that goes out carries the
    // latest number, 200.
    EXPECT_EQ(delegate_.check[0].bytes_checked(), 0u);
    EXPECT_EQ(delegate_.check[1].bytes_checked(), 200u);
    // The total was set once by begin_check and stays in the message for the later reports.
    EXPECT_EQ(delegate_.check[1].bytes_to_check(), 500u);

    // Download reports are never throttled, and the next check stage's report
    // after 0.3 s carries the current counts.
    progress_.begin_download(0, 0);
    progress_.begin_download(0, 0);
    EXPECT_EQ(delegate_.download.size(), 2u);
    // Now 550 ms after the last check report that went out, since the dropped one did not restart
    // the interval.
    now += milliseconds(300);
    progress_.set_bytes_checked(500);
    ASSERT_EQ(delegate_.check.size(), 3u);
    EXPECT_EQ(delegate_.check[2].bytes_checked(), 500u);
}

TEST_F(ProgressTest, download_reports_follow_the_files) {
    progress_.begin_download(0, 0);
    progress_.begin_download(2, 300);
    progress_.set_current_file("bases/a.bin");
    progress_.file_done(100);
    progress_.set_current_file("bases/b.bin");
    progress_.file_done(200);

    // A reference to the live vector, so the reports made further down appear in it as well. Six
    // calls give indexes 0 to 5: two stage starts, then a name and a finish for each of the two
    // files.
    const auto& d = delegate_.download;
    ASSERT_EQ(d.size(), 6u);
    // Even an empty stage has to send a message with its required fields set, hence explicit
    // zeros.
    EXPECT_TRUE(d[0].IsInitialized());
    EXPECT_EQ(d[0].files_to_process() + d[0].files_processed() + d[0].bytes_to_process() + d[0].bytes_processed(), 0u);
    EXPECT_FALSE(d[0].has_current_file());
    EXPECT_EQ(d[2].current_file(), "bases/a.bin");
    // Naming a file does not count it; the counts move when it is finished.
    EXPECT_EQ(d[2].files_processed(), 0u);
    EXPECT_EQ(d[3].files_processed(), 1u);
    EXPECT_EQ(d[3].bytes_processed(), 100u);
    // Between two files no name is shown, so the finish report already has it cleared.
    EXPECT_FALSE(d[3].has_current_file());
    EXPECT_EQ(d[5].files_processed(), 2u);
    EXPECT_EQ(d[5].bytes_processed(), 300u);
    EXPECT_EQ(d[5].files_to_process(), 2u);
    EXPECT_EQ(d[5].bytes_to_process(), 300u);

    // A new stage starts from zero and clears the current file.
    progress_.set_current_file("x");
    // The name "x" is still set and two files are counted at this point, so both must be reset by
    // the new stage.
    progress_.begin_download(1, 5);
    EXPECT_FALSE(d.back().has_current_file());
    EXPECT_EQ(d.back().files_processed(), 0u);
}

// Each report carries the whole list so far and not just the new zone: the first has one entry,
// the second two.
TEST_F(ProgressTest, skipped_zones_accumulate_in_order_with_their_reasons) {
    progress_.add_skipped_zone(
        "BASE", std::make_exception_ptr(cf_proto_exception_t(kx::EC_NO_SUCH_ENTRY, "No offline files")));
    progress_.add_skipped_zone("KXS", std::make_exception_ptr(std::runtime_error("broken")));

    ASSERT_EQ(delegate_.prepare.size(), 2u);
    EXPECT_EQ(delegate_.prepare[0].skipped_zones_size(), 1);
    const auto& second = delegate_.prepare[1];
    ASSERT_EQ(second.skipped_zones_size(), 2);
    EXPECT_EQ(second.skipped_zones(0).zone_name(), "BASE");
    EXPECT_EQ(second.skipped_zones(0).reason().code(), kx::EC_NO_SUCH_ENTRY);
    EXPECT_EQ(second.skipped_zones(0).reason().what(), "No offline files");
    EXPECT_EQ(second.skipped_zones(1).zone_name(), "KXS");
    // An exception without a code of its own gets the general one, and its text is kept.
    EXPECT_EQ(second.skipped_zones(1).reason().code(), kx::EC_UNEXPECTED_ERROR);
    EXPECT_EQ(second.skipped_zones(1).reason().what(), "broken");
    EXPECT_TRUE(second.IsInitialized());
}

TEST_F(ProgressTest, cancel_while_waiting_throws_and_the_late_handler_sends_nothing) {
    auto release = block_main_loop();
    // The call has to run on another thread, because it blocks until the loop answers or the run
    // is cancelled.
    auto worker = std::async(std::launch::async, [this] { progress_.begin_download(3, 30); });
    // A timeout is the wanted result: the worker is still waiting behind the blocked handler.
    EXPECT_EQ(worker.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    sync_.interrupt();
    // get() rethrows on this thread what ended the worker's call.
    EXPECT_THROW(worker.get(), synchronizer_t::thread_interrupted_t);

    release.set_value();
    // The abandoned handler is still queued. It gets its turn here, before the check that it
    // stayed silent.
    drain();
    EXPECT_TRUE(delegate_.download.empty());
}

TEST_F(ProgressTest, cancel_during_a_byte_count_stops_the_transfer_and_counts_nothing) {
    auto release = block_main_loop();
    auto worker = std::async(std::launch::async, [this] { progress_.add_bytes_received(4096); });
    EXPECT_EQ(worker.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    sync_.interrupt();
    EXPECT_THROW(worker.get(), synchronizer_t::thread_interrupted_t);

    release.set_value();
    drain();
    // Presence is tested, not the value: the store must not have been called at all.
    EXPECT_FALSE(stat().has_bytes_received());
}

TEST_F(ProgressTest, every_hand_off_throws_once_the_run_is_cancelled) {
    // The handler is posted before the worker looks at the flag, so an idle
    // main loop could still run it first (the report may then go out). With
    // the loop held, every handler runs only after the worker gave up.
    auto release = block_main_loop();
    // Set before the first call, and it stays set: each of the five calls below finds the run
    // cancelled, with no new interrupt between them.
    sync_.interrupt();
    EXPECT_THROW(progress_.add_bytes_sent(1), synchronizer_t::thread_interrupted_t);
    EXPECT_THROW(progress_.add_bytes_received(1), synchronizer_t::thread_interrupted_t);
    // Being the first check report, it passes the throttle and so reaches the hand-off that
    // throws.
    EXPECT_THROW(progress_.begin_check(1), synchronizer_t::thread_interrupted_t);
    EXPECT_THROW(progress_.set_current_file("a"), synchronizer_t::thread_interrupted_t);
    EXPECT_THROW(progress_.add_skipped_zone("BASE", nullptr), synchronizer_t::thread_interrupted_t);
    release.set_value();
    drain();
    // One look after the drain covers the handlers of all five calls.
    EXPECT_TRUE(delegate_.download.empty());
    EXPECT_TRUE(delegate_.check.empty());
    EXPECT_TRUE(delegate_.prepare.empty());
    EXPECT_FALSE(stat().has_bytes_sent());
}

TEST_F(ProgressTest, cancelled_check_report_is_still_a_throttled_one) {
    // A check report dropped by the throttle makes no hand-off, so it is no
    // cancellation point.
    using namespace std::chrono;
    auto now = steady_clock::time_point(seconds(1000));
    progress_.set_clock_for_testing([&] { return now; });
    // Goes out and starts the interval that the next call falls into.
    progress_.begin_check(10);
    sync_.interrupt();
    now += milliseconds(10);
    // Only 10 ms have passed, so the call returns before it would notice the cancellation.
    EXPECT_NO_THROW(progress_.set_bytes_checked(5));
    now += milliseconds(300);
    // At 310 ms the throttle lets the report through, and the hand-off throws.
    EXPECT_THROW(progress_.set_bytes_checked(6), synchronizer_t::thread_interrupted_t);
}

// With neither receiver the hand-offs still go to the loop and back, so a run without listeners
// can be cancelled in the same way.
TEST(ProgressNoReceiverTest, hands_off_without_delegate_or_statistics) {
    boost::asio::io_context io;
    // Keeps run() from returning while nothing is queued; otherwise the loop could end before the
    // first hand-off and the worker would wait for nobody.
    auto guard = boost::asio::make_work_guard(io);
    std::thread loop([&] { io.run(); });
    synchronizer_t sync;
    progress_t progress(boost::asio::make_strand(io), sync, nullptr, nullptr);
    EXPECT_NO_THROW(progress.add_bytes_sent(5));
    EXPECT_NO_THROW(progress.begin_download(1, 1));
    sync.interrupt();
    EXPECT_THROW(progress.add_bytes_received(5), synchronizer_t::thread_interrupted_t);
    // Without the guard, run() returns once the queue is empty. Joining before this would block
    // forever.
    guard.reset();
    loop.join();
}

}  // namespace
