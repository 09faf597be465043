#include "service/scheduler.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include "framework/errors.hpp"
#include "service/update_store.hpp"
#include "service/zone_store.hpp"
#include "tests/support/capture_log.hpp"
#include "update/cache_store.hpp"

namespace {

namespace pt = boost::posix_time;
using upd::scheduler_t;

// "HH:MM:SS" on the day of the examples, as seconds since 1970.
std::time_t at(const std::string& clock) {
    // The text is taken as UTC, the same scale as the scheduler's clock, so results compare
    // directly with announced seconds.
    return pt::to_time_t(pt::time_from_string("2024-04-12 " + clock));
}

// Success is a null pointer, the form in which on_update_finished() expects it.
std::exception_ptr outcome(kx::ErrorCode code) {
    return code == kx::EC_OK ? nullptr : error_code_to_exception_ptr(kx::make_error_code(code));
}

// The tests of exact plans take no random delay; those of the delay pick theirs.
const scheduler_t::draw_fn_t no_delay = [] { return 0.0; };

// The scheduler on a clock of the test's own, over an update store that never
// runs (the plan tests feed the ends of runs directly).
class SchedulerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The scheduler logs its plans in local time; with the zone fixed to UTC the expected log
        // texts hold on any machine.
        setenv("TZ", "UTC", 1);
        tzset();
        log_ = tavik_test::capture_log_t::install();
        config_.set_base_installed(true);
        // The interval is still unset, so start() connects to the store but begins no run.
        scheduler_.start(&config_, &store_);
        connection_ = scheduler_.schedule_signal.connect([this](int seconds) { signals_.push_back(seconds); });
    }

    // Changes the settings without planning anew: they take effect with the next run_ends() or
    // reschedule().
    void set_intervals(std::uint64_t interval_ms, std::uint64_t retry_ms, std::uint64_t max_retries) {
        config_.set_update_interval(interval_ms);
        config_.set_retry_interval(retry_ms);
        config_.set_max_retries(max_retries);
    }

    // The clock moves first, since the scheduler reads it to date the attempt and again to make
    // the plan.
    void run_ends(const std::string& clock, kx::ErrorCode code) {
        now_ = at(clock);
        scheduler_.on_update_finished(outcome(code));
    }

    // The date is dropped, so a plan on another day with the same time of day would look equal.
    std::string planned() const {
        const pt::ptime next = scheduler_.planned();
        return next.is_special() ? "none" : pt::to_simple_string(next.time_of_day());
    }

    boost::asio::io_context io_;
    kx::UpdateConfig config_;
    upd::update_store_t store_{io_};
    std::time_t now_ = at("07:00:00");
    const scheduler_t::clock_fn_t clock_ = [this] { return now_; };
    scheduler_t scheduler_{io_, clock_, no_delay};
    std::shared_ptr<tavik_test::capture_log_t> log_;
    std::vector<int> signals_;
    boost::signals2::scoped_connection connection_;
};

struct step_t {
    const char* at;
    kx::ErrorCode result;
    const char* next;       // planned time of day after this run ended
    std::size_t attempts;   // failed runs kept in the retry window
};

// The steps of a case run on one scheduler, so a step's plan depends on the outcomes of those
// before it.
struct plan_case_t {
    const char* name;
    std::uint64_t interval_ms;
    std::uint64_t retry_ms;
    std::uint64_t max_retries;
    std::vector<step_t> steps;
};

