// Plans the periodic online updates of monitor mode: starts the first run, records
// how every run ended, arms a timer for the next run (the interval plus a random
// delay, or the retry interval while an update is overdue) and announces every
// change of the plan.
// Owned by the service object; main thread only.
#pragma once

#include <cstdint>
#include <ctime>
#include <exception>
#include <functional>
#include <set>

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/core/noncopyable.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/system/error_code.hpp>

#include "schemas/error.pb.h"
#include "schemas/update_config.pb.h"
#include "utils/callback_wrapper.hpp"

namespace upd {

class update_store_t;

class scheduler_t : boost::noncopyable {
public:
    // Seconds since 1970 (UTC); the service reads time(), tests a clock of their own.
    using clock_fn_t = std::function<std::time_t()>;
    // The planned time in whole seconds since 1970, 0 when no run is planned.
    using schedule_signal_t = boost::signals2::signal<void(int)>;
    // One draw in [0, 1) per end of a run: the share of the longest delay that
    // the next plan from the interval waits, so that a fleet does not start in step.
    using draw_fn_t = std::function<double()>;

    // Without `draw`, draws of an engine seeded from the random device.
    explicit scheduler_t(boost::asio::io_context& io_context, clock_fn_t now = nullptr, draw_fn_t draw = nullptr);
    ~scheduler_t();

    // Starts the initial run when updates have an interval, then follows the
    // ends of runs (behind the slots already connected to `finished`).
    void start(kx::UpdateConfig* config, update_store_t* store);

    bool is_enabled() const;

    // Plans the next run from the recorded outcomes and the current settings.
    void reschedule();
    void set_update_timer(const boost::posix_time::ptime& next);

    // The end of a run: null for success. `hold_until` (seconds since 1970,
    // 0 for none): the next run is planned no earlier.
    void on_update_finished(const std::exception_ptr& error, std::time_t hold_until = 0);

    // The time of the current plan; not-a-date-time when none.
    boost::posix_time::ptime planned() const { return timer_.expires_at(); }
    std::size_t attempt_count() const { return attempt_times_.size(); }

    // Uniform draws of an engine seeded with `seed`.
    static draw_fn_t seeded_draws(std::uint_fast32_t seed);
    // The delay of a run planned from `interval_ms`: `draw` spread over the whole
    // seconds up to a tenth of the interval, at most an hour.
    static boost::posix_time::time_duration scheduled_delay(std::uint64_t interval_ms, double draw);

    schedule_signal_t schedule_signal;

private:
    void on_timer(const boost::system::error_code& ec);

    utils::callback_wrapper_t callbacks_;
    boost::asio::deadline_timer timer_;
    kx::UpdateConfig* config_ = nullptr;
    update_store_t* store_ = nullptr;
    std::time_t last_attempt_ = 0;
    kx::ErrorCode last_error_ = kx::EC_OK;
    std::time_t last_success_ = 0;
    std::time_t hold_until_ = 0;
    double delay_draw_ = 0;
    std::set<boost::posix_time::ptime> attempt_times_;
    clock_fn_t now_;
    draw_fn_t draw_;
    boost::signals2::scoped_connection finished_connection_;
};

}  // namespace upd
