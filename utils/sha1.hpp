// SHA-1 of the signed list files, kept as the service's own small code so the
// signature check depends on nothing but its tables. The context lives on the
// caller's stack, one per check; any number of contexts may run on any threads.
#pragma once

#include <cstddef>
#include <cstdint>

struct sha1_context_t {
    std::uint32_t h[5];         // state words; the digest after sha1_final
    std::uint32_t byte_count;   // bytes hashed so far, modulo 2^32
    unsigned word_index;        // word of `block` being filled
    std::uint32_t block[16];    // the block being filled, bytes packed big-endian
    unsigned bytes_missing;     // bytes still missing in the current word (4..1)
};

void sha1_init(sha1_context_t& ctx);
void sha1_update(const void* data, std::size_t size, sha1_context_t& ctx);
// Pads and finishes; the length field is 8 * byte_count in its low 32 bits and
// 0 above, which is standard SHA-1 for anything under 512 MiB.
void sha1_final(sha1_context_t& ctx);