// Two cases traced. With max_retries 3, the success at 08:00 makes the update due at 09:00; the
// failures at 10:00, 10:10 and 10:20 count 1, 2 and 3 and retry after ten minutes, while the one
// at 10:30 counts 4 and waits the hour until 11:30. With max_retries 1, the failure at 10:30 is
// the second in the window and waits until 11:30; by then the window starts at 10:30, that failure
// has left it, and the count of 1 allows a retry at 12:00.
const std::vector<plan_case_t> plan_cases = {
    {"success plans one interval later", 3600000, 600000, 3, {{"10:00:00", kx::EC_OK, "11:00:00", 0}}},
    {"overdue failures retry until more than max_retries",
     3600000,
     600000,
     3,
     {{"08:00:00", kx::EC_OK, "09:00:00", 0},
      {"10:00:00", kx::EC_NETWORK_ERROR, "10:10:00", 1},
      {"10:10:00", kx::EC_NETWORK_ERROR, "10:20:00", 2},
      {"10:20:00", kx::EC_NETWORK_ERROR, "10:30:00", 3},
      {"10:30:00", kx::EC_NETWORK_ERROR, "11:30:00", 4}}},
    {"failure before the update is due waits the interval",
     3600000,
     600000,
     3,
     {{"09:30:00", kx::EC_OK, "10:30:00", 0}, {"10:00:00", kx::EC_NETWORK_ERROR, "11:00:00", 1}}},
    {"proxy authentication failure never retries",
     3600000,
     600000,
     3,
     {{"10:00:00", kx::EC_PROXY_AUTH_ERROR, "11:00:00", 1}}},
    {"bad server list never retries", 3600000, 600000, 3, {{"10:00:00", kx::EC_BAD_ZSL_FILE, "11:00:00", 1}}},
    {"retry interval equal to the interval never retries",
     3600000,
     3600000,
     3,
     {{"10:00:00", kx::EC_NETWORK_ERROR, "11:00:00", 1}}},
    {"no retries allowed", 3600000, 600000, 0, {{"10:00:00", kx::EC_NETWORK_ERROR, "11:00:00", 1}}},
    {"cancelled run counts as a failure", 3600000, 600000, 3, {{"10:00:00", kx::EC_CANCELED, "10:10:00", 1}}},
    {"failures older than one interval leave the window",
     3600000,
     1800000,
     1,
     {{"10:00:00", kx::EC_NETWORK_ERROR, "10:30:00", 1},
      {"10:30:00", kx::EC_NETWORK_ERROR, "11:30:00", 2},
      {"11:30:00", kx::EC_NETWORK_ERROR, "12:00:00", 1},
      {"12:00:00", kx::EC_NETWORK_ERROR, "13:00:00", 2},
      {"13:00:00", kx::EC_NETWORK_ERROR, "13:30:00", 1}}},
    {"success empties the attempt times",
     3600000,
     600000,
     1,
     {{"10:00:00", kx::EC_NETWORK_ERROR, "10:10:00", 1},
      {"10:10:00", kx::EC_OK, "11:10:00", 0},
      {"11:10:00", kx::EC_NETWORK_ERROR, "11:20:00", 1}}},
};

// Feeds the ends of runs of `c` to a scheduler of its own on the clock `now`.
void follow_plan(boost::asio::io_context& io, std::time_t& now, const plan_case_t& c,
                 const scheduler_t::draw_fn_t& draw) {
    SCOPED_TRACE(c.name);
    const scheduler_t::clock_fn_t clock = [&now] { return now; };
    scheduler_t scheduler(io, clock, draw);
    kx::UpdateConfig config;
    config.set_kxs_installed(true);
    config.set_retry_interval(c.retry_ms);
    config.set_max_retries(c.max_retries);
    upd::update_store_t store(io);
    scheduler.start(&config, &store);  // no interval yet: no initial run
    config.set_update_interval(c.interval_ms);
    for (const step_t& step : c.steps) {
        SCOPED_TRACE(step.at);
        now = at(step.at);
        scheduler.on_update_finished(outcome(step.result));
        const pt::ptime next = scheduler.planned();
        ASSERT_FALSE(next.is_special());
        EXPECT_EQ(pt::to_simple_string(next.time_of_day()), step.next);
        EXPECT_EQ(scheduler.attempt_count(), step.attempts);
    }
}

TEST_F(SchedulerTest, plans_follow_the_interval_the_retry_window_and_the_limits) {
    for (const plan_case_t& c : plan_cases)
        follow_plan(io_, now_, c, no_delay);
}

// Settings beyond what 64-bit microseconds or the date library hold: the plan
// lies far ahead (or uses the interval) instead of wrapping into the past.
struct long_setting_case_t {
    const char* name;
    std::uint64_t interval_ms;
    std::uint64_t retry_ms;
    kx::ErrorCode result;
    bool far_ahead;     // else the plan is the given time of day
    const char* next;
};

