// The signing tool: prints the 80 digits over standard input or a file and
// refuses a private key that does not belong to the public key it signs for.
#include <string>

#include <gtest/gtest.h>

#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tools/signer.hpp"

namespace {

using tavik_tools::dsa_key_t;

// Each test gets its own fixture object and with it its own dir_ for key and data files.
class SignToolTest : public ::testing::Test {
protected:
    tavik_test::temp_dir_t dir_;
};

TEST_F(SignToolTest, signs_standard_input_and_files) {
    const std::string data = "[update]\nzone=base\n";
    tavik_test::child_options_t options;
    options.input = data;
    const std::string key = tavik_tools::development_key_path();
    const std::string pub = TAVIK_SOURCE_DIR "/keys/development_public.key";
    const auto from_stdin = tavik_test::run_child(TAVIK_SIGN_PROGRAM, {"--key", key, "--public", pub}, options);
    ASSERT_EQ(0, from_stdin.exit_status) << from_stdin.err;
    // Comparing with a signature made in this process, and with the file run below, works only if
    // the same key and bytes give the same digits each time.
    EXPECT_EQ(tavik_tools::sign_hex(data) + "\n", from_stdin.out);
    // 80 digits and the newline.
    EXPECT_EQ(81u, from_stdin.out.size());

    const auto file = dir_.write("zone.ini", data);
    const auto from_file = tavik_test::run_child(TAVIK_SIGN_PROGRAM, {"--key", key, "--public", pub, file.string()});
    EXPECT_EQ(0, from_file.exit_status) << from_file.err;
    EXPECT_EQ(from_stdin.out, from_file.out);
}

TEST_F(SignToolTest, refuses_key_of_another_public_key) {
    // A freshly generated pair has nothing in common with the development key, so the tool's
    // comparison of public parts must fail. That happens before any input is read, hence the empty
    // output.
    const dsa_key_t other = tavik_tools::generate_dsa_key();
    const auto other_pub = dir_.write("other.key", tavik_tools::dsa_key_text(other, false));
    const auto result = tavik_test::run_child(
        TAVIK_SIGN_PROGRAM, {"--key", tavik_tools::development_key_path(), "--public", other_pub.string()},
        tavik_test::child_options_t{{}, "data", {}, std::chrono::seconds(60)});
    // 1 is a refusal; a wrong command line would give 2.
    EXPECT_EQ(1, result.exit_status);
    EXPECT_EQ("", result.out);
    EXPECT_NE(std::string::npos, result.err.find("does not belong to the public key")) << result.err;
}

TEST_F(SignToolTest, refuses_private_key_whose_x_does_not_give_y) {
    dsa_key_t key = tavik_tools::load_signing_key(tavik_tools::development_key_path());
    // Only x changes, so the public part still matches the trusted key and the comparison of
    // public keys would not notice. With x + 1 the power is g * y instead of y, which the check on
    // loading the key must catch.
    BN_add_word(key.x.get(), 1);
    const auto bad = dir_.write("bad.key", tavik_tools::dsa_key_text(key, true));
    const auto result = tavik_test::run_child(
        TAVIK_SIGN_PROGRAM, {"--key", bad.string(), "--public", TAVIK_SOURCE_DIR "/keys/development_public.key"});
    EXPECT_EQ(1, result.exit_status);
    EXPECT_NE(std::string::npos, result.err.find("y is not g^x modulo p")) << result.err;
}

}  // namespace
