// Lets an update run's worker thread (and its download lanes) hand work to the
// main thread and wait for it, and lets the main thread interrupt that wait.
// Built and owned by the worker for one run; `interrupt` is called on the main
// thread and also reaches the event loops that registered a hook.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/post.hpp>

namespace upd {
namespace utils {

class synchronizer_t {
public:
    // Thrown by a waiting worker once the run is interrupted. Deliberately not
    // a std::runtime_error: the worker's error handling catches those, and a
    // cancellation must travel up to the thread body untouched.
    class thread_interrupted_t : public std::exception {
    public:
        const char* what() const noexcept override;
    };

    synchronizer_t();
    synchronizer_t(const synchronizer_t&) = delete;
    synchronizer_t& operator=(const synchronizer_t&) = delete;

    // Main thread: sets the interrupted flag (never cleared), wakes every
    // waiter and runs every interrupt hook.
    void interrupt();

    // Any thread: `hook` runs on the interrupting thread when `interrupt` is
    // called, or here at once when it already was. A download lane's hook
    // posts the cancel into the lane's own event loop, which the worker's
    // wake-up does not reach. A hook must be quick and must not add or
    // remove hooks.
    using hook_id_t = std::uint64_t;
    hook_id_t add_interrupt_hook(std::function<void()> hook);
    // Once this returns the hook is not running and never runs again.
    void remove_interrupt_hook(hook_id_t id);

    // Any thread: throws thread_interrupted_t once `interrupt` has been called.
    void throw_if_interrupted();

    bool interrupted() const noexcept { return interrupted_flag_.load(std::memory_order_acquire); }

    // Worker thread: sleeps for `pause`, throwing thread_interrupted_t at once
    // when the run is interrupted before or during it.
    void sleep_for(std::chrono::nanoseconds pause);

    // How long a hand-off spins before it sleeps (default 20 µs). A polling
    // main loop answers within a few microseconds. Process-wide; benchmarks
    // set 0 to measure the plain wait.
    static void set_spin_window(std::chrono::nanoseconds window) noexcept;

    // Any thread: true while some hand-off has been posted and has not yet
    // started to run. Lets a polling main loop look at its queue only when
    // there is something in it.
    static bool handoff_pending() noexcept { return posted_.load(std::memory_order_acquire) != 0; }

    // Worker thread: posts `work` through `executor` (the main thread's strand)
    // and waits until it has run there. Throws thread_interrupted_t when the run
    // is interrupted while waiting, or after the work ran but before the worker
    // noticed; a handler that runs after the worker gave up does nothing.
    template <class Executor, class Work>
    void run_and_wait(const Executor& executor, Work&& work);

private:
    // Spins briefly before sleeping: a hand-off normally completes within a few
    // microseconds, and a condition-variable sleep costs tens of them. True
    // when the work is done or the run interrupted.
    bool spin_until_done(const std::atomic<bool>& done) const noexcept;

    // Shared so that a handler posted to the main thread can still lock it
    // after the waiting worker is gone.
    std::shared_ptr<std::mutex> mutex_;
    std::shared_ptr<std::condition_variable> cond_;
    bool interrupted_ = false;                 // guarded by *mutex_
    std::atomic<bool> interrupted_flag_{false};  // mirror of interrupted_ for spinning
    // Separate from *mutex_: a hook posts into an event loop, which must not
    // happen under the lock the hand-offs wait on.
    std::mutex hooks_mutex_;
    std::map<hook_id_t, std::function<void()>> hooks_;  // guarded by hooks_mutex_
    hook_id_t next_hook_ = 0;  // guarded by hooks_mutex_
    // Hand-offs of every synchronizer, posted and not yet started.
    static std::atomic<unsigned> posted_;
};

template <class Executor, class Work>
void synchronizer_t::run_and_wait(const Executor& executor, Work&& work) {
    struct state_t {
        std::atomic<bool> done{false};
        bool abandoned = false;  // guarded by the mutex
    };
    auto state = std::make_shared<state_t>();
    auto mutex = mutex_;
    auto cond = cond_;

    posted_.fetch_add(1, std::memory_order_release);
    boost::asio::post(executor, [state, mutex, cond, work = std::forward<Work>(work)]() mutable {
        posted_.fetch_sub(1, std::memory_order_relaxed);
        {
            std::lock_guard<std::mutex> lock(*mutex);
            if (state->abandoned)
                return;
            try {
                work();
            } catch (...) {
                state->done.store(true, std::memory_order_release);
                cond->notify_all();
                throw;
            }
            state->done.store(true, std::memory_order_release);
        }
        cond->notify_all();
    });

    // Done while spinning and not interrupted: nothing to hand back under the lock.
    if (spin_until_done(state->done) && !interrupted_flag_.load(std::memory_order_acquire))
        return;

    std::unique_lock<std::mutex> lock(*mutex);
    while (!state->done.load(std::memory_order_acquire) && !interrupted_)
        cond->wait(lock);
    if (interrupted_) {
        state->abandoned = true;
        throw thread_interrupted_t();
    }
}

}  // namespace utils
}  // namespace upd