TEST_F(SchedulerTest, settings_too_long_for_the_clock_never_plan_a_run_into_the_past) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    const std::vector<long_setting_case_t> cases = {
        {"largest interval", max, 600000, kx::EC_OK, true, ""},
        {"interval past 64-bit microseconds", std::uint64_t(1) << 62, 600000, kx::EC_OK, true, ""},
        {"interval past the last printable year", 1000000000000000ull, 600000, kx::EC_OK, true, ""},
        {"largest retry interval", 3600000, max, kx::EC_NETWORK_ERROR, false, "11:00:00"},
        {"largest interval after a failure retries", max, 600000, kx::EC_NETWORK_ERROR, false, "10:10:00"},
    };
    for (const long_setting_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        kx::UpdateConfig config;
        config.set_kxs_installed(true);
        config.set_retry_interval(c.retry_ms);
        config.set_max_retries(3);
        upd::update_store_t store(io_);
        scheduler_t scheduler(io_, clock_, no_delay);
        scheduler.start(&config, &store);
        config.set_update_interval(c.interval_ms);
        std::vector<int> announced;
        boost::signals2::scoped_connection seen =
            scheduler.schedule_signal.connect([&](int seconds) { announced.push_back(seconds); });
        log_->clear();
        now_ = at("10:00:00");
        ASSERT_NO_THROW(scheduler.on_update_finished(outcome(c.result)));
        const pt::ptime next = scheduler.planned();
        ASSERT_FALSE(next.is_special());
        if (c.far_ahead)
            EXPECT_GE(next.date().year(), 9000) << next;
        else
            EXPECT_EQ(pt::to_simple_string(next.time_of_day()), c.next);
        EXPECT_EQ(log_->lines().size(), 1u);
        EXPECT_EQ(announced.size(), 1u);
    }
}

TEST_F(SchedulerTest, a_change_of_plan_is_logged_and_announced_once) {
    set_intervals(3600000, 600000, 3);
    log_->clear();
    run_ends("10:00:00", kx::EC_OK);
    EXPECT_EQ(log_->lines(), std::vector<std::string>{"Info: Scheduler: Next update at 2024-Apr-12 11:00:00"});
    EXPECT_EQ(signals_, std::vector<int>{static_cast<int>(at("11:00:00"))});

    // Neither clock, outcome nor settings have changed, so the plan is 11:00 again and the timer
    // is left as it is.
    scheduler_.reschedule();
    EXPECT_EQ(log_->lines().size(), 1u);
    EXPECT_EQ(signals_.size(), 1u);
}

TEST_F(SchedulerTest, disabled_scheduling_announces_zero_once_after_a_plan_existed) {
    set_intervals(3600000, 600000, 3);
    config_.set_base_installed(false);
    EXPECT_FALSE(scheduler_.is_enabled());
    // A timer that was never armed holds not-a-date-time, which is also the plan of a disabled
    // scheduler, so nothing changes and nothing is announced.
    scheduler_.reschedule();
    EXPECT_TRUE(signals_.empty()) << "the timer was idle";

    config_.set_base_installed(true);
    EXPECT_TRUE(scheduler_.is_enabled());
    run_ends("10:00:00", kx::EC_OK);
    // The interval stays set; losing the one installed component is enough to drop the plan for
    // 11:00.
    config_.set_base_installed(false);
    log_->clear();
    scheduler_.reschedule();
    // The first call has emptied the plan, so this one finds nothing to cancel and adds no line or
    // signal.
    scheduler_.reschedule();
    EXPECT_EQ(log_->lines(), std::vector<std::string>{"Info: Scheduler: Next update canceled"});
    EXPECT_EQ(signals_, (std::vector<int>{static_cast<int>(at("11:00:00")), 0}));
    EXPECT_EQ(planned(), "none");
}

TEST_F(SchedulerTest, every_installed_flag_enables_and_a_zero_interval_disables) {
    const std::vector<void (kx::UpdateConfig::*)(bool)> flags = {
        &kx::UpdateConfig::set_base_installed, &kx::UpdateConfig::set_version_installed,
        &kx::UpdateConfig::set_kxs_installed, &kx::UpdateConfig::set_antispam_installed};
    config_.set_update_interval(3600000);
    for (auto flag : flags) {
        kx::UpdateConfig config = config_;
        config.clear_base_installed();
        (config.*flag)(true);
        // Copied into the same object, since the scheduler holds a pointer to config_.
        config_ = config;
        EXPECT_TRUE(scheduler_.is_enabled());
    }
    // The installed flag set last is still on, so the zero interval alone must disable the
    // scheduler.
    config_.set_update_interval(0);
    EXPECT_FALSE(scheduler_.is_enabled());
}

