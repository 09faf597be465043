/*
 * Computes DSA signatures with OpenSSL big numbers, taking the nonce from a hash instead of a
 * random source. A key comes in through load_signing_key, which refuses it unless both halves pass
 * their checks. sign_hex turns the message into H with signature_digest_le, derives the nonce, and
 * prints r and s through to_le_hex. The only state kept between calls is the development key,
 * loaded on first use and constant afterwards.
 */
#include "tools/signer.hpp"

#include <cstdint>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>

namespace tavik_tools {
namespace {

std::string digest(const char* name, const std::string& bytes) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_get_digestbyname(name), nullptr) != 1)
        throw std::runtime_error(std::string("digest ") + name + " failed");
    return std::string(reinterpret_cast<char*>(out), len);
}

// Padding to 20 bytes fixes the width at 40 digits, so r and s can be joined without a separator.
// The value 0x1a2 becomes "a201" followed by 36 zeros.
std::string to_le_hex(const BIGNUM* n) {
    unsigned char le[20];
    if (BN_bn2lebinpad(n, le, sizeof le) != static_cast<int>(sizeof le))
        throw std::runtime_error("signature value does not fit 20 bytes");
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : le) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

}  // namespace

std::string development_key_path() {
    return TAVIK_DEVELOPMENT_PRIVATE_KEY;
}

const dsa_key_t& development_key() {
    // Initialisation of a local static runs once even with several threads; if loading throws, the
    // next call tries again.
    static const dsa_key_t key = load_signing_key(development_key_path());
    return key;
}

dsa_key_t load_signing_key(const std::string& path) {
    dsa_key_t key = read_dsa_key(path);
    std::string problem = check_public_key(key);
    if (problem.empty())
        problem = check_private_key(key);
    if (!problem.empty())
        throw std::runtime_error(path + ": " + problem);
    return key;
}

std::string signature_digest_le(const std::string& bytes) {
    const std::string d = digest("SHA1", bytes);
    std::string h(20, '\0');
    // SHA-1 output holds each word most significant byte first. Only the bytes inside a word are
    // reversed, so a9 99 3e 36 becomes 36 3e 99 a9 and the words keep their order.
    for (int w = 0; w < 5; ++w)
        for (int b = 0; b < 4; ++b)
            h[4 * w + b] = d[4 * w + 3 - b];
    return h;
}

std::string sign_hex(const dsa_key_t& key, const std::string& bytes) {
    if (bytes.size() >= (std::size_t(1) << 29))
        throw std::invalid_argument("cannot sign 512 MiB or more");
    if (!key.has_private())
        throw std::runtime_error("the key has no private half");

    const std::string h_le = signature_digest_le(bytes);
    bn_ctx_ptr_t ctx(BN_CTX_new());
    bn_ptr_t h(BN_lebin2bn(reinterpret_cast<const unsigned char*>(h_le.data()), 20, nullptr));
    bn_ptr_t q1(BN_dup(key.q.get()));
    bn_ptr_t k(BN_new()), kinv(BN_new()), r(BN_new()), s(BN_new()), t(BN_new());
    if (!ctx || !h || !q1 || !k || !kinv || !r || !s || !t)
        throw std::runtime_error("out of memory");
    BN_sub_word(q1.get(), 1);

    unsigned char x_be[20];
    BN_bn2binpad(key.x.get(), x_be, sizeof x_be);
    for (std::uint32_t attempt = 0;; ++attempt) {
        // Deterministic nonce: k = 1 + SHA-512(x, H, attempt) mod (q - 1).
        std::string seed(reinterpret_cast<char*>(x_be), sizeof x_be);
        // The counter is what makes a retry differ: without it a zero r or s would come back on
        // each pass.
        seed += h_le;
        for (int i = 0; i < 4; ++i)
            seed += static_cast<char>(attempt >> (8 * i));
        const std::string wide = digest("SHA512", seed);
        BN_bin2bn(reinterpret_cast<const unsigned char*>(wide.data()), static_cast<int>(wide.size()), t.get());
        // The remainder lies in 0..q-2, so adding 1 gives 1..q-1 and k is never zero. With q = 11,
        // k would range over 1..10.
        BN_mod(k.get(), t.get(), q1.get(), ctx.get());
        BN_add_word(k.get(), 1);
        BN_set_flags(k.get(), BN_FLG_CONSTTIME);

        // r = (g^k mod p) mod q, s = k^-1 (H + x r) mod q.
        BN_mod_exp_mont_consttime(t.get(), key.g.get(), k.get(), key.p.get(), ctx.get(), nullptr);
        BN_mod(r.get(), t.get(), key.q.get(), ctx.get());
        if (BN_is_zero(r.get()))
            continue;
        BN_mod_mul(t.get(), key.x.get(), r.get(), key.q.get(), ctx.get());
        // H can exceed q; the modular addition reduces it.
        BN_mod_add(t.get(), t.get(), h.get(), key.q.get(), ctx.get());
        if (!BN_mod_inverse(kinv.get(), k.get(), key.q.get(), ctx.get()))
            throw std::runtime_error("no inverse of the nonce");
        BN_mod_mul(s.get(), kinv.get(), t.get(), key.q.get(), ctx.get());
        if (BN_is_zero(s.get()))
            continue;
        return to_le_hex(r.get()) + to_le_hex(s.get());
    }
}

std::string sign_hex(const std::string& bytes) {
    return sign_hex(development_key(), bytes);
}

}  // namespace tavik_tools
