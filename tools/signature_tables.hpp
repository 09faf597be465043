// Turns a checked DSA public key into the tables the service's signature check
// reads (generator table, stored key powers, conversion constants, Montgomery
// factors) and writes them as C++ source. Used by the build-time generator and
// by tests that run the check with a key of their own.
#pragma once

#include <string>

#include "tools/dsa_key.hpp"
#include "utils/signature.hpp"

namespace tavik_tools {

// The key must pass check_public_key. Throws std::runtime_error otherwise.
data_signature_key_t make_signature_tables(const dsa_key_t& key);

// C++ source defining update_signature_key with the tables.
std::string signature_tables_source(const data_signature_key_t& tables, const std::string& origin);

}  // namespace tavik_tools