TEST_F(SchedulerTest, a_new_configuration_before_any_run_ended_plans_one_second_ahead) {
    set_intervals(3600000, 600000, 3);
    now_ = at("10:00:00");
    // No attempt is recorded, so the plan starts from minus infinity and is raised to one second
    // after the current time.
    scheduler_.reschedule();
    EXPECT_EQ(planned(), "10:00:01");
    EXPECT_EQ(signals_, std::vector<int>{static_cast<int>(at("10:00:01"))});
}

TEST_F(SchedulerTest, a_plan_never_lies_in_the_past) {
    set_intervals(3600000, 600000, 3);
    run_ends("10:00:00", kx::EC_OK);
    now_ = at("12:00:00");  // the configuration arrives long after
    // The success at 10:00 gives 11:00, which is already past at 12:00, so the plan is moved to
    // one second ahead.
    scheduler_.reschedule();
    EXPECT_EQ(planned(), "12:00:01");
}

TEST_F(SchedulerTest, the_initial_run_starts_even_when_no_component_is_installed) {
    kx::UpdateConfig config;
    config.set_update_interval(3600000);
    std::string uuid = "uuid";
    upd::cache_store_t cache;
    upd::zone_store_t zones;
    // The run's results go to a loop that never runs, so the run stays under way.
    boost::asio::io_context run_io;
    upd::update_store_t store(run_io);
    store.configure(nullptr, nullptr, &config, &uuid, &cache, &zones, nullptr);
    scheduler_t scheduler(io_, [this] { return now_; });
    log_->clear();
    // The interval is set before start() here, unlike in the other tests, so a real run begins
    // although no installed flag is on.
    scheduler.start(&config, &store);
    EXPECT_FALSE(scheduler.is_enabled());
    EXPECT_TRUE(store.running());
    EXPECT_EQ(log_->count("Debug: Scheduler: starting initial update"), 1u);

    // The timer that fires while that run is under way starts nothing.
    log_->clear();
    // Without an installed flag reschedule() would plan nothing and the timer would not be armed.
    config.set_kxs_installed(true);
    scheduler.reschedule();
    // The plan is 07:00:01 on the example day, while the timer waits on the system clock, which is
    // past that day, so the handler runs at once.
    io_.run_one();  // the timer, one second ahead
    EXPECT_EQ(log_->count("Info: Scheduler: Update now"), 1u);
    // The store refuses a second run, and the scheduler logs the refusal instead of throwing.
    EXPECT_EQ(log_->count("Debug: Scheduler: cannot start update: Operation is already in progress"), 1u);
}

TEST_F(SchedulerTest, without_an_interval_start_runs_nothing) {
    kx::UpdateConfig config;
    upd::update_store_t store(io_);
    scheduler_t scheduler(io_, [this] { return now_; });
    log_->clear();
    // A fresh configuration has a zero interval, so start() skips the initial run together with
    // its debug line and leaves the log empty.
    scheduler.start(&config, &store);
    EXPECT_TRUE(log_->lines().empty());
    EXPECT_FALSE(store.running());
}

}  // namespace

