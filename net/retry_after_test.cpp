/*
 * Checks retry_after_end against a fixed clock, so the expected ends are constants. One table
 * pairs header values with the end they give or with a refusal, and a single loop runs them. A
 * separate test covers a count too large for the clock.
 */
#include "net/retry_after.hpp"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// 2027-01-03 06:00:00 UTC, a Sunday.
constexpr std::time_t now = 1798956000;

struct case_t {
    const char* value;
    bool valid;
    std::time_t end;  // when valid
};

TEST(RetryAfterTest, delta_seconds_and_the_three_date_forms_are_read_and_anything_else_is_refused) {
    // Two-digit years depend on the year of now, 2027: 68 gives 2068, within 50 years, and stays,
    // while 80 gives 2080, past 2077, and becomes 1980. 23:59:60 is read as second 59, one second
    // before 2027 begins.
    const std::vector<case_t> cases = {
        {"120", true, now + 120},
        {"0", true, now},
        {"0000120", true, now + 120},
        {"Sun, 03 Jan 2027 07:00:00 GMT", true, now + 3600},
        {"Sunday, 03-Jan-27 07:00:00 GMT", true, now + 3600},
        {"Sun Jan  3 07:00:00 2027", true, now + 3600},
        {"Sat, 02 Jan 2027 06:00:00 GMT", true, now - 86400},
        {"Thu, 31 Dec 2026 23:59:60 GMT", true, 1798761599},
        {"Tuesday, 03-Jan-68 07:00:00 GMT", true, 3092799600},
        {"Thursday, 03-Jan-80 07:00:00 GMT", true, 315730800},
        {"", false, 0},
        {" 120", false, 0},
        {"120 ", false, 0},
        {"+120", false, 0},
        {"-1", false, 0},
        {"1.5", false, 0},
        {"soon", false, 0},
        {"Sun, 3 Jan 2027 07:00:00 GMT", false, 0},
        {"Mon, 03 Jan 2027 07:00:00 GMT", false, 0},
        {"Sun, 03 Jan 2027 07:00:00 UTC", false, 0},
        {"Sun, 03 Jan 2027 07:00:00 GMT ", false, 0},
        {"sun, 03 jan 2027 07:00:00 GMT", false, 0},
        {"Sun, 03 Jan 2027 24:00:00 GMT", false, 0},
        {"Sun, 03 Jan 2027 07:60:00 GMT", false, 0},
        {"Wed, 31 Feb 2027 07:00:00 GMT", false, 0},
        {"Sun, 03-Jan-27 07:00:00 GMT", false, 0},
        {"Sunday, 03 Jan 2027 07:00:00 GMT", false, 0},
        {"Sun Jan 03 07:00:00 2027 GMT", false, 0},
        {"Sun Jan 3 07:00:00 2027", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const auto end = upd::retry_after_end(c.value, now);
        // A mismatch leaves the test here, so an empty end is not dereferenced below.
        ASSERT_EQ(c.valid, static_cast<bool>(end));
        if (c.valid)
            EXPECT_EQ(c.end, *end);
    }
}

TEST(RetryAfterTest, a_count_beyond_the_clock_ends_at_the_clock_s_last_second) {
    // The digit loop stops early and returns now + room; room is the maximum less now, so the sum
    // cannot overflow.
    const auto end = upd::retry_after_end(std::string(40, '9'), now);
    ASSERT_TRUE(end);
    EXPECT_EQ(std::numeric_limits<std::time_t>::max(), *end);
}

}  // namespace
