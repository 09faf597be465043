#include "net/rate_floor.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/optional.hpp>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using upd::rate_floor_t;
using clock_offset_t = std::chrono::nanoseconds;

struct arrival_t {
    clock_offset_t at;  // after the start
    std::uint64_t bytes;
};

// `pieces` of `bytes` each, `gap` apart, the first one `gap` after `first`.
std::vector<arrival_t> steady(clock_offset_t first, clock_offset_t gap, std::uint64_t bytes, long pieces) {
    std::vector<arrival_t> arrivals;
    for (long i = 1; i <= pieces; ++i)
        arrivals.push_back({first + gap * i, bytes});
    return arrivals;
}

std::vector<arrival_t> operator+(std::vector<arrival_t> a, const std::vector<arrival_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Plays the arrivals on a clock of our own, as the connection does: a read
// that comes after the deadline, or the deadline passing before the next
// read, ends the transfer. Returns when it ended (after the start), or none
// when every arrival came in time. The last arrival is the peer's close.
boost::optional<clock_offset_t> play(rate_floor_t& floor, const std::vector<arrival_t>& arrivals) {
    const rate_floor_t::time_point_t start = rate_floor_t::time_point_t() + 1000h;
    floor.start(start);
    for (const auto& arrival : arrivals) {
        const auto now = start + arrival.at;
        const auto deadline = floor.deadline();
        if (now > deadline)
            return clock_offset_t(deadline - start);
        floor.add(now, arrival.bytes);
    }
    return boost::none;
}

struct schedule_t {
    const char* name;
    std::vector<arrival_t> arrivals;
    // When the floor ends it, within `slack` later; none: it passes.
    boost::optional<clock_offset_t> ends;
    clock_offset_t slack = 0ns;
};

class RateFloorTest : public ::testing::Test {
protected:
    void expect_schedules(rate_floor_t& floor, const std::vector<schedule_t>& schedules) {
        for (const auto& s : schedules) {
            SCOPED_TRACE(s.name);
            const auto ended = play(floor, s.arrivals);
            ASSERT_EQ(bool(s.ends), bool(ended)) << (ended ? std::to_string(ended->count()) + " ns" : "passed");
            if (ended) {
                EXPECT_GE(*ended, *s.ends);
                EXPECT_LE(*ended, *s.ends + s.slack);
            }
        }
    }
};

TEST_F(RateFloorTest, the_default_floor_ends_a_trickle_after_one_window_and_lets_twice_the_floor_run) {
    rate_floor_t floor;
    ASSERT_EQ(std::chrono::nanoseconds(60s), floor.window());
    ASSERT_EQ(1024u, floor.bytes_per_second());
    const std::vector<arrival_t> silence_to_the_end = {{600s, 1}};
    const std::vector<schedule_t> schedules = {
        {"one byte every 19 s", steady(0s, 19s, 1, 40), clock_offset_t(60s)},
        {"silence", silence_to_the_end, clock_offset_t(60s)},
        {"2 KiB/s for ten minutes", steady(0s, 1s, 2048, 600), boost::none},
        {"1100 bytes/s, just above the floor", steady(0s, 1s, 1100, 600), boost::none},
        {"exactly the floor: 1024 bytes every second", steady(0s, 1s, 1024, 600), boost::none},
        {"1000 bytes/s, just below it", steady(0s, 1s, 1000, 600), clock_offset_t(60s)},
        // The first full window comes up short: the slow start counts.
        {"40 s of silence before 1100 bytes/s", steady(40s, 1s, 1100, 600), clock_offset_t(60s)},
        // A fast start buys no later silence: once its bytes are a window old, it ends.
        {"100 KiB at 1 s, then silence", std::vector<arrival_t>{{1s, 100 * 1024}, {600s, 1}}, clock_offset_t(61s)},
        {"2 KiB/s for two minutes, then 1 byte every 19 s",
         // The last 30 pieces hold exactly a window's bytes: the 29 after the
         // 91st, with the drop at 139 s, fall short at 151 s.
         steady(0s, 1s, 2048, 120) + steady(120s, 19s, 1, 20), clock_offset_t(151s)},
    };
    expect_schedules(floor, schedules);
}

TEST_F(RateFloorTest, reads_of_a_byte_each_cost_no_more_than_a_grain_of_leniency) {
    // A millisecond apart, many reads share one sample, timed at the later
    // read: the end may come up to a 64th of the window late, never early.
    rate_floor_t floor;
    const auto grain = clock_offset_t(60s) / 64;
    const std::vector<schedule_t> schedules = {
        {"1000 bytes/s as single bytes", steady(0s, 1ms, 1, 300000), clock_offset_t(60s), grain},
        {"2000 bytes/s as single bytes", steady(0s, 1ms, 2, 300000), boost::none},
        // The last 30.72 s hold a window's bytes: short from 149.281 s on.
        {"2000 bytes/s as single bytes, then silence", steady(0s, 1ms, 2, 120000) + steady(120s, 200s, 1, 1),
         clock_offset_t(149281ms), grain},
    };
    expect_schedules(floor, schedules);
}

TEST_F(RateFloorTest, a_scaled_floor_keeps_the_same_shape) {
    // The tests of the connection use a 2 s window at 500 bytes/s: a window
    // must bring 1000 bytes.
    rate_floor_t floor;
    floor.set(2s, 500);
    const std::vector<schedule_t> schedules = {
        {"a byte every 250 ms", steady(0s, 250ms, 1, 40), clock_offset_t(2s)},
        {"1000 bytes/s", steady(0s, 100ms, 100, 60), boost::none},
        {"exactly 1000 bytes in each window", steady(0s, 1s, 500, 10), boost::none},
        {"999 bytes in the first window", std::vector<arrival_t>{{1s, 999}, {3s, 1}}, clock_offset_t(2s)},
    };
    expect_schedules(floor, schedules);
}

TEST_F(RateFloorTest, no_floor_or_no_window_never_ends_anything) {
    const std::vector<schedule_t> schedules = {
        {"silence for a day", std::vector<arrival_t>{{24h, 1}}, boost::none},
        {"a byte every 19 s", steady(0s, 19s, 1, 100), boost::none},
    };
    for (const auto& setting :
         {std::make_pair(std::chrono::nanoseconds(60s), 0u), std::make_pair(std::chrono::nanoseconds(0), 1024u)}) {
        rate_floor_t floor;
        floor.set(setting.first, setting.second);
        expect_schedules(floor, schedules);
    }
    rate_floor_t unstarted;
    EXPECT_EQ(rate_floor_t::time_point_t::max(), unstarted.deadline());
}

TEST_F(RateFloorTest, the_largest_settings_saturate_instead_of_wrapping) {
    rate_floor_t floor;
    floor.set(std::chrono::nanoseconds::max(), 0xffffffffu);
    floor.start(rate_floor_t::time_point_t() + 1000h);
    EXPECT_EQ(rate_floor_t::time_point_t::max(), floor.deadline());
    floor.add(rate_floor_t::time_point_t() + 1001h, 1u << 30);
    EXPECT_EQ(rate_floor_t::time_point_t::max(), floor.deadline());
}

TEST_F(RateFloorTest, a_new_start_forgets_the_last_attempt) {
    rate_floor_t floor;
    const auto t0 = rate_floor_t::time_point_t() + 1000h;
    floor.start(t0);
    floor.add(t0 + 1s, 1u << 20);
    floor.start(t0 + 100s);
    EXPECT_EQ(t0 + 160s, floor.deadline());
}

}  // namespace