namespace {

// A run whose zone failed because every server of it asked for a pause: the
// plan lies no earlier than the first pause's end, announced so to ConfigD,
// and the hold lasts only until the next run ends.
TEST_F(SchedulerTest, a_run_held_by_server_pauses_plans_no_run_before_the_first_pause_ends) {
    struct case_t {
        const char* name;
        kx::ErrorCode result;
        const char* hold;  // "" for none
        const char* next;
    };
    const std::vector<case_t> cases = {
        {"hold after the retry", kx::EC_NO_UPDATE_SERVERS, "12:00:00", "12:00:00"},
        {"hold before the retry", kx::EC_NO_UPDATE_SERVERS, "10:05:00", "10:10:00"},
        {"hold after the interval", kx::EC_NO_UPDATE_SERVERS, "11:30:00", "11:30:00"},
        {"no hold", kx::EC_NO_UPDATE_SERVERS, "", "10:10:00"},
    };
    set_intervals(3600000, 600000, 3);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scheduler_t scheduler(io_, clock_, no_delay);
        upd::update_store_t store(io_);
        config_.set_update_interval(0);  // no initial run
        scheduler.start(&config_, &store);
        config_.set_update_interval(3600000);
        std::vector<int> announced;
        scheduler.schedule_signal.connect([&announced](int seconds) { announced.push_back(seconds); });
        now_ = at("08:00:00");
        scheduler.on_update_finished(nullptr);
        now_ = at("10:00:00");
        upd::worker_t::update_info_t info;
        info.hold_until = *c.hold ? at(c.hold) : 0;
        // As the update store announces a failed run's end.
        store.finished(outcome(c.result), info);
        EXPECT_EQ(pt::to_simple_string(scheduler.planned().time_of_day()), c.next);
        EXPECT_EQ(static_cast<int>(at(c.next)), announced.back());

        // The next run's end plans without it.
        now_ = at(c.next);
        scheduler.on_update_finished(nullptr);
        EXPECT_EQ(pt::ptime(pt::from_time_t(at(c.next)) + pt::hours(1)), scheduler.planned());
    }
}

}  // namespace

