// Parsing of the descriptor numbers that the environment hands the process
// (COM_TAVIK_MONITOR, COM_TAVIK_CLIENT_FD, COM_TAVIK_ADD_LOG_PIPE). Pure functions.
#pragma once

#include <optional>
#include <string>

// The whole text as a signed 32-bit int: an optional sign, decimal digits, nothing else.
std::optional<int> parse_decimal_int(const std::string& text);

// As parse_decimal_int; throws std::invalid_argument (no suite code) for any other text.
int parse_descriptor(const std::string& text);
