/*
 * Reads, checks, generates and prints DSA keys with OpenSSL's big numbers. read_dsa_key loads a
 * file and hands its contents to the PEM or the text reader, and both yield a dsa_key_t with p, q,
 * g, y and perhaps x. Reading establishes presence and syntax; the arithmetic is left to
 * check_public_key and then check_private_key, which relies on the first having passed.
 * generate_dsa_key makes a pair in memory, and dsa_key_text writes a key in the form the text
 * reader takes back. Reading and generating throw on failure, while the checks return a message.
 */
#include "tools/dsa_key.hpp"

#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace tavik_tools {
namespace {

struct pkey_free_t {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct bio_free_t {
    void operator()(BIO* b) const { BIO_free(b); }
};

[[noreturn]] void fail(const std::string& path, const std::string& what) {
    throw std::runtime_error(path + ": " + what);
}

bn_ptr_t parse_hex(const std::string& path, const std::string& name, std::string text) {
    // A bare "0x" is too short to be stripped and is then refused for its x by the digit check.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text.erase(0, 2);
    if (text.empty() || text.size() > 4096)
        fail(path, "bad value of " + name);
    // BN_hex2bn would accept a leading minus and stop quietly at a bad character. Checking the
    // digits first rules out negative values and gives a clearer message.
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            fail(path, "bad hexadecimal digit in the value of " + name);
    // With a null pointer BN_hex2bn allocates the number, which the returned bn_ptr_t then owns.
    // Its result is the count of digits used, so it must equal the whole length.
    BIGNUM* b = nullptr;
    if (BN_hex2bn(&b, text.c_str()) != static_cast<int>(text.size()))
        fail(path, "bad value of " + name);
    return bn_ptr_t(b);
}

dsa_key_t read_text_key(const std::string& path, const std::string& contents) {
    dsa_key_t key;
    std::istringstream in(contents);
    std::string line;
    while (std::getline(in, line)) {
        const auto first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#')
            continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos)
            fail(path, "line without '=': " + line.substr(first));
        // Removing \r as well lets files with Windows line ends through: " p = 0xAB\r" gives the
        // name "p" and the value "0xAB".
        auto strip = [](std::string s) {
            const auto b = s.find_first_not_of(" \t\r");
            const auto e = s.find_last_not_of(" \t\r");
            return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
        };
        const std::string name = strip(line.substr(0, eq));
        const std::string value = strip(line.substr(eq + 1));
        bn_ptr_t* slot = name == "p"   ? &key.p
                         : name == "q" ? &key.q
                         : name == "g" ? &key.g
                         : name == "y" ? &key.y
                         : name == "x" ? &key.x
                                       : nullptr;
        if (!slot)
            fail(path, "unknown key item '" + name + "'");
        // A filled slot means a repeated name, which is refused so that neither value silently
        // wins.
        if (*slot)
            fail(path, "key item '" + name + "' given twice");
        *slot = parse_hex(path, name, value);
    }
    // x may be missing, which makes the result a public key.
    if (!key.p || !key.q || !key.g || !key.y)
        fail(path, "the key needs all of p, q, g and y");
    return key;
}

// Returns null when the key lacks the parameter. For x that is normal with a public key; for the
// others the caller treats it as an error. The number is a fresh copy, independent of the
// EVP_PKEY.
bn_ptr_t pkey_param(EVP_PKEY* pkey, const char* name) {
    BIGNUM* b = nullptr;
    if (EVP_PKEY_get_bn_param(pkey, name, &b) != 1)
        return nullptr;
    return bn_ptr_t(b);
}

dsa_key_t read_pem_key(const std::string& path, const std::string& contents) {
    // The BIO reads straight from contents without copying, so contents must outlive it. The cast
    // to int holds because read_dsa_key limits the size to 65536 bytes.
    std::unique_ptr<BIO, bio_free_t> bio(BIO_new_mem_buf(contents.data(), static_cast<int>(contents.size())));
    std::unique_ptr<EVP_PKEY, pkey_free_t> pkey;
    // Leaving out the start of the header matches both "BEGIN PRIVATE KEY" and "BEGIN DSA PRIVATE
    // KEY".
    if (contents.find("PRIVATE KEY-----") != std::string::npos)
        pkey.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    else
        pkey.reset(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!pkey)
        fail(path, "not a readable PEM key");
    if (!EVP_PKEY_is_a(pkey.get(), "DSA"))
        fail(path, "not a DSA key");
    dsa_key_t key;
    key.p = pkey_param(pkey.get(), OSSL_PKEY_PARAM_FFC_P);
    key.q = pkey_param(pkey.get(), OSSL_PKEY_PARAM_FFC_Q);
    key.g = pkey_param(pkey.get(), OSSL_PKEY_PARAM_FFC_G);
    key.y = pkey_param(pkey.get(), OSSL_PKEY_PARAM_PUB_KEY);
    key.x = pkey_param(pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY);
    if (!key.p || !key.q || !key.g || !key.y)
        fail(path, "the DSA key lacks p, q, g or y");
    return key;
}

}  // namespace

