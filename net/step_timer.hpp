// The time-out of the HTTP connection's network steps (connect, TLS handshake,
// each write and each read): every step gets the whole window from its own
// start. The timer is set once per step; when it expires during a step that
// began after it was set, it waits on for the rest of that step's window,
// otherwise the step times out: the expiry handler throws EC_NETWORK_TIMEDOUT
// "<operation>: Network operation timed out: <endpoint>", out of the event
// loop's run to whoever runs it. Owned by the HTTP connection; used on the
// worker thread that runs the update run's private event loop.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/core/noncopyable.hpp>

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

    // Starts the step `operation` ("Connect", "IO"; a literal, it is kept) now.
    void arm(const char* operation);
    // Ends the last step: no expiry of it, queued or not, does anything.
    void stop();

private:
    void wait(time_point_t expiry);
    void on_expiry(const boost::system::error_code& ec);
    time_point_t step_deadline() const;

    boost::asio::steady_timer timer_;
    std::function<std::string()> describe_endpoint_;
    std::chrono::nanoseconds window_{0};
    // Every setting of the timer gets a new number, so an expiry that was
    // already queued when the timer was set again or stopped is ignored.
    unsigned arming_ = 0;
    bool waiting_ = false;
    const char* operation_ = "IO";
    time_point_t step_start_{};
    // An expiry left on the loop after this timer is gone finds this expired
    // and touches nothing.
    std::shared_ptr<void> alive_;
};

}  // namespace upd
