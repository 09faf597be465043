#include "utils/digest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>
#include <vector>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "framework/errors.hpp"
#include "tests/support/temp_dir.hpp"
#include "utils/text.hpp"

namespace {

const digest_kind_t all_kinds[] = {digest_kind_t::md5, digest_kind_t::sha1, digest_kind_t::sha256,
                                   digest_kind_t::sha512};

class DigestTest : public ::testing::Test {
protected:
    // The fixed seed gives the same bytes on every run, so a failure can be repeated. A shorter
    // string is the beginning of a longer one.
    static std::string random_bytes(std::size_t n) {
        std::mt19937 gen(4711);
        std::string s(n, '\0');
        for (auto& c : s)
            c = static_cast<char>(gen());
        return s;
    }

    tavik_test::temp_dir_t dir_;
};

TEST_F(DigestTest, known_answers_of_the_empty_text_and_abc) {
    struct case_t {
        digest_kind_t kind;
        std::string in;
        std::string hex;
    };
    const case_t cases[] = {
        {digest_kind_t::md5, "", "d41d8cd98f00b204e9800998ecf8427e"},
        {digest_kind_t::md5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {digest_kind_t::sha1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {digest_kind_t::sha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {digest_kind_t::sha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {digest_kind_t::sha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {digest_kind_t::sha512, "",
         "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
         "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
        {digest_kind_t::sha512, "abc",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
         "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    };
    for (const auto& c : cases) {
        const int kind = static_cast<int>(c.kind);
        EXPECT_EQ(hex_encode(digest_t::of(c.kind, c.in)), c.hex) << kind << " of \"" << c.in << '"';
        // The same answers are expected from the streaming path; for the empty text this includes
        // an update of zero bytes.
        digest_t streamed({c.kind});
        streamed.update(c.in.data(), c.in.size());
        EXPECT_EQ(hex_encode(streamed.finish().at(0)), c.hex) << kind << " of \"" << c.in << '"';
    }
}

// Uneven pieces over all kinds at once answer what each kind answers alone, in
// the order the kinds were given.
TEST_F(DigestTest, several_digests_in_one_pass_equal_the_digests_one_at_a_time) {
    const std::string data = random_bytes(100003);
    digest_t together({digest_kind_t::sha512, digest_kind_t::md5, digest_kind_t::sha256, digest_kind_t::sha1});
    std::size_t offset = 0;
    // The pieces grow as 1, 4, 13, 40 and so on, rarely lining up with a digest's internal block.
    // After ten of them 44281 bytes are fed; the next would be 88573, so the minimum cuts it to
    // the remaining 55722.
    for (std::size_t piece = 1; offset < data.size(); piece = piece * 3 + 1) {
        const std::size_t n = std::min(piece, data.size() - offset);
        together.update(data.data() + offset, n);
        offset += n;
    }
    const std::vector<std::string> digests = together.finish();
    ASSERT_EQ(digests.size(), 4u);
    EXPECT_EQ(digests[0], digest_t::of(digest_kind_t::sha512, data));
    EXPECT_EQ(digests[1], digest_t::of(digest_kind_t::md5, data));
    EXPECT_EQ(digests[2], digest_t::of(digest_kind_t::sha256, data));
    EXPECT_EQ(digests[3], digest_t::of(digest_kind_t::sha1, data));
}

TEST_F(DigestTest, a_file_fed_in_blocks_of_any_size_equals_the_digest_of_its_bytes) {
    // The sizes lie around the default block of 8192. With that block, 8193 bytes take one full
    // read and one of a single byte, 8192 bytes end exactly on a full read, and the empty file
    // feeds nothing at all.
    for (const std::size_t size : {0u, 1u, 8191u, 8192u, 8193u, 100003u}) {
        const std::string content = random_bytes(size);
        const auto path = dir_.write("blob" + std::to_string(size), content);
        // Small blocks force many updates and a short last one: 8192 bytes in sevens leave 2. The
        // largest block holds all but the biggest file at once.
        for (const std::size_t block : {1u, 7u, 4096u, 8192u, 65536u}) {
            digest_t digest({digest_kind_t::sha256, digest_kind_t::md5, digest_kind_t::sha1, digest_kind_t::sha512});
            digest.update_from_file(path, block);
            const std::vector<std::string> digests = digest.finish();
            ASSERT_EQ(digests.size(), 4u);
            EXPECT_EQ(digests[0], digest_t::of(digest_kind_t::sha256, content)) << size << " in " << block;
            EXPECT_EQ(digests[1], digest_t::of(digest_kind_t::md5, content)) << size << " in " << block;
            EXPECT_EQ(digests[2], digest_t::of(digest_kind_t::sha1, content)) << size << " in " << block;
            EXPECT_EQ(digests[3], digest_t::of(digest_kind_t::sha512, content)) << size << " in " << block;
        }
    }
}

// A SHA-256 taken as the bytes pass, in whatever pieces they come, is the
// one-call digest of all of them; a restart forgets what came before.
TEST_F(DigestTest, a_stream_in_any_pieces_equals_the_one_call_digest_and_a_restart_starts_from_nothing) {
    struct case_t {
        std::size_t size;
        std::vector<std::size_t> pieces;  // repeated until the bytes are used up
    };
    const case_t cases[] = {
        {0, {1}},
        {1, {1}},
        {55, {1}},
        {56, {7}},
        {63, {63}},
        {64, {64}},
        {65, {64, 1}},
        {4095, {4096}},
        {4096, {1, 4095}},
        {4097, {4095, 2}},
        {65536, {65536}},
        {65537, {3}},
        {100003, {1, 2, 3}},
        {100003, {8191}},
        {262145, {262144, 1}},
        {262145, {1, 262143}},
    };
    for (const auto& c : cases) {
        const std::string data = random_bytes(c.size);
        digest_t digest({digest_kind_t::sha256});
        // Bytes of an attempt that was given up, then the whole stream again.
        digest.update("given up", 8);
        digest.restart();
        std::size_t offset = 0;
        for (std::size_t i = 0; offset < data.size(); ++i) {
            const std::size_t n = std::min(c.pieces[i % c.pieces.size()], data.size() - offset);
            digest.update(data.data() + offset, n);
            offset += n;
        }
        EXPECT_EQ(hex_encode(digest.finish().at(0)), hex_encode(digest_t::of(digest_kind_t::sha256, data)))
            << c.size << " bytes in pieces of " << c.pieces.front();
    }
    // A finished digest starts again too.
    digest_t digest({digest_kind_t::sha256, digest_kind_t::md5});
    digest.update("abc", 3);
    digest.finish();
    digest.restart();
    digest.update("xyz", 3);
    const auto digests = digest.finish();
    EXPECT_EQ(digests.at(0), digest_t::of(digest_kind_t::sha256, "xyz"));
    EXPECT_EQ(digests.at(1), digest_t::of(digest_kind_t::md5, "xyz"));
}

// The kept bytes of a file are read from an open descriptor, from any offset
// and in any block, without moving its position; a file shorter than asked fails.
TEST_F(DigestTest, a_range_of_an_open_file_is_fed_by_pread_and_a_short_file_fails) {
    const std::string content = random_bytes(200001);
    const auto path = dir_.write("kept", content);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(17, ::lseek(fd, 17, SEEK_SET));
    struct case_t {
        std::uint64_t offset, length;
        std::size_t block;
    };
    const case_t cases[] = {{0, 0, 4096},      {0, 1, 4096},         {0, 200001, 65536},
                            {0, 200001, 1000}, {1, 200000, 7},       {100000, 100001, 65536},
                            {199999, 2, 1},    {65536, 65536, 65536}};
    for (const auto& c : cases) {
        digest_t digest({digest_kind_t::sha256});
        digest.update_from_descriptor(fd, c.offset, c.length, c.block);
        EXPECT_EQ(digest.finish().at(0), digest_t::of(digest_kind_t::sha256, content.substr(c.offset, c.length)))
            << c.offset << "+" << c.length << " in " << c.block;
    }
    EXPECT_EQ(17, ::lseek(fd, 0, SEEK_CUR));
    digest_t digest({digest_kind_t::sha256});
    try {
        digest.update_from_descriptor(fd, 200000, 2);
        ADD_FAILURE() << "no failure past the end";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(kx::make_error_code(kx::EC_UNEXPECTED_EOF), e.code());
    }
    ::close(fd);
    try {
        digest.update_from_descriptor(fd, 0, 1);
        ADD_FAILURE() << "no failure on a closed descriptor";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(errno_error_code(EBADF), e.code());
        EXPECT_EQ(std::string(e.what()).rfind("read: ", 0), 0u) << e.what();
    }
}

// The reader fails as the file functions and the hash cache have always failed:
// a system_error with errno, named after the call that failed.
TEST_F(DigestTest, a_file_that_cannot_be_read_fails_with_errno_and_the_failed_call) {
    struct case_t {
        boost::filesystem::path path;
        int error;
        std::string call;
    };
    const case_t cases[] = {
        {dir_ / "missing", ENOENT, "open"},
        {dir_.path(), EISDIR, "read"},  // a directory opens read-only but fails on read
    };
    for (const auto& c : cases) {
        // The failure comes from opening or reading, before any data is digested, so it must be
        // the same for each kind.
        for (const digest_kind_t kind : all_kinds) {
            digest_t digest({kind});
            try {
                digest.update_from_file(c.path);
                // Without this line a call that does not throw would let the test pass unnoticed.
                ADD_FAILURE() << "no exception for " << c.path;
            } catch (const boost::system::system_error& e) {
                EXPECT_EQ(e.code(), errno_error_code(c.error)) << c.path;
                // The expected text is built from the same error and call name, so the test does
                // not depend on how the library words its messages.
                const boost::system::system_error expected(errno_error_code(c.error), c.call);
                EXPECT_EQ(std::string(e.what()), expected.what()) << c.path;
                // Searching backwards from position 0 can match only at the very start, so the
                // message has to begin with the call's name.
                EXPECT_EQ(std::string(e.what()).rfind(c.call + ": ", 0), 0u) << e.what();
            }
        }
    }
}

}  // namespace
