// Signs bytes the way the service checks them: DSA over the little-endian
// number H of the SHA-1 state words, printed as 80 hexadecimal digits (r then
// s, 20 bytes each, least significant first). For the signing tool and for
// test fixtures; stateless, callable from any thread.
#pragma once

#include <string>

#include "tools/dsa_key.hpp"

namespace tavik_tools {

// The development key pair (private half under tests/keys), read and checked
// once. Throws std::runtime_error when the file is missing or broken.
const dsa_key_t& development_key();

// Path of the development private key file in the source tree.
std::string development_key_path();

// Reads a private key file and checks it (group, x, y = g^x).
dsa_key_t load_signing_key(const std::string& path);

// The 80 lower-case hexadecimal digits of a signature over the bytes. The
// nonce is derived from x and H, so the same bytes always give the same text.
// Throws std::invalid_argument for 512 MiB or more (the service's byte count
// is 32 bits wide) and std::runtime_error for a key without x.
std::string sign_hex(const dsa_key_t& key, const std::string& bytes);

// Same with the development key.
std::string sign_hex(const std::string& bytes);

// The 20 bytes of H, least significant first: the SHA-1 state words h0..h4,
// each as a little-endian 32-bit number.
std::string signature_digest_le(const std::string& bytes);

}  // namespace tavik_tools
