/*
 * Scans a text digit by digit into a wider integer and range-checks it; the throwing form only
 * wraps the optional one.
 */
#include "framework/descriptor.hpp"

#include <climits>
#include <stdexcept>

std::optional<int> parse_decimal_int(const std::string& text) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i == text.size())
        return std::nullopt;
    // Accumulate towards the sign so that INT_MIN fits.
    long long value = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
        // Checked after each digit, so the next multiplication cannot overflow, however long the
        // text is.
        if (value > static_cast<long long>(INT_MAX) + 1)
            return std::nullopt;
    }
    if (negative)
        value = -value;
    // The loop admits 2147483648 for either sign; only the negated value fits, as INT_MIN.
    if (value > INT_MAX || value < INT_MIN)
        return std::nullopt;
    return static_cast<int>(value);
}

int parse_descriptor(const std::string& text) {
    if (auto value = parse_decimal_int(text))
        return *value;
    throw std::invalid_argument("Invalid descriptor number \"" + text + "\"");
}
