/*
 * Compares the verifier with the project's signing tool, with OpenSSL's own DSA and with a plain
 * BIGNUM calculation. The fixture turns the development key into lookup tables. Its tests pass a
 * signature as 40 raw bytes to get the exact result code, as 80 hexadecimal digits to get a yes or
 * no, or both ways. The digest is a little-endian number here but big-endian at OpenSSL's sign and
 * verify calls, so it is reversed on the way there. The last test leaves the fixture and checks
 * the tables compiled into the library.
 */
#include "utils/signature.hpp"

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/dsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "tools/signature_tables.hpp"
#include "tools/signer.hpp"

namespace {

using tavik_tools::bn_ptr_t;
using tavik_tools::dsa_key_t;

struct ctx_free_t {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct pkey_free_t {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct pkey_ctx_free_t {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

std::string to_hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string t;
    for (unsigned char b : bytes) {
        t += digits[b >> 4];
        t += digits[b & 15];
    }
    return t;
}

// Two digits make one byte, so an odd last digit is dropped. A pair such as "zz" makes std::stoi
// throw.
std::string from_hex(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    return out;
}

// Pads with zero bytes at the high end, so 1 becomes 01 followed by nineteen 00. A number that
// needs more than 20 bytes makes the conversion return -1, which fails the test.
std::string le20(const BIGNUM* n) {
    unsigned char b[20];
    EXPECT_EQ(20, BN_bn2lebinpad(n, b, 20));
    return std::string(reinterpret_cast<char*>(b), 20);
}

bn_ptr_t from_le(const std::string& bytes) {
    return bn_ptr_t(BN_lebin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()), nullptr));
}

// dsa_verify takes a finished context, so sha1_final has to run before the context is handed out.
sha1_context_t hashed(const std::string& data) {
    sha1_context_t ctx;
    sha1_init(ctx);
    sha1_update(data.data(), data.size(), ctx);
    sha1_final(ctx);
    return ctx;
}

// Plain DSA verification on BIGNUM with the same result codes, over H.
int reference_verify(const dsa_key_t& key, const std::string& h_le, const std::string& sig) {
    std::unique_ptr<BN_CTX, ctx_free_t> ctx(BN_CTX_new());
    bn_ptr_t r = from_le(sig.substr(0, 20)), s = from_le(sig.substr(20, 20)), h = from_le(h_le);
    // r is judged completely before s, the order the verifier's codes also follow. Zero is never
    // at or above q, so testing the range first cannot hide a zero.
    for (const BIGNUM* v : {r.get(), s.get()}) {
        if (BN_cmp(v, key.q.get()) >= 0)
            return 0x7707;
        if (BN_is_zero(v))
            return 0x0707;
    }
    // Computes w = s^-1, u1 = H w and u2 = r w modulo q, then (g^u1 y^u2 mod p) mod q, which
    // equals r for a valid signature. The inverse exists because the loop above leaves s between 1
    // and q-1 and q is prime.
    bn_ptr_t w(BN_new()), u1(BN_new()), u2(BN_new()), a(BN_new()), b(BN_new());
    BN_mod_inverse(w.get(), s.get(), key.q.get(), ctx.get());
    BN_mod_mul(u1.get(), h.get(), w.get(), key.q.get(), ctx.get());
    BN_mod_mul(u2.get(), r.get(), w.get(), key.q.get(), ctx.get());
    BN_mod_exp(a.get(), key.g.get(), u1.get(), key.p.get(), ctx.get());
    BN_mod_exp(b.get(), key.y.get(), u2.get(), key.p.get(), ctx.get());
    BN_mod_mul(a.get(), a.get(), b.get(), key.p.get(), ctx.get());
    BN_mod(a.get(), a.get(), key.q.get(), ctx.get());
    return BN_cmp(a.get(), r.get()) == 0 ? 0 : 0x0F0F;
}

std::string reversed(std::string s) {
    return std::string(s.rbegin(), s.rend());
}

// The key does not depend on the BIO once it is read, so the BIO is freed here. A failed read
// gives an empty pointer, which the tests assert on before using it.
std::unique_ptr<EVP_PKEY, pkey_free_t> read_pem(const std::string& path, bool priv) {
    BIO* bio = BIO_new_file(path.c_str(), "r");
    EXPECT_NE(nullptr, bio) << path;
    EVP_PKEY* k = priv ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr)
                       : PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return std::unique_ptr<EVP_PKEY, pkey_free_t>(k);
}