namespace {

// The largest draw a source may give: the whole longest delay.
const double last_draw = std::nextafter(1.0, 0.0);

TEST_F(SchedulerTest, the_delay_is_a_share_of_a_tenth_of_the_interval_and_at_most_an_hour) {
    struct case_t {
        const char* name;
        std::uint64_t interval_ms;
        double draw;
        long seconds;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<case_t> cases = {
        {"no interval", 0, last_draw, 0},
        {"a tenth under a second", 9999, last_draw, 0},
        {"a tenth of one second", 10000, last_draw, 1},
        {"no share", 3600000, 0.0, 0},
        {"half of a tenth", 3600000, 0.5, 180},
        {"all of a tenth", 3600000, last_draw, 360},
        {"a tenth of ten hours", 36000000, last_draw, 3600},
        {"a day: the hour", 86400000, last_draw, 3600},
        {"half of the hour", 86400000, 0.5, 1800},
        {"largest interval", std::numeric_limits<std::uint64_t>::max(), last_draw, 3600},
        {"a draw of one", 3600000, 1.0, 360},
        {"a draw above one", 3600000, 7.0, 360},
        {"a negative draw", 3600000, -0.5, 0},
        {"not a number", 3600000, nan, 0},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(scheduler_t::scheduled_delay(c.interval_ms, c.draw), pt::seconds(c.seconds));
    }
}

// Many ends of runs, each followed by the planned run: every delay lies within
// its bounds, the announced time and the logged time are the plan's, and the
// delays cover the whole range (in ten equal parts) instead of one corner.
TEST_F(SchedulerTest, scheduled_plans_wait_a_random_delay_within_the_bounds_as_announced) {
    struct case_t {
        const char* name;
        std::uint64_t interval_ms;
        long longest_s;
    };
    const std::vector<case_t> cases = {
        {"an hour", 3600000, 360},
        {"a day: at most an hour", 86400000, 3600},
        {"thirty days", 30ull * 86400000, 3600},
    };
    const int draws = 2000;
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        scheduler_t scheduler(io_, clock_, scheduler_t::seeded_draws(20240412));
        config_.set_update_interval(0);
        scheduler.start(&config_, &store_);
        set_intervals(c.interval_ms, 600000, 3);
        std::vector<int> announced;
        boost::signals2::scoped_connection seen =
            scheduler.schedule_signal.connect([&](int seconds) { announced.push_back(seconds); });
        std::vector<int> parts(10, 0);
        now_ = at("00:00:00");
        for (int i = 0; i < draws; ++i) {
            log_->clear();
            scheduler.on_update_finished(nullptr);
            const pt::ptime next = scheduler.planned();
            const pt::time_duration delay = next - (pt::from_time_t(now_) + pt::milliseconds(c.interval_ms));
            ASSERT_GE(delay, pt::seconds(0)) << i;
            ASSERT_LE(delay, pt::seconds(c.longest_s)) << i;
            ++parts[std::min<long>(9, delay.total_seconds() * 10 / c.longest_s)];
            ASSERT_FALSE(announced.empty());
            EXPECT_EQ(announced.back(), static_cast<int>(pt::to_time_t(next)));
            EXPECT_EQ(log_->lines(),
                      std::vector<std::string>{"Info: Scheduler: Next update at " + pt::to_simple_string(next)});
            now_ += 7200;  // past the longest delay: every plan is a new one
        }
        for (int part = 0; part < 10; ++part)
            EXPECT_GE(parts[part], draws / 10 / 2) << "part " << part;
    }
}

// The service's own source: a fleet's plans after runs that end in the same
// second differ.
TEST_F(SchedulerTest, schedulers_without_a_source_of_their_own_plan_differently) {
    std::vector<pt::ptime> plans;
    for (int i = 0; i < 8; ++i) {
        scheduler_t scheduler(io_, clock_);
        config_.set_update_interval(0);
        scheduler.start(&config_, &store_);
        set_intervals(86400000, 600000, 3);
        now_ = at("10:00:00");
        scheduler.on_update_finished(nullptr);
        plans.push_back(scheduler.planned());
    }
    std::sort(plans.begin(), plans.end());
    EXPECT_GT(std::unique(plans.begin(), plans.end()) - plans.begin(), 1);
}

// With the largest delay: plans from the interval wait it whatever the outcome,
// retries never do.
const std::vector<plan_case_t> delayed_plan_cases = {
    {"success", 3600000, 600000, 3, {{"10:00:00", kx::EC_OK, "11:06:00", 0}}},
    {"overdue failures retry on time, then wait the interval and the delay",
     3600000,
     600000,
     1,
     {{"08:00:00", kx::EC_OK, "09:06:00", 0},
      {"10:00:00", kx::EC_NETWORK_ERROR, "10:10:00", 1},
      {"10:10:00", kx::EC_NETWORK_ERROR, "11:16:00", 2}}},
    {"failure before the update is due",
     3600000,
     600000,
     3,
     {{"09:30:00", kx::EC_OK, "10:36:00", 0}, {"10:00:00", kx::EC_NETWORK_ERROR, "11:06:00", 1}}},
    {"proxy authentication failure", 3600000, 600000, 3, {{"10:00:00", kx::EC_PROXY_AUTH_ERROR, "11:06:00", 1}}},
    {"a day", 86400000, 600000, 3, {{"10:00:00", kx::EC_OK, "11:00:00", 0}}},
};

TEST_F(SchedulerTest, plans_from_the_interval_wait_the_delay_and_retries_do_not) {
    for (const plan_case_t& c : delayed_plan_cases)
        follow_plan(io_, now_, c, [] { return last_draw; });
}

TEST_F(SchedulerTest, plans_with_no_run_ended_and_settings_too_long_keep_their_bounds_with_the_delay) {
    scheduler_t scheduler(io_, clock_, [] { return last_draw; });
    config_.set_update_interval(0);
    scheduler.start(&config_, &store_);
    set_intervals(3600000, 600000, 3);
    now_ = at("10:00:00");
    scheduler.reschedule();
    EXPECT_EQ(pt::to_simple_string(scheduler.planned().time_of_day()), "10:00:01") << "no delay before any end";

    config_.set_update_interval(std::numeric_limits<std::uint64_t>::max());
    ASSERT_NO_THROW(scheduler.on_update_finished(nullptr));
    ASSERT_FALSE(scheduler.planned().is_special());
    EXPECT_GE(scheduler.planned().date().year(), 9000) << scheduler.planned();
}

// The share is drawn when a run ends: a new configuration plans with the same
// one (no new plan when nothing changed), and the next end draws again.
TEST_F(SchedulerTest, a_new_configuration_keeps_the_share_drawn_at_the_end_of_the_run) {
    std::vector<double> draws = {0.5, last_draw, 0.0};
    std::size_t drawn = 0;
    scheduler_t scheduler(io_, clock_, [&] { return draws.at(drawn++); });
    config_.set_update_interval(0);
    scheduler.start(&config_, &store_);
    set_intervals(3600000, 600000, 3);
    std::vector<int> announced;
    boost::signals2::scoped_connection seen =
        scheduler.schedule_signal.connect([&](int seconds) { announced.push_back(seconds); });
    now_ = at("10:00:00");
    scheduler.on_update_finished(nullptr);
    EXPECT_EQ(pt::to_simple_string(scheduler.planned().time_of_day()), "11:03:00");
    now_ = at("10:20:00");
    scheduler.reschedule();
    EXPECT_EQ(announced.size(), 1u);
    config_.set_update_interval(7200000);
    scheduler.reschedule();
    EXPECT_EQ(pt::to_simple_string(scheduler.planned().time_of_day()), "12:06:00");
    EXPECT_EQ(announced, (std::vector<int>{static_cast<int>(at("11:03:00")), static_cast<int>(at("12:06:00"))}));
    EXPECT_EQ(drawn, 1u);

    now_ = at("12:06:00");
    scheduler.on_update_finished(nullptr);
    EXPECT_EQ(pt::to_simple_string(scheduler.planned().time_of_day()), "14:18:00");
    EXPECT_EQ(drawn, 2u);
}

// A pause asked by the servers is a lower bound: the delay is added to the
// plan from the interval, never to the pause's end.
TEST_F(SchedulerTest, a_hold_by_server_pauses_bounds_the_delayed_plan_from_below) {
    struct case_t {
        const char* name;
        const char* hold;  // "" for none
        const char* next;
    };
    const std::vector<case_t> cases = {
        {"no hold", "", "11:06:00"},
        {"hold before the interval", "10:40:00", "11:06:00"},
        {"hold within the delay", "11:03:00", "11:06:00"},
        {"hold after the delayed plan", "11:30:00", "11:30:00"},
    };
    set_intervals(3600000, 600000, 3);
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        scheduler_t scheduler(io_, clock_, [] { return last_draw; });
        upd::update_store_t store(io_);
        config_.set_update_interval(0);  // no initial run
        scheduler.start(&config_, &store);
        config_.set_update_interval(3600000);
        std::vector<int> announced;
        boost::signals2::scoped_connection seen =
            scheduler.schedule_signal.connect([&announced](int seconds) { announced.push_back(seconds); });
        now_ = at("09:30:00");
        scheduler.on_update_finished(nullptr);
        now_ = at("10:00:00");
        upd::worker_t::update_info_t info;
        info.hold_until = *c.hold ? at(c.hold) : 0;
        // Not yet overdue: the failure plans from the interval.
        store.finished(outcome(kx::EC_NO_UPDATE_SERVERS), info);
        EXPECT_EQ(pt::to_simple_string(scheduler.planned().time_of_day()), c.next);
        ASSERT_FALSE(announced.empty());
        EXPECT_EQ(announced.back(), static_cast<int>(at(c.next)));
    }
}

