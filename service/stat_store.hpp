// Counts the network traffic and the update runs of the service and publishes
// the counts once a second on a signal, clearing them after each publication.
// Owned by the service object; main thread only (the worker's byte counts
// arrive as handlers posted there by the progress reporter).
#pragma once

#include <chrono>
#include <cstdint>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/core/noncopyable.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/system/error_code.hpp>

#include "schemas/update_appstat.pb.h"
#include "update/progress.hpp"
#include "utils/callback_wrapper.hpp"

namespace upd {

class update_store_t;

class stat_store_t : public progress_t::stats_t, boost::noncopyable {
public:
    using stat_signal_t = boost::signals2::signal<void(const kx::UpdateAppStat&)>;

    // `period` is one second in the service; tests shorten it.
    explicit stat_store_t(boost::asio::io_context& io_context,
                          std::chrono::nanoseconds period = std::chrono::seconds(1));
    ~stat_store_t();

    // The update runs' byte counts, handed over by their progress reporters.
    void add_sent(std::uint32_t n) override { stat_.set_bytes_sent(stat_.bytes_sent() + n); }
    void add_received(std::uint32_t n) override { stat_.set_bytes_received(stat_.bytes_received() + n); }

    // The run counters that the update store's `started` and `finished`
    // signals drive.
    void count_started() { stat_.set_requests_in(stat_.requests_in() + 1); }
    void count_finished() { stat_.set_requests_out(stat_.requests_out() + 1); }

    // Counts the runs of `store` (behind the slots already connected to its
    // `started` and `finished` signals) and starts the one-second cycle. The
    // connections are cut when this store is destroyed.
    void start(update_store_t* store);

    // Arms the timer one period ahead; each expiry publishes and re-arms.
    void start_timer();

    // The counts of the current period, not yet published.
    const kx::UpdateAppStat& stat() const { return stat_; }

    // Emitted once a period with the counts of that period.
    stat_signal_t stat_signal;

private:
    void on_timer(const boost::system::error_code& ec);

    std::chrono::nanoseconds period_;
    utils::callback_wrapper_t callbacks_;
    boost::asio::steady_timer timer_;
    kx::UpdateAppStat stat_;
    boost::signals2::scoped_connection started_connection_;
    boost::signals2::scoped_connection finished_connection_;
};

}  // namespace upd