// OpenSSL's own DSA signature over a 20-byte big-endian number, as our 80 digits.
std::string openssl_sign_hex(EVP_PKEY* pkey, const std::string& number_be) {
    // No digest is set on this context, so OpenSSL signs the 20 bytes as they are and does not
    // hash them again.
    std::unique_ptr<EVP_PKEY_CTX, pkey_ctx_free_t> pctx(EVP_PKEY_CTX_new(pkey, nullptr));
    EXPECT_EQ(1, EVP_PKEY_sign_init(pctx.get()));
    // Two integers of at most 21 bytes each, with their headers, need no more than 48 bytes.
    // der_len goes in as the capacity and comes back as the length used.
    unsigned char der[128];
    size_t der_len = sizeof der;
    EXPECT_EQ(1, EVP_PKEY_sign(pctx.get(), der, &der_len, reinterpret_cast<const unsigned char*>(number_be.data()),
                               number_be.size()));
    // d2i_DSA_SIG moves the pointer it is given, so it gets a copy and not the array itself.
    const unsigned char* in = der;
    DSA_SIG* sig = d2i_DSA_SIG(nullptr, &in, long(der_len));
    EXPECT_NE(nullptr, sig);
    const BIGNUM *r = nullptr, *s = nullptr;
    // r and s still belong to sig after this call, so they must be turned into text before sig is
    // freed.
    DSA_SIG_get0(sig, &r, &s);
    const std::string text = to_hex(le20(r) + le20(s));
    DSA_SIG_free(sig);
    return text;
}

class SignatureTest : public ::testing::Test {
protected:
    SignatureTest() : key_(tavik_tools::development_key()), tables_(tavik_tools::make_signature_tables(key_)) {}

    bool verify(const std::string& data, const std::string& text) const {
        return verify_data_signature(tables_, data.data(), data.size(), text);
    }
    // Goes straight to dsa_verify, without the text parsing and the empty-data check that `verify`
    // passes through. sig_bytes must hold at least 40 bytes; nothing here checks that.
    int code(const std::string& data, const std::string& sig_bytes) const {
        return dsa_verify(tables_.group, tables_.public_key, reinterpret_cast<const unsigned char*>(sig_bytes.data()),
                          hashed(data));
    }

    // Must stay declared before tables_, which is built from it: members are initialised in
    // declaration order.
    const dsa_key_t& key_;
    const data_signature_key_t tables_;
};

TEST_F(SignatureTest, signatures_of_the_signing_tool_verify) {
    std::mt19937 gen(7);
    // 55 bytes are the most that fit one 64-byte SHA-1 block along with the padding byte and the
    // 8-byte length; 56 bytes need a second block. The other sizes cover exactly one block, one
    // byte more, and many blocks.
    for (std::size_t n : {1, 3, 55, 56, 64, 65, 1000, 70000}) {
        std::string data(n, '\0');
        for (auto& c : data)
            c = static_cast<char>(gen());
        const std::string sig = tavik_tools::sign_hex(key_, data);
        ASSERT_EQ(80u, sig.size());
        EXPECT_TRUE(verify(data, sig)) << n << " bytes";
        EXPECT_EQ(0, code(data, from_hex(sig))) << n << " bytes";
    }
}

TEST_F(SignatureTest, signature_independent_of_our_signer_verifies) {
    // OpenSSL signs H (given to it big-endian) with the PEM form of the key;
    // and it accepts what our signer made, so neither side hides a shared slip.
    auto priv = read_pem(TAVIK_SOURCE_DIR "/tests/keys/development_private.pem", true);
    auto pub = read_pem(TAVIK_SOURCE_DIR "/keys/development_public.pem", false);
    ASSERT_TRUE(priv && pub);
    for (const std::string data : {"update.zsl body", "x", "[zone]\nurl=http://127.0.0.1/\n"}) {
        const std::string h_be = reversed(tavik_tools::signature_digest_le(data));
        EXPECT_TRUE(verify(data, openssl_sign_hex(priv.get(), h_be))) << data;

        const std::string ours = from_hex(tavik_tools::sign_hex(key_, data));
        std::unique_ptr<DSA_SIG, decltype(&DSA_SIG_free)> sig(DSA_SIG_new(), DSA_SIG_free);
        // DSA_SIG_set0 takes ownership of both numbers, hence the release() calls; keeping them in
        // the smart pointers would free them twice.
        DSA_SIG_set0(sig.get(), from_le(ours.substr(0, 20)).release(), from_le(ours.substr(20, 20)).release());
        unsigned char der[128];
        unsigned char* out = der;
        // i2d_DSA_SIG moves `out` past the bytes it wrote, while `der` still points to their start
        // for the verify call.
        const int der_len = i2d_DSA_SIG(sig.get(), &out);
        std::unique_ptr<EVP_PKEY_CTX, pkey_ctx_free_t> pctx(EVP_PKEY_CTX_new(pub.get(), nullptr));
        ASSERT_EQ(1, EVP_PKEY_verify_init(pctx.get()));
        // Compared with exactly 1, because a mismatch gives 0 and other errors can give a negative
        // value, which would count as true.
        EXPECT_EQ(1, EVP_PKEY_verify(pctx.get(), der, size_t(der_len),
                                     reinterpret_cast<const unsigned char*>(h_be.data()), h_be.size()))
            << data;
    }
}

