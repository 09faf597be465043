// A DSA key of the data-file signature (p, q, g, y and, for signing, x) read
// from a key file, with the checks the build and the signing tool make.
// Used by the build-time table generator, the signing tool and test fixtures;
// plain values, owned by the caller, no threads of its own.
#pragma once

#include <memory>
#include <string>

#include <openssl/bn.h>

namespace tavik_tools {

struct bn_free_t {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using bn_ptr_t = std::unique_ptr<BIGNUM, bn_free_t>;

struct bn_ctx_free_t {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using bn_ctx_ptr_t = std::unique_ptr<BN_CTX, bn_ctx_free_t>;

class dsa_key_t {
public:
    bn_ptr_t p, q, g, y;
    bn_ptr_t x;  // empty for a public key

    bool has_private() const { return static_cast<bool>(x); }
};

// Reads a key file: either the text form ("p = HEX" lines for p, q, g, y and
// optionally x, big-endian hexadecimal, "#" comments) or a PEM DSA public or
// private key. Throws std::runtime_error with a readable text on failure.
dsa_key_t read_dsa_key(const std::string& path);

// Empty when p is a 512-bit prime, q a 160-bit prime dividing p - 1, g of
// order q and 1 < y < p with y^q = 1 mod p; otherwise what is wrong.
std::string check_public_key(const dsa_key_t& key);

// Empty when the key also carries x with 1 <= x < q and g^x = y mod p.
std::string check_private_key(const dsa_key_t& key);

// True when both keys have the same p, q, g and y.
bool same_public_key(const dsa_key_t& a, const dsa_key_t& b);

// A fresh key pair over a new 512/160-bit group (OpenSSL's parameter
// generation; x chosen at random), for tests that need a key of their own.
dsa_key_t generate_dsa_key();

// The key in the text form read_dsa_key reads; with x when `with_private`.
std::string dsa_key_text(const dsa_key_t& key, bool with_private);

}  // namespace tavik_tools
