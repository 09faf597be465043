#include "service/scheduler.hpp"

#include <algorithm>
#include <cmath>
#include <random>
#include <sstream>
#include <utility>

#include <boost/date_time/c_local_time_adjustor.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/system/system_error.hpp>

#include "framework/errors.hpp"
#include "framework/log.hpp"
#include "service/update_store.hpp"
#include "update/request_identity.hpp"

namespace upd {

namespace pt = boost::posix_time;

namespace {

std::time_t system_now() {
    return std::time(nullptr);
}

// The latest plan: a day short of the date library's last day, so that its
// local time can be printed in every time zone.
const pt::ptime latest_plan(boost::gregorian::date(9999, boost::gregorian::Dec, 30));

// Milliseconds of the configuration as a duration, in 64 bits. A setting
// longer than the library's whole range is held at that range: multiplied
// as it stands it would wrap into the past and plan a run every second.
pt::time_duration from_millis(std::uint64_t ms) {
    static const std::uint64_t longest_ms =
        (pt::ptime(pt::max_date_time) - pt::ptime(pt::min_date_time)).total_milliseconds();
    // Capped before the multiplication: the library's range of about 8,600 years is some 2.7e14
    // ms, and a thousand times that still fits in 64 bits.
    return pt::microseconds(static_cast<std::int64_t>(std::min(ms, longest_ms)) * 1000);
}

}  // namespace

scheduler_t::scheduler_t(boost::asio::io_context& io_context, clock_fn_t now, draw_fn_t draw)
    : timer_(io_context),
      now_(now ? std::move(now) : clock_fn_t(system_now)),
      draw_(draw ? std::move(draw) : seeded_draws(random_seed())) {}

scheduler_t::~scheduler_t() {
    finished_connection_.disconnect();
    // A handler already queued must find its callback cancelled.
    callbacks_.cancel();
}

scheduler_t::draw_fn_t scheduler_t::seeded_draws(std::uint_fast32_t seed) {
    return [engine = std::mt19937(static_cast<std::mt19937::result_type>(seed))]() mutable {
        return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
    };
}

pt::time_duration scheduler_t::scheduled_delay(std::uint64_t interval_ms, double draw) {
    const std::uint64_t longest_s = std::min<std::uint64_t>(interval_ms / 10, 3600000) / 1000;
    // Whole seconds, as the plan is announced; a source that yields 1.0 (or
    // anything outside [0, 1)) stays within the bounds.
    const double share = std::isnan(draw) ? 0.0 : std::clamp(draw, 0.0, 1.0);
    const auto seconds = static_cast<std::uint64_t>(std::floor(share * static_cast<double>(longest_s + 1)));
    return pt::seconds(static_cast<long>(std::min(seconds, longest_s)));
}

void scheduler_t::start(kx::UpdateConfig* config, update_store_t* store) {
    config_ = config;
    store_ = store;
    if (config_->update_interval() != 0) {
        log_at(cf_log_t::debug, "Scheduler: starting initial update");
        const boost::system::error_code ec = store_->start_update();
        if (ec)
            log_at(cf_log_t::debug, "Scheduler: cannot start initial update: " + ec.message());
    }
    finished_connection_ = store_->finished.connect(
        [this](std::exception_ptr error, const worker_t::update_info_t& info) {
            on_update_finished(error, info.hold_until);
        },
        boost::signals2::at_back);
}

bool scheduler_t::is_enabled() const {
    return config_ && config_->update_interval() != 0 &&
           (config_->base_installed() || config_->version_installed() || config_->kxs_installed() ||
            config_->antispam_installed());
}

void scheduler_t::on_update_finished(const std::exception_ptr& error, std::time_t hold_until) {
    last_attempt_ = now_();
    hold_until_ = hold_until;
    last_error_ = exception_ptr_error_code(error);
    if (last_error_ == kx::EC_OK)
        last_success_ = last_attempt_;
    // Drawn once per end of a run: a new configuration plans with the same share.
    delay_draw_ = draw_();
    reschedule();
}

void scheduler_t::reschedule() {
    pt::ptime next(pt::not_a_date_time);
    if (is_enabled()) {
        const pt::ptime now = pt::from_time_t(now_());
        const pt::time_duration interval = from_millis(config_->update_interval());
        const pt::time_duration retry = from_millis(config_->retry_interval());
        const pt::ptime last_success =
            last_success_ != 0 ? pt::from_time_t(last_success_) : pt::ptime(pt::neg_infin);

        if (last_attempt_ == 0) {
            next = last_success + interval;
        } else {
            const pt::ptime last_attempt = pt::from_time_t(last_attempt_);
            // Only a plan from the interval waits the random delay: a retry
            // follows a failure whose time was already spread, and its
            // interval is shorter than the delay may be.
            const pt::time_duration delayed = interval + scheduled_delay(config_->update_interval(), delay_draw_);
            if (last_error_ == kx::EC_OK) {
                attempt_times_.clear();
                next = last_attempt + delayed;
            } else {
                attempt_times_.insert(last_attempt);
                const pt::ptime window_start = last_attempt - interval;
                attempt_times_.erase(attempt_times_.begin(), attempt_times_.upper_bound(window_start));
                const bool overdue = !(now < last_success + interval);
                const bool retry_plan = overdue && config_->max_retries() != 0 && retry < interval &&
                                        attempt_times_.size() <= config_->max_retries() &&
                                        last_error_ != kx::EC_BAD_ZSL_FILE && last_error_ != kx::EC_PROXY_AUTH_ERROR;
                next = last_attempt + (retry_plan ? retry : delayed);
            }
        }
        // Every server of a zone asked for a pause: a run before the first
        // one ends would fail that zone again without asking anyone.
        if (hold_until_ != 0 && next < pt::from_time_t(hold_until_))
            next = pt::from_time_t(hold_until_);
        if (!(next > now))
            next = now + pt::seconds(1);
        else if (next > latest_plan)
            next = latest_plan;
    }
    set_update_timer(next);
}

void scheduler_t::set_update_timer(const pt::ptime& next) {
    // An unchanged plan keeps its pending wait and is neither logged nor announced again.
    if (timer_.expires_at() == next)
        return;
    try {
        timer_.expires_at(next);  // also cancels the pending wait
    } catch (const boost::system::system_error& e) {
        throw boost::system::system_error(e.code(), "expires_at");
    }
    // Changing the expiry ends the old wait with an error, which on_timer() would throw. Its
    // callback is cancelled before the loop can deliver it, and before the new one is wrapped.
    callbacks_.cancel();

    if (!next.is_special()) {
        timer_.async_wait(callbacks_.wrap_cb(std::function<void(const boost::system::error_code&)>(
            [this](const boost::system::error_code& ec) { on_timer(ec); })));
        if (log_threshold <= cf_log_t::info) {
            std::ostringstream text;
            text << "Scheduler: Next update at " << boost::date_time::c_local_adjustor<pt::ptime>::utc_to_local(next);
            log_write(cf_log_t::info, text.str());
        }
        const std::int64_t micros = (next - pt::ptime(boost::gregorian::date(1970, 1, 1))).total_microseconds();
        schedule_signal(static_cast<int>(micros / 1000000));
        return;
    }
    try {
        timer_.cancel();
    } catch (const boost::system::system_error& e) {
        throw boost::system::system_error(e.code(), "cancel");
    }
    log_at(cf_log_t::info, "Scheduler: Next update canceled");
    schedule_signal(0);
}

void scheduler_t::on_timer(const boost::system::error_code& ec) {
    if (ec)
        throw boost::system::system_error(ec, "Scheduler timer");
    log_at(cf_log_t::info, "Scheduler: Update now");
    const boost::system::error_code start_ec = store_->start_update();
    // A refusal is just logged: if a run is under way, its end makes the next plan.
    if (start_ec)
        log_at(cf_log_t::debug, "Scheduler: cannot start update: " + start_ec.message());
}

}  // namespace upd