TEST_F(SignatureTest, signature_over_the_big_endian_digest_is_rejected) {
    // The standard digest string read as a big-endian number puts h0 on top.
    auto priv = read_pem(TAVIK_SOURCE_DIR "/tests/keys/development_private.pem", true);
    ASSERT_TRUE(priv);
    const std::string data = "signed list";
    unsigned char d[20];
    unsigned int len = 0;
    ASSERT_EQ(1, EVP_Digest(data.data(), data.size(), d, &len, EVP_sha1(), nullptr));
    // This signature is correct for the number OpenSSL was given. Its r and s are therefore in
    // range, and the refusal must come from the final comparison, not from a range code.
    const std::string sig = openssl_sign_hex(priv.get(), std::string(reinterpret_cast<char*>(d), 20));
    EXPECT_FALSE(verify(data, sig));
    EXPECT_EQ(0x0F0F, code(data, from_hex(sig)));
}

TEST_F(SignatureTest, result_codes_for_bad_values_in_order) {
    const std::string data = "zone.ini";
    const std::string good = from_hex(tavik_tools::sign_hex(key_, data));
    const std::string r = good.substr(0, 20), s = good.substr(20, 20);
    const std::string zero(20, '\0'), q = le20(key_.q.get()), all_ones(20, '\xff');
    // q-1 is the largest r that passes the range check, so it has to reach the arithmetic and fail
    // there. The subtraction works on a copy because the key is shared.
    bn_ptr_t q_minus_1(BN_dup(key_.q.get()));
    BN_sub_word(q_minus_1.get(), 1);

    struct case_t {
        const char* name;
        std::string sig;
        int expected;
    } cases[] = {
        {"valid", r + s, 0},
        {"r zero", zero + s, 0x0707},
        {"r equal to q", q + s, 0x7707},
        {"r above q", all_ones + s, 0x7707},
        {"s zero", r + zero, 0x0707},
        {"s equal to q", r + q, 0x7707},
        {"r checked before s", zero + q, 0x0707},
        {"r range before s", q + zero, 0x7707},
        {"r q-1 mismatches", le20(q_minus_1.get()) + s, 0x0F0F},
        {"r and s swapped", s + r, 0x0F0F},
    };
    // The two cases with both halves bad pin the order: 0 followed by q must give 0x0707, and q
    // followed by 0 must give 0x7707. Checking s first would swap these codes.
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, code(data, c.sig)) << c.name;
        EXPECT_EQ(c.expected == 0, verify(data, to_hex(c.sig))) << c.name;
    }
}

TEST_F(SignatureTest, flipped_data_byte_mismatches) {
    std::string data = "file list\nabc 123\n";
    const std::string sig = tavik_tools::sign_hex(key_, data);
    // One bit changes at each position in turn while the signature stays the same, so r and s
    // remain in range and only the mismatch code is right.
    for (std::size_t i = 0; i < data.size(); ++i) {
        std::string bad = data;
        bad[i] = static_cast<char>(bad[i] ^ 0x01);
        EXPECT_EQ(0x0F0F, code(bad, from_hex(sig))) << "byte " << i;
        EXPECT_FALSE(verify(bad, sig));
    }
}

TEST_F(SignatureTest, signature_text_forms) {
    const std::string data = "update.zsl";
    const std::string sig = tavik_tools::sign_hex(key_, data);
    std::string upper = sig;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The length rule looks at the whole text: 81 digits fail although the first 80 would verify,
    // while 82 pass even with "zz" at the end. In the last case "g" reads as 0, so the text stays
    // valid only if the digit it replaces was already "0".
    struct case_t {
        const char* name;
        std::string text;
        bool valid;
    } cases[] = {
        {"80 digits", sig, true},
        {"upper case", upper, true},
        {"82 digits, extra ignored", sig + "zz", true},
        {"120 digits", sig + sig.substr(0, 40), true},
        {"79 digits", sig.substr(0, 79), false},
        {"81 digits (odd)", sig + "0", false},
        {"39 bytes", sig.substr(0, 78), false},
        {"empty", "", false},
        {"non-hex digit counts as 0", sig.substr(0, 10) + "g" + sig.substr(11), sig[10] == '0'},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.valid, verify(data, c.text)) << c.name;
}

