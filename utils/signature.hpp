// Checks the DSA signature (512-bit p, 160-bit q, over SHA-1) that the server
// lists, zone.ini files and LST files carry, against the public key the build
// was configured with. Pure computation on the caller's buffers and read-only
// tables: no state, no allocation in the arithmetic, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "utils/sha1.hpp"

// Results of dsa_verify.
constexpr int dsa_signature_valid = 0;
constexpr int dsa_signature_zero = 0x0707;          // r or s is 0
constexpr int dsa_signature_out_of_range = 0x7707;  // r or s is not below q
constexpr int dsa_signature_mismatch = 0x0F0F;

// The group half of the key material. Numbers are little-endian bytes;
// "Montgomery form" means times 2^512 modulo p.
struct dsa_group_tables_t {
    unsigned char p[64];
    unsigned char q[20];
    // Entry 16 i + k: g^((2k+1) 2^(40 i)) in Montgomery form, i = 0..3, k = 0..15.
    unsigned char generator[64 * 64];
    unsigned char q_conversion_1[20];  // 2^320 mod q
    unsigned char q_conversion_2[20];  // 2^672 mod q
    std::uint16_t p_factor;            // -p^-1 mod 2^16
    std::uint16_t q_factor;            // -q^-1 mod 2^16
};

struct data_signature_key_t {
    dsa_group_tables_t group;
    // Number i: y^(2^(40 i)) in Montgomery form, i = 0..3.
    unsigned char public_key[256];
};

// The key this build trusts; generated at build time from the key file named
// by the CMake setting TAVIK_UPDATE_PUBLIC_KEY.
extern const data_signature_key_t update_signature_key;

// Verifies the 40 signature bytes (r then s, 20 bytes each, little-endian)
// against the finished SHA-1 context. Returns one of the codes above.
int dsa_verify(const dsa_group_tables_t& group, const unsigned char* public_key,
               const unsigned char* signature, const sha1_context_t& ctx);
// Same with the built-in group.
int dsa_verify(const unsigned char* public_key, const unsigned char* signature, const sha1_context_t& ctx);

// True only when `signature_hex` (at least 80 hexadecimal digits, an even
// count; digits past the 80th are ignored) is a valid signature over the
// `size` bytes at `data`. Empty data is never valid. Never throws.
bool verify_data_signature(const data_signature_key_t& key, const void* data, std::size_t size,
                           const std::string& signature_hex);
// Same with the built-in key.
bool verify_data_signature(const void* data, std::size_t size, const std::string& signature_hex);