dsa_key_t read_dsa_key(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        fail(path, "cannot open the key file");
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad())
        fail(path, "cannot read the key file");
    const std::string contents = buf.str();
    if (contents.size() > 65536)
        fail(path, "key file too large");
    // An empty file has no PEM marker, so it goes to the text reader, which reports the missing
    // items.
    if (contents.find("-----BEGIN") != std::string::npos)
        return read_pem_key(path, contents);
    return read_text_key(path, contents);
}

std::string check_public_key(const dsa_key_t& key) {
    if (!key.p || !key.q || !key.g || !key.y)
        return "the key needs all of p, q, g and y";
    bn_ctx_ptr_t ctx(BN_CTX_new());
    bn_ptr_t t(BN_new());
    bn_ptr_t one(BN_new());
    if (!ctx || !t || !one)
        return "out of memory";
    BN_one(one.get());

    if (BN_num_bits(key.p.get()) != 512)
        return "p is not a 512-bit number";
    // BN_check_prime returns 0 for a composite and -1 for an error, so comparing with 1 refuses
    // both. The size is tested first, which bounds the work.
    if (BN_check_prime(key.p.get(), ctx.get(), nullptr) != 1)
        return "p is not a prime";
    if (BN_num_bits(key.q.get()) != 160)
        return "q is not a 160-bit number";
    if (BN_check_prime(key.q.get(), ctx.get(), nullptr) != 1)
        return "q is not a prime";
    // In small numbers, p = 23 and q = 11 pass, since 22 mod 11 is 0. Then g = 2 has order 11,
    // because 2^11 = 2048 = 89 * 23 + 1.
    BN_sub(t.get(), key.p.get(), one.get());
    BN_mod(t.get(), t.get(), key.q.get(), ctx.get());
    if (!BN_is_zero(t.get()))
        return "q does not divide p - 1";

    // With q prime, g^q = 1 and g != 1 mean that g has order q.
    if (BN_cmp(key.g.get(), one.get()) <= 0 || BN_cmp(key.g.get(), key.p.get()) >= 0)
        return "g is not in the range 1 < g < p";
    BN_mod_exp(t.get(), key.g.get(), key.q.get(), key.p.get(), ctx.get());
    if (!BN_is_one(t.get()))
        return "g does not have order q";

    // The range matters apart from the power below: y + p would give the same power but is a
    // different number, and y = 1 would pass the power test trivially.
    if (BN_cmp(key.y.get(), one.get()) <= 0 || BN_cmp(key.y.get(), key.p.get()) >= 0)
        return "y is not in the range 1 < y < p";
    BN_mod_exp(t.get(), key.y.get(), key.q.get(), key.p.get(), ctx.get());
    if (!BN_is_one(t.get()))
        return "y^q is not 1 modulo p";
    return std::string();
}

