// The build-time generator: accepts a sound key in both file forms and refuses
// keys that would make the signature check meaningless.
#include <cstring>
#include <memory>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tools/signature_tables.hpp"
#include "tools/signer.hpp"

namespace {

using tavik_tools::bn_ptr_t;
using tavik_tools::dsa_key_t;

// Duplicates the four public numbers into new BIGNUMs, so a caller can alter the copy without
// touching the shared development key.
dsa_key_t copy_public(const dsa_key_t& k) {
    dsa_key_t c;
    c.p.reset(BN_dup(k.p.get()));
    c.q.reset(BN_dup(k.q.get()));
    c.g.reset(BN_dup(k.g.get()));
    c.y.reset(BN_dup(k.y.get()));
    return c;
}

// Runs the generator as a child process, the way a build does, so the tests see its exit status,
// its error text and the file it leaves. Key and output live in a temporary directory of the test.
class KeyTablesTest : public ::testing::Test {
protected:
    // The key file name is fixed, so a later call in the same test replaces the earlier key, and
    // the output path stays the same as well.
    tavik_test::child_result_t generate(const std::string& key_text) {
        const auto key_file = dir_.write("key.txt", key_text);
        return tavik_test::run_child(TAVIK_KEY_TABLES_PROGRAM, {key_file.string(), out_file()});
    }
    std::string out_file() const { return (dir_ / "tables.cpp").string(); }

