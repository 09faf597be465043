#include "update/download_lanes.hpp"

#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <gtest/gtest.h>

namespace {

using upd::download_lanes_t;
using upd::utils::synchronizer_t;

// Jobs that hold until the test lets them go, so the test sees which jobs
// run at once without any timing.
class gate_t {
public:
    // Job side: noted as running, then held until released.
    void enter_and_hold(std::size_t job) {
        std::unique_lock<std::mutex> lock(mutex_);
        running_.insert(job);
        ++started_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_.count(job) != 0; });
        running_.erase(job);
        changed_.notify_all();
    }
    // Job side: noted as started, not held.
    void pass(std::size_t) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++started_;
        changed_.notify_all();
    }
    void release(std::size_t job) {
        std::lock_guard<std::mutex> lock(mutex_);
        released_.insert(job);
        changed_.notify_all();
    }
    // Waits until `started` jobs have started, and returns those held.
    std::set<std::size_t> wait_running(std::size_t started) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return started_ == started; });
        return running_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<std::size_t> running_;
    std::set<std::size_t> released_;
    std::size_t started_ = 0;
};

class DownloadLanesTest : public ::testing::Test {
protected:
    ~DownloadLanesTest() override { download_lanes_t::set_parallel_downloads(download_lanes_t::parallel_downloads); }

    synchronizer_t sync_;
    gate_t gate_;
};

TEST_F(DownloadLanesTest, jobs_start_in_list_order_at_most_one_per_lane) {
    download_lanes_t lanes(3, sync_);
    std::vector<std::exception_ptr> failures;
    std::thread runner(
        [&] { failures = lanes.run(7, [&](std::size_t job, std::size_t) { gate_.enter_and_hold(job); }); });
    // Each freed lane takes the lowest job not yet started, and no fourth
    // job runs while three are held.
    EXPECT_EQ(gate_.wait_running(3), (std::set<std::size_t>{0, 1, 2}));
    gate_.release(1);
    EXPECT_EQ(gate_.wait_running(4), (std::set<std::size_t>{0, 2, 3}));
    gate_.release(0);
    gate_.release(3);
    EXPECT_EQ(gate_.wait_running(6), (std::set<std::size_t>{2, 4, 5}));
    for (std::size_t job = 0; job < 7; ++job)
        gate_.release(job);
    runner.join();
    EXPECT_EQ(failures, std::vector<std::exception_ptr>(7));
    EXPECT_EQ(download_lanes_t::first_failure(failures), 7u);
}

TEST_F(DownloadLanesTest, after_a_failure_no_further_job_starts) {
    download_lanes_t lanes(1, sync_);
    std::vector<std::size_t> ran;
    const auto failures = lanes.run(5, [&](std::size_t job, std::size_t lane) {
        EXPECT_EQ(lane, 0u);
        ran.push_back(job);
        if (job == 2)
            throw std::runtime_error("two");
    });
    EXPECT_EQ(ran, (std::vector<std::size_t>{0, 1, 2}));
    ASSERT_EQ(failures.size(), 5u);
    EXPECT_EQ(download_lanes_t::first_failure(failures), 2u);
}

// Job 2 fails first; jobs 0 and 1, under way, run to their end, and job 1
// fails later in time but earlier in the list: it is the first failure.
TEST_F(DownloadLanesTest, jobs_under_way_finish_and_the_first_failure_is_the_earliest_in_the_list) {
    download_lanes_t lanes(3, sync_);
    std::mutex mutex;
    std::vector<std::size_t> finished;
    std::vector<std::exception_ptr> failures;
    std::thread runner([&] {
        failures = lanes.run(3, [&](std::size_t job, std::size_t) {
            if (job == 2) {
                gate_.pass(job);
                throw std::runtime_error("two");
            }
            gate_.enter_and_hold(job);
            {
                std::lock_guard<std::mutex> lock(mutex);
                finished.push_back(job);
            }
            if (job == 1)
                throw std::logic_error("one");
        });
    });
    EXPECT_EQ(gate_.wait_running(3), (std::set<std::size_t>{0, 1}));
    gate_.release(1);
    gate_.release(0);
    runner.join();
    EXPECT_EQ(std::set<std::size_t>(finished.begin(), finished.end()), (std::set<std::size_t>{0, 1}));
    ASSERT_EQ(failures.size(), 3u);
    EXPECT_FALSE(failures[0]);
    ASSERT_EQ(download_lanes_t::first_failure(failures), 1u);
    EXPECT_THROW(std::rethrow_exception(failures[1]), std::logic_error);
    EXPECT_THROW(std::rethrow_exception(failures[2]), std::runtime_error);
}

// Each job waits on its lane's loop, as a transfer does; an interrupt ends
// every one of them and the run with thread_interrupted_t, also on lanes made
// after it.
TEST_F(DownloadLanesTest, an_interrupt_reaches_every_lanes_loop_and_ends_the_run) {
    for (const bool before : {false, true}) {
        SCOPED_TRACE(before ? "interrupted before the lanes were made" : "interrupted while they wait");
        synchronizer_t sync;
        if (before)
            sync.interrupt();
        download_lanes_t lanes(3, sync);
        std::mutex mutex;
        std::condition_variable changed;
        std::set<std::size_t> started;
        bool interrupted = false;
        std::thread runner([&] {
            try {
                lanes.run(6, [&](std::size_t job, std::size_t lane) {
                    {
                        std::lock_guard<std::mutex> lock(mutex);
                        started.insert(job);
                        changed.notify_all();
                    }
                    auto work = boost::asio::make_work_guard(lanes.io_context(lane));
                    lanes.io_context(lane).run();
                });
            } catch (const synchronizer_t::thread_interrupted_t&) {
                interrupted = true;
            }
        });
        if (!before) {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return started.size() == 3; });
            lock.unlock();
            sync.interrupt();
        }
        runner.join();
        EXPECT_TRUE(interrupted);
        // No job starts once one was interrupted; before the lanes run, some
        // lanes may stop before they take one.
        if (before) {
            ASSERT_FALSE(started.empty());
            EXPECT_LE(*started.rbegin(), 2u);
        } else {
            EXPECT_EQ(started, (std::set<std::size_t>{0, 1, 2}));
        }
    }
}

TEST_F(DownloadLanesTest, the_lane_count_is_process_wide_and_never_below_one) {
    EXPECT_EQ(download_lanes_t::configured_parallel_downloads(), 6u);
    download_lanes_t::set_parallel_downloads(0);
    EXPECT_EQ(download_lanes_t::configured_parallel_downloads(), 1u);
    download_lanes_t::set_parallel_downloads(2);
    EXPECT_EQ(download_lanes_t::configured_parallel_downloads(), 2u);
}

}  // namespace