// Uses p, q, g and y without testing that they are present, so check_public_key has to succeed
// first.
std::string check_private_key(const dsa_key_t& key) {
    if (!key.x)
        return "the key has no private half (x)";
    if (BN_is_zero(key.x.get()) || BN_is_negative(key.x.get()) || BN_cmp(key.x.get(), key.q.get()) >= 0)
        return "x is not in the range 1 <= x < q";
    bn_ctx_ptr_t ctx(BN_CTX_new());
    bn_ptr_t t(BN_new());
    if (!ctx || !t)
        return "out of memory";
    // The constant-time variant is used because the exponent is the secret x. It needs an odd
    // modulus, which a 512-bit prime is.
    BN_mod_exp_mont_consttime(t.get(), key.g.get(), key.x.get(), key.p.get(), ctx.get(), nullptr);
    if (BN_cmp(t.get(), key.y.get()) != 0)
        return "y is not g^x modulo p";
    return std::string();
}

// Both keys must hold all four public numbers. x is ignored, so a private key equals its own
// public half.
bool same_public_key(const dsa_key_t& a, const dsa_key_t& b) {
    return BN_cmp(a.p.get(), b.p.get()) == 0 && BN_cmp(a.q.get(), b.q.get()) == 0 &&
           BN_cmp(a.g.get(), b.g.get()) == 0 && BN_cmp(a.y.get(), b.y.get()) == 0;
}

dsa_key_t generate_dsa_key() {
    struct pctx_free_t {
        void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
    };
    std::unique_ptr<EVP_PKEY_CTX, pctx_free_t> pctx(EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!pctx || EVP_PKEY_paramgen_init(pctx.get()) != 1 || EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx.get(), 512) != 1 ||
        EVP_PKEY_CTX_set_dsa_paramgen_q_bits(pctx.get(), 160) != 1 || EVP_PKEY_paramgen(pctx.get(), &raw) != 1)
        throw std::runtime_error("DSA parameter generation failed");
    std::unique_ptr<EVP_PKEY, pkey_free_t> params(raw);
    dsa_key_t key;
    key.p = pkey_param(params.get(), OSSL_PKEY_PARAM_FFC_P);
    key.q = pkey_param(params.get(), OSSL_PKEY_PARAM_FFC_Q);
    key.g = pkey_param(params.get(), OSSL_PKEY_PARAM_FFC_G);
    bn_ctx_ptr_t ctx(BN_CTX_new());
    // BN_dup passes a null on as null, so the joint test below also covers parameters that could
    // not be fetched.
    bn_ptr_t q1(BN_dup(key.q.get()));
    key.x.reset(BN_new());
    key.y.reset(BN_new());
    if (!key.p || !key.q || !key.g || !ctx || !q1 || !key.x || !key.y)
        throw std::runtime_error("DSA key generation failed");
    // The random range excludes its upper limit, so drawing below q - 1 and adding 1 gives x from
    // 1 to q - 1. With q = 11 the draw is 0 to 9 and x is 1 to 10.
    BN_sub_word(q1.get(), 1);
    if (BN_priv_rand_range(key.x.get(), q1.get()) != 1 || BN_add_word(key.x.get(), 1) != 1 ||
        BN_mod_exp_mont_consttime(key.y.get(), key.g.get(), key.x.get(), key.p.get(), ctx.get(), nullptr) != 1)
        throw std::runtime_error("DSA key generation failed");
    return key;
}

std::string dsa_key_text(const dsa_key_t& key, bool with_private) {
    std::string out;
    auto item = [&](const char* name, const BIGNUM* n) {
        // OpenSSL allocates the string, so it has to go back through OPENSSL_free.
        char* hex = BN_bn2hex(n);
        if (!hex)
            throw std::runtime_error("out of memory");
        out += std::string(name) + " = " + hex + "\n";
        OPENSSL_free(hex);
    };
    item("p", key.p.get());
    item("q", key.q.get());
    item("g", key.g.get());
    item("y", key.y.get());
    // A key without x is written as a public key even when the private half was asked for.
    if (with_private && key.x)
        item("x", key.x.get());
    return out;
}

}  // namespace tavik_tools
