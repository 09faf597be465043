/*
 * Checks the SHA-1 context against OpenSSL and a known answer, splitting the input in many ways so
 * that partly filled words and blocks carry over from one update to the next. A context goes
 * through sha1_init, then its updates, then sha1_final, and only after that are its state words
 * read as the digest.
 */
#include "utils/sha1.hpp"

#include <random>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace {

std::string reference_sha1(const std::string& bytes) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EXPECT_EQ(1, EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_sha1(), nullptr));
    return std::string(reinterpret_cast<char*>(out), len);
}

// The state words as the standard digest string (h0 first, big-endian).
std::string digest_of(const sha1_context_t& ctx) {
    std::string d;
    for (std::uint32_t w : ctx.h)
        for (int shift = 24; shift >= 0; shift -= 8)
            d += static_cast<char>(w >> shift);
    return d;
}

std::string sha1_in_pieces(const std::string& bytes, std::size_t piece) {
    sha1_context_t ctx;
    sha1_init(ctx);
    // The last piece is cut to the bytes left. Empty input makes no update call at all, and piece
    // must not be 0 or the loop would never advance.
    for (std::size_t at = 0; at < bytes.size(); at += piece)
        sha1_update(bytes.data() + at, std::min(piece, bytes.size() - at), ctx);
    sha1_final(ctx);
    return digest_of(ctx);
}

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(gen());
    return s;
}

TEST(Sha1Test, matches_open_ssl_for_zero_to_sixty_four_bytes) {
    const std::string data = random_bytes(64, 1);
    // Up to 55 bytes, the 0x80 byte and the length fit into the same block; from 56 to 63 the
    // padding spills into a second one, and 64 leaves a full block followed by one of padding
    // alone.
    for (std::size_t n = 0; n <= 64; ++n) {
        const std::string part = data.substr(0, n);
        EXPECT_EQ(reference_sha1(part), sha1_in_pieces(part, 64)) << n << " bytes";
    }
}

TEST(Sha1Test, known_answers) {
    // FIPS 180 examples.
    EXPECT_EQ(reference_sha1("abc"), sha1_in_pieces("abc", 3));
    // These 56 bytes fill words 0 to 13, so the 0x80 byte lands in word 14 and the length has to
    // go into a second block.
    const std::string two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    sha1_context_t ctx;
    sha1_init(ctx);
    sha1_update(two_blocks.data(), two_blocks.size(), ctx);
    sha1_final(ctx);
    EXPECT_EQ(0x84983E44u, ctx.h[0]);
    EXPECT_EQ(0x1C3BD26Eu, ctx.h[1]);
    EXPECT_EQ(0xBAAE4AA1u, ctx.h[2]);
    EXPECT_EQ(0xF95129E5u, ctx.h[3]);
    EXPECT_EQ(0xE54670F1u, ctx.h[4]);
}

TEST(Sha1Test, many_blocks_fed_in_pieces_of_every_size) {
    // 613 bytes are nine blocks and 37 bytes, and the tail ends one byte into a word.
    const std::string data = random_bytes(64 * 9 + 37, 2);
    const std::string expected = reference_sha1(data);
    for (std::size_t piece = 1; piece <= data.size(); ++piece)
        ASSERT_EQ(expected, sha1_in_pieces(data, piece)) << "pieces of " << piece;
}

TEST(Sha1Test, irregular_pieces_across_word_and_block_edges) {
    const std::string data = random_bytes(4099, 3);
    std::mt19937 gen(4);
    for (int round = 0; round < 200; ++round) {
        sha1_context_t ctx;
        sha1_init(ctx);
        for (std::size_t at = 0; at < data.size();) {
            // The length can be 0, so an empty update must leave the context unchanged; at most
            // 149 bytes can span more than two blocks.
            const std::size_t n = std::min<std::size_t>(gen() % 150, data.size() - at);
            sha1_update(data.data() + at, n, ctx);
            at += n;
        }
        sha1_final(ctx);
        ASSERT_EQ(reference_sha1(data), digest_of(ctx)) << "round " << round;
    }
}

TEST(Sha1Test, length_field_is_thirty_two_bit_byte_count_times_eight) {
    // The byte counter is 32 bits wide: a count 2^29 larger gives the same
    // length field, as after hashing 512 MiB more.
    const std::string data = random_bytes(100, 5);
    sha1_context_t ctx;
    sha1_init(ctx);
    sha1_update(data.data(), data.size(), ctx);
    EXPECT_EQ(100u, ctx.byte_count);
    // (100 + 2^29) * 8 is 800 + 2^32, which leaves 800 in 32 bits, the length of the real input.
    ctx.byte_count += 1u << 29;
    sha1_final(ctx);
    EXPECT_EQ(reference_sha1(data), digest_of(ctx));
}

}  // namespace