TEST_F(SignatureTest, empty_data_is_never_valid) {
    const std::string sig = tavik_tools::sign_hex(key_, "");
    // Shows that the refusals below come from the empty-data rule and not from a bad signature or
    // digest.
    EXPECT_EQ(0, code("", from_hex(sig)));  // the signature itself is fine
    EXPECT_FALSE(verify_data_signature(tables_, "", 0, sig));
    EXPECT_FALSE(verify_data_signature(tables_, nullptr, 0, sig));
    EXPECT_FALSE(verify_data_signature(nullptr, 0, sig));
}

// Our verdict equals a plain BIGNUM DSA verification for valid and damaged
// signatures, with the development key and freshly made keys.
TEST_F(SignatureTest, randomized_cross_check_against_bignum) {
    std::vector<dsa_key_t> keys;
    // Loaded again because the vector needs a key of its own, while the fixture holds only a const
    // reference.
    keys.push_back(tavik_tools::load_signing_key(tavik_tools::development_key_path()));
    for (int i = 0; i < 3; ++i)
        keys.push_back(tavik_tools::generate_dsa_key());

    std::mt19937 gen(11);
    int valid = 0, total = 0;
    for (const auto& k : keys) {
        const data_signature_key_t t = tavik_tools::make_signature_tables(k);
        const std::string q = le20(k.q.get());
        for (int i = 0; i < 800; ++i) {
            // The length runs from 1 to 300. Zero must not occur: the reference would accept an
            // untouched signature over empty data while verify_data_signature refuses it, and the
            // modulo in case 3 would divide by zero.
            std::string data(1 + gen() % 300, '\0');
            for (auto& c : data)
                c = static_cast<char>(gen());
            std::string sig = from_hex(tavik_tools::sign_hex(k, data));
            switch (gen() % 6) {
            case 0:
            case 1:
                break;  // untouched
            case 2:
                sig[gen() % 40] ^= static_cast<char>(1u << (gen() % 8));
                break;
            case 3:
                data[gen() % data.size()] ^= static_cast<char>(1u << (gen() % 8));
                break;
            case 4:  // random r or s, sometimes at or above q
                // The half is drawn anew for each byte, so the 20 new bytes spread over r and s.
                // The byte for b = 19 is the top one of its half and decides most about whether
                // that number reaches q.
                for (int b = 0; b < 20; ++b)
                    sig[(gen() % 2) * 20 + b] = static_cast<char>(gen());
                break;
            case 5:  // r or s set to q or to 0
                // Gives four outcomes: q in either half must yield 0x7707 and zero in either half
                // 0x0707.
                sig.replace(gen() % 2 ? 0 : 20, 20, gen() % 2 ? q : std::string(20, '\0'));
                break;
            }
            // Hashed after the damage step, so both verifiers judge the changed data.
            const sha1_context_t ctx = hashed(data);
            const int ours = dsa_verify(t.group, t.public_key, reinterpret_cast<const unsigned char*>(sig.data()), ctx);
            const int reference = reference_verify(k, tavik_tools::signature_digest_le(data), sig);
            ASSERT_EQ(reference, ours) << "key " << (&k - keys.data()) << " message " << i;
            EXPECT_EQ(ours == 0, verify_data_signature(t, data.data(), data.size(), to_hex(sig)));
            valid += ours == 0;
            ++total;
        }
    }
    // Both verdicts must have been exercised.
    EXPECT_GT(valid, total / 4);
    // Two of the six cases leave the signature alone, so about 1067 of the 3200 messages should be
    // valid. That lies well between the limits of 800 and 2400.
    EXPECT_LT(valid, total * 3 / 4);
}

// The tables compiled into the library are those of the configured key file.
TEST(BuiltInKeyTest, matches_configured_key_file) {
    const dsa_key_t configured = tavik_tools::read_dsa_key(TAVIK_UPDATE_PUBLIC_KEY_FILE);
    const data_signature_key_t expected = tavik_tools::make_signature_tables(configured);
    // The group is made of byte arrays and two 16-bit numbers at even offsets, so it has no
    // padding and memcmp sees only key material.
    EXPECT_EQ(0, std::memcmp(&expected.group, &update_signature_key.group, sizeof expected.group));
    EXPECT_EQ(0, std::memcmp(expected.public_key, update_signature_key.public_key, sizeof expected.public_key));

    const std::string data = "built-in key";
    const std::string sig = tavik_tools::sign_hex(data);
    // A build may be configured with another key. The signature made here must then be refused, so
    // the test has a definite expectation either way.
    const bool development = tavik_tools::same_public_key(configured, tavik_tools::development_key());
    EXPECT_EQ(development, verify_data_signature(data.data(), data.size(), sig));
    EXPECT_EQ(development ? 0 : 0x0F0F,
              dsa_verify(update_signature_key.public_key, reinterpret_cast<const unsigned char*>(from_hex(sig).data()),
                         hashed(data)));
}

}  // namespace
