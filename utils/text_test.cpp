/*
 * Pins down the results of the text helpers with GoogleTest, mostly through tables of inputs and
 * expected outputs walked by a loop. The table loops use EXPECT_EQ, so one failing row does not
 * stop the others, and the input streamed after it shows which row failed. The tests share no
 * state and can run in any order.
 */
#include "utils/text.hpp"

#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using bytes_t = std::vector<unsigned char>;

// Takes a list of byte values because a string built from a literal would end at the first 0x00.
std::string raw(std::initializer_list<unsigned char> b) {
    return std::string(b.begin(), b.end());
}

TEST(TextTest, hex_encode_is_lower_case_high_half_first) {
    EXPECT_EQ(hex_encode(raw({0x00, 0xab, 0xff})), "00abff");
    EXPECT_EQ(hex_encode(raw({0x0f, 0xf0, 0x7e, 0x80})), "0ff07e80");
    EXPECT_EQ(hex_encode(""), "");
}

TEST(TextTest, hex_decode_cases) {
    struct case_t {
        std::string text;
        bytes_t bytes;
    };
    // Upper and lower case digits may be mixed within one text. The rows with a 'g' show that a
    // bad digit zeroes only its own half of the byte: "1g" gives 0x10 and "g1" gives 0x01.
    const case_t cases[] = {
        {"00abFF", {0x00, 0xab, 0xff}},
        {"00ABff", {0x00, 0xab, 0xff}},
        {"abc", {}},         // odd length
        {"", {}},
        {"zz", {0x00}},      // no digit counts as 0
        {"g1", {0x01}},
        {"1g", {0x10}},
        {"7f80", {0x7f, 0x80}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hex_decode(c.text), c.bytes) << c.text;
}

TEST(TextTest, hex_round_trip_of_every_byte) {
    std::string all;
    // The counter is an int because an unsigned char would wrap before reaching 256 and the loop
    // would not end.
    for (int i = 0; i < 256; ++i)
        all.push_back(static_cast<char>(i));
    const auto decoded = hex_decode(hex_encode(all));
    EXPECT_EQ(std::string(decoded.begin(), decoded.end()), all);
}

TEST(TextTest, base64_cases) {
    struct case_t {
        std::string in;
        std::string out;
    };
    // Lengths of 0 to 4 bytes cover no padding, one '=' and two. The bytes 0xfb 0xff split into
    // 62, 63 and 60, which reaches the last two characters of the alphabet: "+/8=".
    const case_t cases[] = {
        {"", ""},
        {"a", "YQ=="},
        {"ab", "YWI="},
        {"abc", "YWJj"},
        {"abcd", "YWJjZA=="},
        {"user:password", "dXOdmcazLCVlf29zKA=="},
        {raw({0xfb, 0xff}), "+/8="},
        {raw({0x00, 0x00, 0x00}), "AAAA"},
        {raw({0xff, 0xff, 0xff}), "////"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(base64_encode(c.in), c.out) << c.in;
}

TEST(TextTest, base64_of_long_input_is_one_line) {
    // 60 bytes make 20 full groups, so 80 characters, longer than the 76 at which MIME encoders
    // break lines. One more byte adds a whole padded group, giving 84.
    const std::string out = base64_encode(std::string(60, 'x'));
    EXPECT_EQ(out.size(), 80u);
    EXPECT_EQ(out.find('\n'), std::string::npos);
    EXPECT_EQ(base64_encode(std::string(61, 'x')).size(), 84u);
}

TEST(TextTest, character_classes) {
    // Runs over the full range of char, signed or not; an int counter can pass CHAR_MAX and end
    // the loop.
    for (int i = CHAR_MIN; i <= CHAR_MAX; ++i) {
        const char c = static_cast<char>(i);
        EXPECT_EQ(is_decimal_digit(c), c >= '0' && c <= '9') << i;
        EXPECT_EQ(is_space(c), c == '\t' || c == '\n' || c == '\r' || c == ' ') << i;
    }
}

TEST(TextTest, skip_spaces) {
    const std::string s = " \t\r\nab ";
    EXPECT_EQ(skip_spaces(s.data(), s.data() + s.size()), s.data() + 4);
    const std::string blank = " \t ";
    EXPECT_EQ(skip_spaces(blank.data(), blank.data() + blank.size()), blank.data() + blank.size());
    // An empty range returns its start, even though a blank stands there.
    EXPECT_EQ(skip_spaces(s.data(), s.data()), s.data());
    // std::isspace accepts a vertical tab in the "C" locale, but is_space does not, so nothing is
    // skipped.
    const std::string vt = "\va";
    EXPECT_EQ(skip_spaces(vt.data(), vt.data() + vt.size()), vt.data());
}

TEST(TextTest, trim_spaces_cases) {
    struct case_t {
        std::string in;
        std::string out;
    };
    // Blanks inside the text stay, and an all-blank text becomes empty.
    const case_t cases[] = {
        {"\t a b\r\n", "a b"},
        {"     ", ""},
        {"", ""},
        {"x", "x"},
        {"\va\f", "\va\f"},  // vertical tab and form feed stay
        {" \v ", "\v"},
    };
    for (auto c : cases) {
        std::string s = c.in;
        trim_spaces(s);
        EXPECT_EQ(s, c.out) << c.in;
    }
}

TEST(TextTest, to_upper_in_place) {
    // Quotes, digits, blanks and '=' must come through unchanged.
    std::string s = "Basic realm=\"x\" 09z";
    to_upper_in_place(s);
    EXPECT_EQ(s, "BASIC REALM=\"X\" 09Z");
}

TEST(TextTest, string_to_long_cases) {
    struct case_t {
        std::string in;
        long out;
    };
    // Base 10 is fixed: "007" is not read as octal, and "0x10" stops at the 'x' and gives 0.
    const case_t cases[] = {
        {"42", 42}, {"  -17", -17}, {"+8", 8}, {"12abc", 12}, {"abc", 0}, {"", 0}, {"007", 7}, {"0x10", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(string_to_long(c.in), c.out) << c.in;
}

}  // namespace