// A run that ConfigD asks for starts at once whatever delay the plan waits,
// and leaves the plan as it was until it ends.
TEST_F(SchedulerTest, a_requested_run_starts_at_once_and_keeps_the_delayed_plan) {
    kx::UpdateConfig config;
    std::string uuid = "uuid";
    upd::cache_store_t cache;
    upd::zone_store_t zones;
    boost::asio::io_context run_io;  // never runs: the run stays under way
    upd::update_store_t store(run_io);
    store.configure(nullptr, nullptr, &config, &uuid, &cache, &zones, nullptr);
    scheduler_t scheduler(io_, clock_, [] { return last_draw; });
    scheduler.start(&config, &store);  // no interval yet: no initial run
    config.set_kxs_installed(true);
    config.set_update_interval(3600000);
    now_ = at("10:00:00");
    scheduler.on_update_finished(nullptr);
    EXPECT_EQ(pt::to_simple_string(scheduler.planned().time_of_day()), "11:06:00");
    std::vector<int> announced;
    boost::signals2::scoped_connection seen =
        scheduler.schedule_signal.connect([&announced](int seconds) { announced.push_back(seconds); });

    now_ = at("10:30:00");
    EXPECT_FALSE(store.start_update());  // as ConfigD's START_UPDATE does
    EXPECT_TRUE(store.running());
    EXPECT_EQ(pt::to_simple_string(scheduler.planned().time_of_day()), "11:06:00");
    EXPECT_TRUE(announced.empty());
}

}  // namespace
