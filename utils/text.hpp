// Hexadecimal and base64 text and the character tests used when parsing header
// lines and list files. Stateless free functions, safe on any thread.
#pragma once

#include <string>
#include <vector>

// Lower-case hexadecimal, two digits per byte, high half first.
std::string hex_encode(const std::string& bytes);

// Each pair of characters gives one byte; a character that is no hexadecimal digit
// counts as 0. An empty or odd-length text gives nothing.
std::vector<unsigned char> hex_decode(const std::string& text);

// Standard base64 (RFC 4648 alphabet, '=' padding), one unbroken line.
std::string base64_encode(const std::string& bytes);

bool is_decimal_digit(char c);

// Tab, line feed, carriage return and blank only.
bool is_space(char c);

// The first position in [begin, end) that is not is_space, or end.
const char* skip_spaces(const char* begin, const char* end);

// Removes is_space characters at both ends.
void trim_spaces(std::string& text);

void to_upper_in_place(std::string& text);

// strtol() in base 10: leading white space and a sign accepted, stops at the first
// non-digit, no digits give 0.
long string_to_long(const std::string& text);