    tavik_test::temp_dir_t dir_;
};

TEST_F(KeyTablesTest, writes_tables_for_the_development_key) {
    const auto result = generate(tavik_tools::dsa_key_text(tavik_tools::development_key(), false));
    ASSERT_EQ(0, result.exit_status) << result.err;
    const std::string source = tavik_test::read_file(out_file());
    EXPECT_NE(std::string::npos, source.find("const data_signature_key_t update_signature_key = {"));
    // The generator writes to this name first and renames it over the target, so after a success
    // it must be gone.
    EXPECT_FALSE(boost::filesystem::exists(out_file() + ".tmp"));
}

TEST_F(KeyTablesTest, pem_and_text_forms_give_the_same_tables) {
    const dsa_key_t text = tavik_tools::read_dsa_key(TAVIK_SOURCE_DIR "/keys/development_public.key");
    const dsa_key_t pem = tavik_tools::read_dsa_key(TAVIK_SOURCE_DIR "/keys/development_public.pem");
    const dsa_key_t priv_pem = tavik_tools::read_dsa_key(TAVIK_SOURCE_DIR "/tests/keys/development_private.pem");
    ASSERT_TRUE(tavik_tools::same_public_key(text, pem));
    ASSERT_TRUE(tavik_tools::same_public_key(text, priv_pem));
    // The check functions return the problem as text, so an empty string means the key passed.
    EXPECT_EQ("", tavik_tools::check_private_key(priv_pem));
    const auto a = tavik_tools::make_signature_tables(text);
    const auto b = tavik_tools::make_signature_tables(pem);
    // Compares the raw bytes of both objects, which is stricter than comparing selected fields: a
    // difference in any table entry or factor shows up.
    EXPECT_EQ(0, std::memcmp(&a, &b, sizeof a));

    // Passes the PEM file straight to the program, so the command-line path is covered for this
    // form too and not just the reading function.
    const auto result =
        tavik_test::run_child(TAVIK_KEY_TABLES_PROGRAM, {TAVIK_SOURCE_DIR "/keys/development_public.pem", out_file()});
    EXPECT_EQ(0, result.exit_status) << result.err;
}

TEST_F(KeyTablesTest, montgomery_factors_and_constants) {
    const auto& key = tavik_tools::development_key();
    const auto t = tavik_tools::make_signature_tables(key);
    // p' p = -1 mod 2^16, likewise for q.
    const unsigned p0 = t.group.p[0] | (t.group.p[1] << 8);
    // The numbers are stored with the lowest byte first, so bytes 0x34 0x12 would give 0x1234. The
    // low 16 bits are enough, because the factor is defined modulo 2^16.
    const unsigned q0 = t.group.q[0] | (t.group.q[1] << 8);
    // 0xFFFF is -1 modulo 2^16. As a small example, a low word of 3 needs the factor 0x5555, since
    // 3 * 0x5555 = 0xFFFF.
    EXPECT_EQ(0xFFFFu, (p0 * t.group.p_factor) & 0xFFFFu);
    EXPECT_EQ(0xFFFFu, (q0 * t.group.q_factor) & 0xFFFFu);

    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
    bn_ptr_t c(BN_new()), e(BN_new());
    // The expected constants are 2^320 and 2^672 modulo q. With a 160-bit q these exponents are 2
    // * 160 and 512 + 160.
    for (int power : {320, 672}) {
        // BN_set_bit keeps the other bits, so the remainder from the previous round must be
        // cleared first for c to be exactly 2^power.
        BN_zero(c.get());
        BN_set_bit(c.get(), power);
        BN_mod(c.get(), c.get(), key.q.get(), ctx.get());
        const unsigned char* stored = power == 320 ? t.group.q_conversion_1 : t.group.q_conversion_2;
        bn_ptr_t got(BN_lebin2bn(stored, 20, nullptr));
        EXPECT_EQ(0, BN_cmp(c.get(), got.get())) << power;
    }
    // Generator entry 16 i + k times 2^-512 is g^((2k+1) 2^(40 i)); check two.
    bn_ptr_t rinv(BN_new()), r(BN_new()), v(BN_new());
    // A new BIGNUM is zero, so setting one bit gives 2^512. Its inverse exists because p is an odd
    // prime.
    BN_set_bit(r.get(), 512);
    BN_mod_inverse(rinv.get(), r.get(), key.p.get(), ctx.get());
    for (int i : {0, 3}) {
        for (int k : {0, 15}) {
            // Entries take 64 bytes, 16 to a group. For i = 3 and k = 15 this is entry 63 at byte
            // 4032, and the exponent built below is 31 * 2^120.
            bn_ptr_t entry(BN_lebin2bn(t.group.generator + 64 * (16 * i + k), 64, nullptr));
            // The table holds values multiplied by 2^512 modulo p, so multiplying by the inverse
            // gives back the plain power for comparison.
            BN_mod_mul(entry.get(), entry.get(), rinv.get(), key.p.get(), ctx.get());
            BN_set_word(e.get(), 2 * k + 1);
            BN_lshift(e.get(), e.get(), 40 * i);
            BN_mod_exp(v.get(), key.g.get(), e.get(), key.p.get(), ctx.get());
            EXPECT_EQ(0, BN_cmp(v.get(), entry.get())) << i << " " << k;
        }
    }
}

// Breaks one property of a sound key per case and expects the message of the check that should
// catch it. Some changes break more than one property, so the order of the checks matters:
// doubling q makes it 161 bits long and also even, yet the size is what must be reported.
TEST_F(KeyTablesTest, refuses_unsound_keys) {
    const dsa_key_t& dev = tavik_tools::development_key();
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
    struct case_t {
        const char* name;
        void (*change)(dsa_key_t&, BN_CTX*);
        const char* message;
    } cases[] = {
        {"q does not divide p - 1",
         [](dsa_key_t& k, BN_CTX*) {
             // Another 160-bit prime: the smallest one above q.
             do
                 BN_add_word(k.q.get(), 2);
             while (BN_check_prime(k.q.get(), nullptr, nullptr) != 1);
         },
         "q does not divide p - 1"},
        {"y equal to p", [](dsa_key_t& k, BN_CTX*) { BN_copy(k.y.get(), k.p.get()); },
         "y is not in the range 1 < y < p"},
        {"y above p", [](dsa_key_t& k, BN_CTX*) { BN_add(k.y.get(), k.y.get(), k.p.get()); },
         "y is not in the range 1 < y < p"},
        {"y equal to 1", [](dsa_key_t& k, BN_CTX*) { BN_one(k.y.get()); }, "y is not in the range 1 < y < p"},
        {"y outside the subgroup", [](dsa_key_t& k, BN_CTX*) { BN_set_word(k.y.get(), 2); }, "y^q is not 1 modulo p"},
        {"g of wrong order", [](dsa_key_t& k, BN_CTX*) { BN_set_word(k.g.get(), 2); }, "g does not have order q"},
        {"p not prime", [](dsa_key_t& k, BN_CTX*) { BN_add_word(k.p.get(), 1); }, "p is not a prime"},
        {"p of 1024 bits", [](dsa_key_t& k, BN_CTX*) { BN_lshift(k.p.get(), k.p.get(), 512); },
         "p is not a 512-bit number"},
        {"q of 161 bits", [](dsa_key_t& k, BN_CTX*) { BN_lshift1(k.q.get(), k.q.get()); }, "q is not a 160-bit number"},
    };
    for (const auto& c : cases) {
        // A new copy per case keeps the changes from piling up, so each failure has a single
        // cause.
        dsa_key_t key = copy_public(dev);
        c.change(key, ctx.get());
        const auto result = generate(tavik_tools::dsa_key_text(key, false));
        EXPECT_EQ(1, result.exit_status) << c.name;
        EXPECT_NE(std::string::npos, result.err.find(c.message)) << c.name << ": " << result.err;
        EXPECT_NE(std::string::npos, result.err.find("unusable update signing key")) << c.name;
        // The generator opens its output only after the key has passed, so a refused key leaves no
        // file. One output path can therefore serve the whole loop.
        EXPECT_FALSE(boost::filesystem::exists(out_file())) << c.name;
    }
}

TEST_F(KeyTablesTest, refuses_unreadable_key_files) {
    const std::string good = tavik_tools::dsa_key_text(tavik_tools::development_key(), false);
    struct case_t {
        const char* name;
        std::string text;
        const char* message;
    } cases[] = {
        {"empty file", "", "needs all of p, q, g and y"},
        {"y missing", good.substr(0, good.find("y =")), "needs all of p, q, g and y"},
        {"bad digit", "p = 12G4\n", "bad hexadecimal digit"},
        {"unknown item", "z = 12\n", "unknown key item"},
        {"item twice", good + "p = 5\n", "given twice"},
        {"broken PEM", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", "not a readable PEM key"},
    };
    for (const auto& c : cases) {
        const auto result = generate(c.text);
        EXPECT_EQ(1, result.exit_status) << c.name;
        EXPECT_NE(std::string::npos, result.err.find(c.message)) << c.name << ": " << result.err;
    }
    // Calls the program directly, because generate() would create the key file that has to be
    // missing here.
    const auto missing = tavik_test::run_child(TAVIK_KEY_TABLES_PROGRAM, {(dir_ / "none.key").string(), out_file()});
    EXPECT_EQ(1, missing.exit_status);
    EXPECT_NE(std::string::npos, missing.err.find("cannot open the key file")) << missing.err;
}

}  // namespace
