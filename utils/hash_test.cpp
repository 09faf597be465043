/*
 * Checks the buffer and file digests against fixed values, against the coreutils tools and against
 * each other, then checks the code and text of the exceptions for missing, unreadable and
 * directory paths. Files are written into a directory object held by the fixture, and raw digests
 * are turned into hex before they are compared with text. The permission case forks, so that
 * giving up root stays confined to the child.
 */
#include "utils/hash.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "framework/cf_proto_exception.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "utils/text.hpp"

namespace {

class HashTest : public ::testing::Test {
protected:
    // The digest a coreutils tool prints for `path`.
    static std::string tool_digest(const std::string& tool, const boost::filesystem::path& path) {
        const auto r = tavik_test::run_child(tool, {path.string()});
        EXPECT_EQ(r.exit_status, 0) << r.err;
        // The tool prints the hex digest, a space and then the file name, so the cut at the first
        // space leaves the hex alone.
        return r.out.substr(0, r.out.find(' '));
    }

    static std::string random_bytes(std::size_t n) {
        // The fixed seed gives the same bytes on every run, so a failing size can be reproduced.
        std::mt19937 gen(12345);
        std::string s(n, '\0');
        for (auto& c : s)
            c = static_cast<char>(gen());
        return s;
    }

    tavik_test::temp_dir_t dir_;
};

TEST_F(HashTest, sha256_of_known_vectors) {
    struct case_t {
        std::string in;
        std::string hex;
    };
    const case_t cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto& c : cases) {
        const std::string d = sha256_digest(c.in.data(), c.in.size());
        EXPECT_EQ(d.size(), 32u);
        EXPECT_EQ(hex_encode(d), c.hex) << c.in;
    }
}

TEST_F(HashTest, file_digests_of_small_files) {
    struct case_t {
        std::string content;
        std::string md5;
        std::string sha256;
    };
    // The empty file must give the digest of zero bytes, not a failure.
    const case_t cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e",
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    };
    int i = 0;
    for (const auto& c : cases) {
        const auto path = dir_.write("f" + std::to_string(i++), c.content);
        const std::string md5 = file_md5(path);
        EXPECT_EQ(md5.size(), 16u);
        EXPECT_EQ(hex_encode(md5), c.md5);
        EXPECT_EQ(hex_encode(file_sha256(path)), c.sha256);
    }
}

// Sizes around the 8192-byte read block, checked against coreutils.
TEST_F(HashTest, file_digests_match_coreutils_across_block_boundaries) {
    // The last two sizes end in a partial block after several full ones: 24593 is 3 blocks and 17
    // bytes, 1000000 is 122 blocks and 576 bytes.
    for (const std::size_t size : {8191u, 8192u, 8193u, 3u * 8192u + 17u, 1000000u}) {
        const std::string content = random_bytes(size);
        const auto path = dir_.write("blob" + std::to_string(size), content);
        EXPECT_EQ(hex_encode(file_sha256(path)), tool_digest("/usr/bin/sha256sum", path)) << size;
        EXPECT_EQ(hex_encode(file_md5(path)), tool_digest("/usr/bin/md5sum", path)) << size;
        // Ties the two entry points together: reading block by block must give the same digest as
        // hashing the bytes in one call.
        EXPECT_EQ(file_sha256(path), sha256_digest(content.data(), content.size())) << size;
    }
}

TEST_F(HashTest, missing_file_fails_with_no_such_entry) {
    const auto path = dir_ / "missing";
    struct case_t {
        std::string (*fn)(const boost::filesystem::path&);
        std::string prefix;
    };
    for (const auto& c : {case_t{file_md5, "MD5: "}, case_t{file_sha256, "SHA256: "}}) {
        try {
            c.fn(path);
            FAIL() << "no exception";
        } catch (const cf_proto_exception_t& e) {
            EXPECT_EQ(e.code(), kx::EC_NO_SUCH_ENTRY);
            const std::string text = e.what();
            // With a start position of 0, rfind can match only at the very beginning, so a result
            // of 0 means the text starts with this prefix.
            EXPECT_EQ(text.rfind(c.prefix + "open: No such file or directory", 0), 0u) << text;
            // The path is compared unescaped, which relies on the directory's name holding no
            // quote or ampersand.
            EXPECT_NE(text.find(": \"" + path.string() + "\""), std::string::npos) << text;
        }
    }
}

// A directory opens read-only but fails on read: the read error path.
TEST_F(HashTest, read_error_is_reported_with_operation_read) {
    try {
        file_sha256(dir_.path());
        FAIL() << "no exception";
    } catch (const cf_proto_exception_t& e) {
        EXPECT_EQ(e.code(), kx::EC_UNEXPECTED_ERROR);  // EISDIR maps to no code of its own
        EXPECT_EQ(std::string(e.what()).rfind("SHA256: read: ", 0), 0u) << e.what();
    }
}

// Run in a child that has given up root, so the file's mode is what stops it.
TEST_F(HashTest, unreadable_file_fails_with_permission_denied) {
    // Only root can switch to another user here, and root itself would read the file whatever its
    // mode.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to drop to another user";
    const auto path = dir_.write("secret", "x");
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    // Lets the other user pass through the directory; otherwise the open could be refused there
    // and the file's own mode would not be tested.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child reports through its exit status alone: 0 for the expected failure, 2 if root could
    // not be given up, 3 for a wrong code or text, 4 for no exception or one of another type. It
    // leaves by _exit so that it neither returns into the test runner nor runs the fixture's
    // destructors.
    if (pid == 0) {
        // The group has to change first, because after setuid the process no longer has the right
        // to change it.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        try {
            file_md5(path);
        } catch (const cf_proto_exception_t& e) {
            const bool text_ok = std::string(e.what()).rfind("MD5: open: Permission denied", 0) == 0;
            ::_exit(e.code() == kx::EC_PERMISSION_DENIED && text_ok ? 0 : 3);
        } catch (...) {
        }
        ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // WEXITSTATUS has a meaning only for a normal exit, so a child killed by a signal must fail
    // here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(HashTest, path_in_failure_text_is_quoted_with_ampersand_escapes) {
    const auto path = dir_ / "a\"b&c";
    try {
        file_md5(path);
        FAIL() << "no exception";
    } catch (const cf_proto_exception_t& e) {
        const std::string text = e.what();
        // An ampersand goes before each quote and each ampersand, so the name a"b&c appears as
        // a&"b&&c.
        const std::string quoted = "\"" + dir_.str() + "/a&\"b&&c\"";
        // Sizes are unsigned: with a shorter text the subtraction below would wrap round and
        // substr would throw.
        ASSERT_GE(text.size(), quoted.size());
        EXPECT_EQ(text.substr(text.size() - quoted.size()), quoted) << text;
    }
}

}  // namespace
