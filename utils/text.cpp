/*
 * Turns raw bytes into hexadecimal or base64 text, reads hexadecimal back, and supplies small
 * helpers for scanning and converting text. The encoders and hex_decode build new objects, while
 * trim_spaces and to_upper_in_place change their argument. Both skip_spaces and trim_spaces rely
 * on is_space, so a change there shifts both. Malformed hexadecimal or numbers raise no error, so
 * a caller that must tell them from a real zero has to check first.
 */
#include "utils/text.hpp"

#include <cctype>
#include <cstdlib>

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 0;
}

}  // namespace

std::string hex_encode(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        // A negative char would give a negative index after the shift. 0xab gives 10 and 11, hence
        // "ab".
        const auto b = static_cast<unsigned char>(c);
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 0x0f]);
    }
    return text;
}

std::vector<unsigned char> hex_decode(const std::string& text) {
    std::vector<unsigned char> bytes;
    if (text.empty() || text.size() % 2 != 0)
        return bytes;
    bytes.reserve(text.size() / 2);
    // The even length checked above keeps i + 1 in range.
    for (std::string::size_type i = 0; i < text.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>((hex_value(text[i]) << 4) | hex_value(text[i + 1])));
    return bytes;
}

std::string base64_encode(const std::string& bytes) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    // Each started group of three bytes takes four characters: 4 bytes need (4 + 2) / 3 * 4 = 8.
    text.reserve((bytes.size() + 2) / 3 * 4);
    std::string::size_type i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned long group = (static_cast<unsigned long>(static_cast<unsigned char>(bytes[i])) << 16) |
                                    (static_cast<unsigned long>(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                                    static_cast<unsigned char>(bytes[i + 2]);
        text.push_back(alphabet[(group >> 18) & 0x3f]);
        text.push_back(alphabet[(group >> 12) & 0x3f]);
        text.push_back(alphabet[(group >> 6) & 0x3f]);
        text.push_back(alphabet[group & 0x3f]);
    }
    const auto rest = bytes.size() - i;
    if (rest > 0) {
        // The absent bytes count as zero bits. A lone "a" (0x61) gives indexes 24 and 16, "YQ",
        // and then two '='.
        unsigned long group = static_cast<unsigned long>(static_cast<unsigned char>(bytes[i])) << 16;
        if (rest == 2)
            group |= static_cast<unsigned long>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        text.push_back(alphabet[(group >> 18) & 0x3f]);
        text.push_back(alphabet[(group >> 12) & 0x3f]);
        text.push_back(rest == 2 ? alphabet[(group >> 6) & 0x3f] : '=');
        text.push_back('=');
    }
    return text;
}

bool is_decimal_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_space(char c) {
    return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}

const char* skip_spaces(const char* begin, const char* end) {
    // The end test comes first, so *end is never read.
    while (begin != end && is_space(*begin))
        ++begin;
    return begin;
}

void trim_spaces(std::string& text) {
    std::string::size_type first = 0;
    while (first < text.size() && is_space(text[first]))
        ++first;
    text.erase(0, first);
    // Measured after the front is cut; an all-blank text is already empty here.
    std::string::size_type last = text.size();
    while (last > 0 && is_space(text[last - 1]))
        --last;
    text.erase(last);
}

void to_upper_in_place(std::string& text) {
    // toupper() is undefined for negative values other than EOF, hence the inner cast.
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

long string_to_long(const std::string& text) {
    // A value out of range comes back as LONG_MAX or LONG_MIN, and an embedded NUL ends the
    // number.
    return std::strtol(text.c_str(), nullptr, 10);
}
