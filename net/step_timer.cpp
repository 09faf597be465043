#include "net/step_timer.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "framework/errors.hpp"
#include "framework/log.hpp"

namespace upd {

step_timer_t::step_timer_t(boost::asio::io_context& io_context, std::function<std::string()> describe_endpoint)
    : timer_(io_context), describe_endpoint_(std::move(describe_endpoint)), alive_(std::make_shared<int>(0)) {}

void step_timer_t::set_window(const std::chrono::nanoseconds& window) {
    window_ = window;
}

void step_timer_t::set_rate_floor(const std::chrono::nanoseconds& window, std::uint32_t bytes_per_second) {
    rate_floor_.set(window, bytes_per_second);
}

void step_timer_t::start_attempt() {
    stop();
    below_rate_floor_ = false;
    rate_floor_.start(std::chrono::steady_clock::now());
}

void step_timer_t::arm(const char* operation) {
    operation_ = operation;
    step_start_ = std::chrono::steady_clock::now();
    // A wait already set covers this step too: its expiry finds the step
    // under way younger than itself, or the floor moved on, and waits on.
    if (!waiting_)
        wait(next_expiry());
}

void step_timer_t::count_received(std::size_t n) {
    const auto now = std::chrono::steady_clock::now();
    // A late timer must not let bytes that came after the floor was crossed
    // lift the window that already fell short (bytes at the deadline itself
    // still belong to its window).
    if (now > rate_floor_.deadline())
        below_rate_floor();
    rate_floor_.add(now, n);
}

void step_timer_t::stop() {
    ++arming_;
    waiting_ = false;
    timer_.cancel();
}

step_timer_t::time_point_t step_timer_t::step_deadline() const {
    const auto limit = time_point_t::max();
    const auto span = std::chrono::duration_cast<std::chrono::steady_clock::duration>(window_);
    return span > limit - step_start_ ? limit : step_start_ + span;
}

step_timer_t::time_point_t step_timer_t::next_expiry() const {
    return std::min(step_deadline(), rate_floor_.deadline());
}

void step_timer_t::wait(time_point_t expiry) {
    timer_.expires_at(expiry);
    const unsigned arming = ++arming_;
    waiting_ = true;
    timer_.async_wait([this, alive = std::weak_ptr<void>(alive_), arming](const boost::system::error_code& ec) {
        if (alive.expired() || ec == boost::asio::error::operation_aborted || arming != arming_)
            return;
        on_expiry(ec);
    });
}

void step_timer_t::on_expiry(const boost::system::error_code& ec) {
    waiting_ = false;
    if (ec)
        throw boost::system::system_error(ec, "Network timer");
    const auto now = std::chrono::steady_clock::now();
    // A step that stayed silent for its whole window is the plain time-out,
    // even when the floor was crossed too.
    const auto deadline = step_deadline();
    if (now >= deadline)
        time_out();
    if (now >= rate_floor_.deadline())
        below_rate_floor();
    // The step under way began after this wait was set, or bytes moved the
    // floor on: wait for the rest.
    wait(next_expiry());
}

void step_timer_t::time_out() {
    throw cf_proto_exception_t(kx::EC_NETWORK_TIMEDOUT,
                               std::string(operation_) + ": Network operation timed out: " + describe_endpoint_());
}

// The same error as a silent step, so the server is given up as after any
// time-out; the flag and the Debug line tell the two apart.
void step_timer_t::below_rate_floor() {
    below_rate_floor_ = true;
    char window[32];
    std::snprintf(window, sizeof window, "%g", std::chrono::duration<double>(rate_floor_.window()).count());
    log_at(cf_log_t::debug, "Transfer rate fell below " + std::to_string(rate_floor_.bytes_per_second()) +
                                " bytes/s over " + window + " s: " + describe_endpoint_());
    time_out();
}

}  // namespace upd
