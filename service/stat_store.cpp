/*
 * Sums traffic and run counts into one message and lets a timer publish it through a signal. start
 * hooks the counters to an update store and arms the first wait; on_timer then publishes, clears
 * the message, carries over the runs still open and arms the next wait.
 */
#include "service/stat_store.hpp"

#include <functional>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "service/update_store.hpp"

namespace upd {

stat_store_t::stat_store_t(boost::asio::io_context& io_context, std::chrono::nanoseconds period)
    : period_(period), timer_(io_context) {}

stat_store_t::~stat_store_t() {
    // A handler already queued must find its callback cancelled.
    callbacks_.cancel();
}

void stat_store_t::start(update_store_t* store) {
    started_connection_ = store->started.connect([this] { count_started(); }, boost::signals2::at_back);
    finished_connection_ = store->finished.connect(
        [this](std::exception_ptr, const worker_t::update_info_t&) { count_finished(); }, boost::signals2::at_back);
    start_timer();
}

void stat_store_t::start_timer() {
    using clock_t = boost::asio::steady_timer::clock_type;
    const auto now = clock_t::now();
    const auto step = std::chrono::duration_cast<clock_t::duration>(period_);
    // Saturates for a very long period: comparing the remaining range with step avoids the
    // overflow that now + step could cause.
    const auto expiry = (clock_t::time_point::max() - now < step) ? clock_t::time_point::max() : now + step;

    timer_.cancel();
    try {
        timer_.expires_at(expiry);
    } catch (const boost::system::system_error& e) {
        throw boost::system::system_error(e.code(), "expires_from_now");
    }
    timer_.async_wait(callbacks_.wrap_cb(std::function<void(const boost::system::error_code&)>(
        [this](const boost::system::error_code& ec) { on_timer(ec); })));
}

void stat_store_t::on_timer(const boost::system::error_code& ec) {
    // A wait replaced by a newer one is no failure; the newer wait publishes.
    if (ec == boost::asio::error::operation_aborted)
        return;
    if (ec)
        throw boost::system::system_error(ec, "stat timer");

    // Makes the byte fields present even at zero, while the run counters stay absent when nothing
    // was counted.
    if (!stat_.has_bytes_sent())
        stat_.set_bytes_sent(0);
    if (!stat_.has_bytes_received())
        stat_.set_bytes_received(0);
    stat_signal(stat_);

    // Runs still open: base 1, in 2, out 1 gives 2. Must be read before Clear drops the counters.
    const std::uint32_t base = stat_.requests_in() + stat_.requests_base() - stat_.requests_out();
    stat_.Clear();
    stat_.set_requests_base(base);
    start_timer();
}

}  // namespace upd
