/*
 * Checks hand-offs from a waiting thread to an event loop, the interrupt that ends such waits, and
 * callbacks that a cancel switches off. In the fixture tests the test body or a std::async thread
 * plays the worker, while the loop's thread runs the posted work. Each fixture test has its own
 * synchronizer, because an interrupt is never undone; the spin window, by contrast, is shared by
 * the whole process.
 */
#include "utils/synchronizer.hpp"
#include "utils/callback_wrapper.hpp"

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "tests/support/main_loop.hpp"

namespace {

using upd::utils::callback_wrapper_t;
using upd::utils::synchronizer_t;

// A main event loop on a second thread, the way the service runs one.
class SynchronizerTest : public ::testing::Test {
protected:
    tavik_test::main_loop_t main_;
    // Bound to a member of main_, so main_ has to be declared first.
    tavik_test::main_loop_t::strand_t& strand_ = main_.strand;
    synchronizer_t sync_;
};

TEST_F(SynchronizerTest, run_and_wait_returns_after_the_work_ran_on_the_loop) {
    // Both ways of waiting: straight to the condition variable, and spinning first.
    for (auto window : {std::chrono::microseconds(0), std::chrono::microseconds(20)}) {
        // With 0 spin_until_done gives up at once and each wait takes the lock; the last value, 20
        // µs, equals the default, so later tests run with the usual window.
        synchronizer_t::set_spin_window(window);
        for (int i = 0; i < 100; ++i) {
            std::thread::id ran_on;
            sync_.run_and_wait(strand_, [&] { ran_on = std::this_thread::get_id(); });
            ASSERT_EQ(ran_on, main_.thread_id());
        }
    }
}

TEST_F(SynchronizerTest, interrupt_while_waiting_throws_and_the_late_handler_does_nothing) {
    std::promise<void> release;
    // Shared because the handler captures the future by copy, which a plain std::future does not
    // allow.
    auto blocked = release.get_future().share();
    // Keep the loop busy so that the hand-off cannot complete.
    boost::asio::post(strand_, [blocked] { blocked.wait(); });

    bool work_ran = false;
    auto worker = std::async(std::launch::async, [&] {
        sync_.run_and_wait(strand_, [&] { work_ran = true; });
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sync_.interrupt();
    // get() returns only after the worker has set `abandoned` under the mutex. Releasing the loop
    // before that could let the handler still run the work.
    EXPECT_THROW(worker.get(), synchronizer_t::thread_interrupted_t);

    release.set_value();
    std::promise<void> drained;
    // Queued behind the hand-off on the same strand, so once it runs the abandoned handler has
    // already had its turn.
    boost::asio::post(strand_, [&] { drained.set_value(); });
    drained.get_future().wait();
    EXPECT_FALSE(work_ran);
}

TEST_F(SynchronizerTest, a_hand_off_after_interrupt_throws_even_when_the_work_completes) {
    sync_.interrupt();
    EXPECT_THROW(sync_.run_and_wait(strand_, [] {}), synchronizer_t::thread_interrupted_t);
}

TEST_F(SynchronizerTest, throw_if_interrupted_only_after_interrupt) {
    EXPECT_NO_THROW(sync_.throw_if_interrupted());
    sync_.interrupt();
    for (int i = 0; i < 2; ++i)
        EXPECT_THROW(sync_.throw_if_interrupted(), synchronizer_t::thread_interrupted_t);
    try {
        sync_.throw_if_interrupted();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Thread interrupted");
    }
    static_assert(!std::is_base_of<std::runtime_error, synchronizer_t::thread_interrupted_t>::value,
                  "a cancellation must not look like an ordinary failure");
}

TEST_F(SynchronizerTest, sleep_for_returns_after_its_pause_and_an_interrupt_ends_it_at_once) {
    EXPECT_NO_THROW(sync_.sleep_for(std::chrono::milliseconds(1)));
    // A pause far beyond the test's time limit: only the interrupt can end it.
    auto sleeper = std::async(std::launch::async, [&] { sync_.sleep_for(std::chrono::hours(1)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sync_.interrupt();
    // Ready within 30 s of an hour's pause means that the interrupt woke the sleeper, not the
    // timeout.
    ASSERT_EQ(std::future_status::ready, sleeper.wait_for(std::chrono::seconds(30)));
    EXPECT_THROW(sleeper.get(), synchronizer_t::thread_interrupted_t);
    // Once interrupted, a pause does not begin.
    EXPECT_THROW(sync_.sleep_for(std::chrono::hours(1)), synchronizer_t::thread_interrupted_t);
}

TEST_F(SynchronizerTest, interrupt_runs_every_hook_a_later_hook_runs_at_once_and_a_removed_one_never) {
    int first = 0, removed = 0, later = 0;
    // Hooks run on the thread that calls interrupt, here the test's own, so plain int counters are
    // enough.
    sync_.add_interrupt_hook([&] { ++first; });
    const auto gone = sync_.add_interrupt_hook([&] { ++removed; });
    sync_.remove_interrupt_hook(gone);
    EXPECT_EQ(first, 0);
    sync_.interrupt();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(removed, 0);
    sync_.add_interrupt_hook([&] { ++later; });
    EXPECT_EQ(later, 1);
}

TEST(CallbackWrapperTest, cancel_stops_one_generation_of_callbacks) {
    callback_wrapper_t wrapper;
    int calls = 0;
    std::function<void(int)> add = [&](int n) { calls += n; };

    auto first = wrapper.wrap_cb(add);
    first(1);
    EXPECT_EQ(calls, 1);

    wrapper.cancel();
    first(10);
    EXPECT_EQ(calls, 1);

    auto second = wrapper.wrap_cb(add);
    second(100);
    // The second wrap does not revive the first: 1 + 100 = 101, with 10 and 1000 both dropped.
    first(1000);
    EXPECT_EQ(calls, 101);
}

TEST(CallbackWrapperTest, an_empty_callback_throws_when_called) {
    callback_wrapper_t wrapper;
    // Wrapping an empty function must succeed; only the call below throws.
    auto wrapped = wrapper.wrap_cb(std::function<void()>());
    EXPECT_THROW(wrapped(), std::bad_function_call);
}

}  // namespace
