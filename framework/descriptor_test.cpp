/*
 * Runs a table of accepted and refused texts through the optional parser, then checks that the
 * throwing form reports refusals as std::invalid_argument.
 */
#include "framework/descriptor.hpp"

#include <climits>
#include <stdexcept>

#include <gtest/gtest.h>

#include "framework/errors.hpp"

namespace {

TEST(DescriptorTest, parses_whole_decimal_ints) {
    struct row_t {
        const char* text;
        std::optional<int> expected;
    };
    // The rows meet at the limits: 2147483648 passes the digit loop and fails the final range
    // check, while the twenty nines would overflow long long if the loop did not stop early.
    const row_t rows[] = {
        {"5", 5},
        {"+5", 5},
        {"-5", -5},
        {"0", 0},
        {"007", 7},
        {"2147483647", INT_MAX},
        {"-2147483648", INT_MIN},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"abc", std::nullopt},
        {"5 ", std::nullopt},
        {" 5", std::nullopt},
        {"7x", std::nullopt},
        {"+-5", std::nullopt},
        {"0x10", std::nullopt},
        {"1e3", std::nullopt},
    };
    for (const auto& row : rows)
        EXPECT_EQ(parse_decimal_int(row.text), row.expected) << '"' << row.text << '"';
}

TEST(DescriptorTest, bad_text_throws_without_suite_code) {
    EXPECT_EQ(parse_descriptor("+5"), 5);
    try {
        parse_descriptor("abc");
        FAIL() << "no exception";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Invalid descriptor number \"abc\"");
        // std::invalid_argument matches none of the types that to_error_code looks for, so it ends
        // in the fall-back code.
        EXPECT_EQ(exception_error_code(e), kx::EC_UNEXPECTED_ERROR);
    }
    EXPECT_THROW(parse_descriptor(""), std::invalid_argument);
    EXPECT_THROW(parse_descriptor("2147483648"), std::invalid_argument);
}

}  // namespace
