#include "utils/sha1.hpp"

namespace {

std::uint32_t rotl(std::uint32_t v, int n) {
    return (v << n) | (v >> (32 - n));
}

// The message schedule, computed in place in a ring of 16 words.
inline std::uint32_t schedule(std::uint32_t* w, int i) {
    if (i < 16)
        return w[i];
    const std::uint32_t v = rotl(w[(i + 13) & 15] ^ w[(i + 8) & 15] ^ w[(i + 2) & 15] ^ w[i & 15], 1);
    w[i & 15] = v;
    return v;
}

void compress(std::uint32_t* h, const std::uint32_t* block) {
    std::uint32_t w[16];
    for (int i = 0; i < 16; ++i)
        w[i] = block[i];
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    auto step = [&](std::uint32_t f, std::uint32_t k, std::uint32_t wi) {
        const std::uint32_t t = rotl(a, 5) + f + e + k + wi;
        e = d;
        d = c;
        c = rotl(b, 30);
        b = a;
        a = t;
    };
    // One loop per round function keeps the bodies free of branches.
#pragma GCC unroll 20
    for (int i = 0; i < 20; ++i)
        step(d ^ (b & (c ^ d)), 0x5A827999u, schedule(w, i));
#pragma GCC unroll 20
    for (int i = 20; i < 40; ++i)
        step(b ^ c ^ d, 0x6ED9EBA1u, schedule(w, i));
#pragma GCC unroll 20
    for (int i = 40; i < 60; ++i)
        step((b & c) | (d & (b | c)), 0x8F1BBCDCu, schedule(w, i));
#pragma GCC unroll 20
    for (int i = 60; i < 80; ++i)
        step(b ^ c ^ d, 0xCA62C1D6u, schedule(w, i));
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
}

// Adds one byte to the block without counting it (the padding uses this too).
void put_byte(sha1_context_t& ctx, unsigned char byte) {
    ctx.block[ctx.word_index] = (ctx.block[ctx.word_index] << 8) | byte;
    if (--ctx.bytes_missing != 0)
        return;
    ctx.bytes_missing = 4;
    if (++ctx.word_index == 16) {
        compress(ctx.h, ctx.block);
        ctx.word_index = 0;
    }
}

std::uint32_t load_be32(const unsigned char* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

}  // namespace

void sha1_init(sha1_context_t& ctx) {
    ctx.h[0] = 0x67452301u;
    ctx.h[1] = 0xEFCDAB89u;
    ctx.h[2] = 0x98BADCFEu;
    ctx.h[3] = 0x10325476u;
    ctx.h[4] = 0xC3D2E1F0u;
    ctx.byte_count = 0;
    ctx.word_index = 0;
    for (auto& w : ctx.block)
        w = 0;
    ctx.bytes_missing = 4;
}

void sha1_update(const void* data, std::size_t size, sha1_context_t& ctx) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    ctx.byte_count += static_cast<std::uint32_t>(size);  // a 32-bit counter by design
    // Finish a partly filled word byte by byte, then move whole words and blocks.
    while (size != 0 && ctx.bytes_missing != 4) {
        put_byte(ctx, *p++);
        --size;
    }
    while (size >= 4) {
        if (ctx.word_index == 0 && size >= 64) {
            std::uint32_t block[16];
            for (int i = 0; i < 16; ++i)
                block[i] = load_be32(p + 4 * i);
            compress(ctx.h, block);
            p += 64;
            size -= 64;
            continue;
        }
        ctx.block[ctx.word_index] = load_be32(p);
        p += 4;
        size -= 4;
        if (++ctx.word_index == 16) {
            compress(ctx.h, ctx.block);
            ctx.word_index = 0;
        }
    }
    while (size != 0) {
        put_byte(ctx, *p++);
        --size;
    }
}

void sha1_final(sha1_context_t& ctx) {
    const std::uint32_t bit_count = ctx.byte_count * 8u;
    put_byte(ctx, 0x80);
    while (!(ctx.word_index == 14 && ctx.bytes_missing == 4))
        put_byte(ctx, 0);
    // The length field: 0 in the high word, the 32-bit bit count in the low one.
    ctx.block[14] = 0;
    ctx.block[15] = bit_count;
    compress(ctx.h, ctx.block);
    ctx.word_index = 0;
}
