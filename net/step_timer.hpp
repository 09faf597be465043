// The time-out of the HTTP connection's network steps (connect, TLS handshake,
// each write and each read): every step gets the whole window from its own
// start. The timer is set once per step; when it expires during a step that
// began after it was set, it waits on for the rest of that step's window,
// otherwise the step times out: the expiry handler throws EC_NETWORK_TIMEDOUT
// "<operation>: Network operation timed out: <endpoint>", out of the event
// loop's run to whoever runs it. The same timer enforces the rate floor of the
// whole attempt and ends a trickle with the same error. Owned by the HTTP
// connection; used on the worker thread that runs the update run's private
// event loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/core/noncopyable.hpp>

#include "net/rate_floor.hpp"

namespace upd {

class step_timer_t : private boost::noncopyable {
public:
    using time_point_t = std::chrono::steady_clock::time_point;

    // `describe_endpoint` names the peer in the time-out's text; it is called
    // at the expiry.
    step_timer_t(boost::asio::io_context& io_context, std::function<std::string()> describe_endpoint);

    // The window of every step armed from now on; a deadline beyond the
    // clock's range becomes its last time point.
    void set_window(const std::chrono::nanoseconds& window);

    // The rate floor of every attempt started from now on.
    void set_rate_floor(const std::chrono::nanoseconds& window, std::uint32_t bytes_per_second);

    // A new attempt begins now: the rate floor's window starts here, before its
    // first step (the connect).
    void start_attempt();
    // Starts the step `operation` ("Connect", "IO"; a literal, it is kept) now.
    void arm(const char* operation);
    // A read of the attempt brought `n` bytes; throws the time-out when the
    // rate floor had already been crossed before they came.
    void count_received(std::size_t n);
    // Ends the last step: no expiry of it, queued or not, does anything.
    void stop();

    // True when the attempt under way, or the last one, was ended by the rate
    // floor (not by a silent step).
    bool fell_below_rate_floor() const { return below_rate_floor_; }

private:
    void wait(time_point_t expiry);
    void on_expiry(const boost::system::error_code& ec);
    time_point_t step_deadline() const;
    // The earlier of the step's deadline and the rate floor's.
    time_point_t next_expiry() const;
    [[noreturn]] void time_out();
    [[noreturn]] void below_rate_floor();

    boost::asio::steady_timer timer_;
    std::function<std::string()> describe_endpoint_;
    std::chrono::nanoseconds window_{0};
    // Every setting of the timer gets a new number, so an expiry that was
    // already queued when the timer was set again or stopped is ignored.
    unsigned arming_ = 0;
    bool waiting_ = false;
    const char* operation_ = "IO";
    time_point_t step_start_{};
    rate_floor_t rate_floor_;
    bool below_rate_floor_ = false;
    // An expiry left on the loop after this timer is gone finds this expired
    // and touches nothing.
    std::shared_ptr<void> alive_;
};

}  // namespace upd
