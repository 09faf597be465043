#include "tools/signature_tables.hpp"

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace tavik_tools {
namespace {

void put_le(const BIGNUM* n, unsigned char* out, int size) {
    if (BN_bn2lebinpad(n, out, size) != size)
        throw std::runtime_error("table value does not fit");
}

// -m^-1 mod 2^16 for odd m.
std::uint16_t montgomery_factor(const BIGNUM* m, BN_CTX* ctx) {
    bn_ptr_t radix(BN_new()), inv(BN_new());
    BN_set_word(radix.get(), 1u << 16);
    if (!BN_mod_inverse(inv.get(), m, radix.get(), ctx))
        throw std::runtime_error("modulus is even");
    return static_cast<std::uint16_t>((0x10000u - BN_get_word(inv.get())) & 0xFFFFu);
}

void append_bytes(std::string& out, const char* name, const unsigned char* bytes, std::size_t size) {
    out += "    // ";
    out += name;
    out += "\n    {";
    char buf[8];
    for (std::size_t i = 0; i < size; ++i) {
        if (i % 16 == 0)
            out += "\n        ";
        std::snprintf(buf, sizeof buf, "0x%02x,", bytes[i]);
        out += buf;
    }
    out += "\n    },\n";
}

}  // namespace

data_signature_key_t make_signature_tables(const dsa_key_t& key) {
    const std::string problem = check_public_key(key);
    if (!problem.empty())
        throw std::runtime_error(problem);

    bn_ctx_ptr_t ctx(BN_CTX_new());
    bn_ptr_t radix(BN_new()), e(BN_new()), base(BN_new()), t(BN_new());
    if (!ctx || !radix || !e || !base || !t)
        throw std::runtime_error("out of memory");
    BN_set_bit(radix.get(), 512);
    BN_mod(radix.get(), radix.get(), key.p.get(), ctx.get());  // 2^512 mod p

    data_signature_key_t out{};
    auto& group = out.group;
    put_le(key.p.get(), group.p, 64);
    put_le(key.q.get(), group.q, 20);

    for (int i = 0; i < 4; ++i) {
        // base = g^(2^(40 i)), then its odd powers 1, 3, ..., 31.
        BN_zero(e.get());
        BN_set_bit(e.get(), 40 * i);
        BN_mod_exp(base.get(), key.g.get(), e.get(), key.p.get(), ctx.get());
        for (int k = 0; k < 16; ++k) {
            BN_set_word(e.get(), 2 * k + 1);
            BN_mod_exp(t.get(), base.get(), e.get(), key.p.get(), ctx.get());
            BN_mod_mul(t.get(), t.get(), radix.get(), key.p.get(), ctx.get());
            put_le(t.get(), group.generator + 64 * (16 * i + k), 64);
        }
        // Key power y^(2^(40 i)).
        BN_zero(e.get());
        BN_set_bit(e.get(), 40 * i);
        BN_mod_exp(t.get(), key.y.get(), e.get(), key.p.get(), ctx.get());
        BN_mod_mul(t.get(), t.get(), radix.get(), key.p.get(), ctx.get());
        put_le(t.get(), out.public_key + 64 * i, 64);
    }

    BN_zero(t.get());
    BN_set_bit(t.get(), 320);
    BN_mod(t.get(), t.get(), key.q.get(), ctx.get());
    put_le(t.get(), group.q_conversion_1, 20);
    BN_zero(t.get());
    BN_set_bit(t.get(), 672);
    BN_mod(t.get(), t.get(), key.q.get(), ctx.get());
    put_le(t.get(), group.q_conversion_2, 20);

    group.p_factor = montgomery_factor(key.p.get(), ctx.get());
    group.q_factor = montgomery_factor(key.q.get(), ctx.get());
    return out;
}

std::string signature_tables_source(const data_signature_key_t& tables, const std::string& origin) {
    std::string out;
    out += "// Generated at build time from " + origin + "; do not edit.\n";
    out += "#include \"utils/signature.hpp\"\n\n";
    out += "const data_signature_key_t update_signature_key = {\n  {\n";
    const auto& g = tables.group;
    append_bytes(out, "p", g.p, sizeof g.p);
    append_bytes(out, "q", g.q, sizeof g.q);
    append_bytes(out, "generator table", g.generator, sizeof g.generator);
    append_bytes(out, "2^320 mod q", g.q_conversion_1, sizeof g.q_conversion_1);
    append_bytes(out, "2^672 mod q", g.q_conversion_2, sizeof g.q_conversion_2);
    char buf[64];
    std::snprintf(buf, sizeof buf, "    0x%04x,  // -p^-1 mod 2^16\n", g.p_factor);
    out += buf;
    std::snprintf(buf, sizeof buf, "    0x%04x,  // -q^-1 mod 2^16\n", g.q_factor);
    out += buf;
    out += "  },\n";
    append_bytes(out, "public key powers", tables.public_key, sizeof tables.public_key);
    out += "};\n";
    return out;
}

}  // namespace tavik_tools
