#include "net/step_timer.hpp"

#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "framework/errors.hpp"

namespace upd {

step_timer_t::step_timer_t(boost::asio::io_context& io_context, std::function<std::string()> describe_endpoint)
    : timer_(io_context), describe_endpoint_(std::move(describe_endpoint)), alive_(std::make_shared<int>(0)) {}

void step_timer_t::set_window(const std::chrono::nanoseconds& window) {
    window_ = window;
}

void step_timer_t::arm(const char* operation) {
    operation_ = operation;
    step_start_ = std::chrono::steady_clock::now();
    // A wait already set covers this step too: its expiry finds the step
    // under way younger than itself and waits on.
    if (!waiting_)
        wait(step_deadline());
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
    // The step under way began after this wait was set: it gets its full window.
    const auto deadline = step_deadline();
    if (std::chrono::steady_clock::now() < deadline) {
        wait(deadline);
        return;
    }
    throw cf_proto_exception_t(kx::EC_NETWORK_TIMEDOUT,
                               std::string(operation_) + ": Network operation timed out: " + describe_endpoint_());
}

}  // namespace upd
