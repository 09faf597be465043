/*
 * Runs run_main_loop on the test's own thread over a fresh io_context and checks the three ways it
 * ends: no work left, a stop from another thread, and an exception out of a handler.
 */
#include "utils/event_loop.hpp"

#include <stdexcept>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

namespace {

class MainLoopTest : public ::testing::Test {
protected:
    boost::asio::io_context io_;
};

TEST_F(MainLoopTest, runs_every_handler_and_returns_when_out_of_work) {
    int ran = 0;
    for (int i = 0; i < 3; ++i)
        boost::asio::post(io_, [&] { ++ran; });
    // Due well after the 50 microsecond idle window, so the count of 4 (three posts and this
    // timer) also needs a wake-up from blocking.
    boost::asio::steady_timer timer(io_, std::chrono::milliseconds(5));
    timer.async_wait([&](const boost::system::error_code&) { ++ran; });
    EXPECT_EQ(upd::utils::run_main_loop(io_), 4u);
    EXPECT_EQ(ran, 4);
}

TEST_F(MainLoopTest, returns_when_stopped_from_another_thread) {
    // Without the guard the loop would be out of work and return before the stop arrives.
    auto guard = boost::asio::make_work_guard(io_);
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        io_.stop();
    });
    upd::utils::run_main_loop(io_);
    stopper.join();
    EXPECT_TRUE(io_.stopped());
}

TEST_F(MainLoopTest, a_handlers_exception_leaves_the_loop) {
    boost::asio::post(io_, [] { throw std::runtime_error("stat timer"); });
    bool later_ran = false;
    boost::asio::post(io_, [&] { later_ran = true; });
    EXPECT_THROW(upd::utils::run_main_loop(io_), std::runtime_error);
    EXPECT_FALSE(later_ran);
}

}  // namespace
