/*
 * Spreads numbered jobs over a fixed set of lanes, each with its own io_context and, during a run,
 * its own thread. The threads draw job numbers from a shared batch until none are left or one job
 * has failed. Failures are collected per job and handed back after the join, except an
 * interruption, which is thrown to the caller. Interrupt hooks tie the lanes' loops to the
 * synchronizer for the life of the object.
 */
#include "update/download_lanes.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio/post.hpp>

namespace upd {

namespace {

std::atomic<std::size_t> lane_count{download_lanes_t::parallel_downloads};

// An exception_ptr does not reveal its type, so it is rethrown and caught here to find out.
bool is_interruption(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const utils::synchronizer_t::thread_interrupted_t&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

// What the lanes of one `run` share.
struct download_lanes_t::batch_t {
    batch_t(const job_t& job, std::size_t jobs) : job(job), jobs(jobs), failures(jobs) {}

    const job_t& job;
    const std::size_t jobs;
    std::mutex mutex;
    std::size_t next = 0;  // guarded by mutex
    bool stopped = false;  // guarded by mutex: a job failed
    // Each written by its job's lane, read after the join.
    std::vector<std::exception_ptr> failures;
};

void download_lanes_t::set_parallel_downloads(std::size_t lanes) noexcept {
    // At least one lane is kept, so 0 is stored as 1. Relaxed order is enough because no other
    // data depends on this number.
    lane_count.store(std::max<std::size_t>(lanes, 1), std::memory_order_relaxed);
}

std::size_t download_lanes_t::configured_parallel_downloads() noexcept {
    return lane_count.load(std::memory_order_relaxed);
}

download_lanes_t::download_lanes_t(std::size_t lanes, utils::synchronizer_t& synchronizer)
    : synchronizer_(synchronizer) {
    for (std::size_t i = 0; i < lanes; ++i) {
        loops_.push_back(std::make_unique<boost::asio::io_context>());
        // Ends an exchange of the lane within one read, as the worker's
        // wake-up does for its own loop; a lane between exchanges meets the
        // interrupt at its next check.
        boost::asio::io_context* loop = loops_.back().get();
        utils::synchronizer_t* sync = &synchronizer_;
        hooks_.push_back(synchronizer_.add_interrupt_hook(
            [loop, sync] { boost::asio::post(*loop, [sync] { sync->throw_if_interrupted(); }); }));
    }
}

download_lanes_t::~download_lanes_t() {
    // The hooks hold raw pointers to the loops, so they must go before the members are destroyed.
    for (const auto hook : hooks_)
        synchronizer_.remove_interrupt_hook(hook);
}

std::vector<std::exception_ptr> download_lanes_t::run(std::size_t jobs, const job_t& job) {
    batch_t batch(job, jobs);
    std::vector<std::thread> threads;
    const std::size_t used = std::min(jobs, loops_.size());
    try {
        for (std::size_t lane = 0; lane < used; ++lane)
            threads.emplace_back([this, &batch, lane] { serve(batch, lane); });
    } catch (...) {
        {
            // Threads already started refer to the local batch and must be joined before it goes.
            // Destroying a joinable std::thread would also end the process.
            std::lock_guard<std::mutex> lock(batch.mutex);
            batch.stopped = true;
        }
        for (auto& thread : threads)
            thread.join();
        throw;
    }
    for (auto& thread : threads)
        thread.join();
    for (const auto& failure : batch.failures)
        if (failure && is_interruption(failure))
            throw utils::synchronizer_t::thread_interrupted_t();
    // A member of a local is not moved implicitly; without std::move the vector would be copied.
    return std::move(batch.failures);
}

void download_lanes_t::serve(batch_t& batch, std::size_t lane) {
    for (;;) {
        std::size_t current;
        {
            std::lock_guard<std::mutex> lock(batch.mutex);
            if (batch.stopped || batch.next == batch.jobs)
                return;
            current = batch.next++;
        }
        try {
            // Runs outside the lock, so jobs overlap. After a failure, jobs already begun in other
            // lanes still finish, but no new one starts.
            batch.job(current, lane);
        } catch (...) {
            batch.failures[current] = std::current_exception();
            std::lock_guard<std::mutex> lock(batch.mutex);
            batch.stopped = true;
        }
    }
}

// Gives the lowest job number that failed, not the earliest in time, or the size of the vector if
// none did.
std::size_t download_lanes_t::first_failure(const std::vector<std::exception_ptr>& failures) {
    return static_cast<std::size_t>(
        std::find_if(failures.begin(), failures.end(), [](const std::exception_ptr& f) { return bool(f); }) -
        failures.begin());
}

}  // namespace upd
