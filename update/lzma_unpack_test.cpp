/*
 * Exercises both unpack functions with real packed data and with copies whose header or length has
 * been altered. Refusals go through expect_bad_lzma, which checks the error code and the exact
 * Debug line, so each case also proves which check stopped it. The file tests add what only
 * lzma_unpack_file has: size limits on disk, target permissions and truncation, errors that carry
 * a path, and symbolic links.
 */
#include "update/lzma_unpack.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "framework/cf_proto_error_impl.hpp"
#include "framework/log.hpp"
#include "tests/support/capture_log.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/lzma_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = boost::filesystem;

namespace {

// Text-like bytes that compress, of any length.
std::string sample(std::size_t size) {
    std::string out;
    out.reserve(size);
    // A fixed seed with wrapping 32-bit arithmetic gives the same bytes on each run; resize() then
    // cuts the last line to the exact length.
    std::uint32_t x = 12345;
    while (out.size() < size) {
        x = x * 1103515245 + 12345;
        out += "line " + std::to_string(x % 1000) + " of the sample\n";
    }
    out.resize(size);
    return out;
}

std::vector<char> bytes(const std::string& s) { return std::vector<char>(s.begin(), s.end()); }
std::string text(const std::vector<char>& v) { return std::string(v.begin(), v.end()); }

// Takes a copy, so the caller's packed data stays intact; only the header's claim changes, not the
// stream.
std::string with_declared_size(std::string packed, std::uint64_t size) {
    tavik_test::set_lzma_declared_size(packed, size);
    return packed;
}

// Written out again and not taken from the code under test, so that a changed limit makes these
// tests fail.
constexpr std::uint64_t mib32 = 33554432;

class LzmaUnpackTest : public ::testing::Test {
protected:
    void SetUp() override {
        log = tavik_test::capture_log_t::install();
    }

    // Runs `op`, expects EC_BAD_LZMA_FILE and the Debug line `debug`.
    template <class Op>
    void expect_bad_lzma(Op op, const std::string& debug) {
        try {
            op();
            ADD_FAILURE() << "no failure, expected " << debug;
        } catch (const boost::system::system_error& e) {
            // filesystem_error derives from system_error, so a file error is caught here as well
            // and fails on its code.
            EXPECT_EQ(e.code(), kx::make_error_code(kx::EC_BAD_LZMA_FILE)) << e.what();
        }
        // Lines pile up over the cases of a test, so only the last belongs to this call.
        auto lines = log->lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "Debug: " + debug);
    }

    std::shared_ptr<tavik_test::capture_log_t> log;
    tavik_test::temp_dir_t dir;
};

struct buffer_case_t {
    const char* name;
    std::string packed;
    std::string expected;  // unpacked bytes, when `debug` is empty
    std::string debug;     // the Debug line of a refused buffer
};

TEST_F(LzmaUnpackTest, buffer_cases) {
    const std::string small = sample(1000);
    const std::string big = sample(mib32);
    const std::string packed_small = tavik_test::lzma_pack(small);

    // "xz --format=lzma" writes the unknown-size marker into the header.
    auto in = dir.write("small", small);
    // xz writes to standard output, which run_child captures as the packed bytes.
    auto xz = tavik_test::run_child("/bin/sh", {"-c", "xz --format=lzma -c " + in.string()});
    ASSERT_EQ(xz.exit_status, 0) << xz.err;

    std::string bad_props = packed_small;
    // The property byte is (pb * 5 + lp) * 9 + lc with a highest value of 224, so 225 is the first
    // invalid one.
    bad_props[0] = static_cast<char>(225);  // lc/lp/pb beyond 9 * 5 * 5

    // Half the data keeps the whole header, so the size checks pass and the decoder runs out of
    // input.
    std::string truncated = packed_small.substr(0, packed_small.size() / 2);

    // The accepted cases cover streams with and without an end marker and a result shorter than
    // declared (1500 declared, 1000 produced). The limit is tested on both sides: 33554432 passes,
    // 33554433 does not. The unknown-size marker reads as 2^64 - 1 and fails the same check.
    const std::vector<buffer_case_t> cases = {
        {"tool output, no end marker", tavik_test::lzma_pack_with_tool(small), small, ""},
        {"end marker at the declared size", packed_small, small, ""},
        {"empty payload", tavik_test::lzma_pack(""), "", ""},
        {"exactly 32 MiB", tavik_test::lzma_pack(big), big, ""},
        {"end marker before the declared size", with_declared_size(packed_small, small.size() + 500), small, ""},
        {"13 bytes, declared 0", std::string(packed_small.data(), 5) + std::string(8, '\0'), "",
         "Invalid lzma buffer size=13"},
        {"header only", packed_small.substr(0, 13), "", "Invalid lzma buffer size=13"},
        {"empty input", "", "", "Invalid lzma buffer size=0"},
        {"unknown size from xz", xz.out, "", "Invalid uncompressed lzma size=18446744073709551615"},
        {"one byte above 32 MiB", with_declared_size(packed_small, mib32 + 1), "",
         "Invalid uncompressed lzma size=33554433"},
        {"bad property byte", bad_props, "", "LzmaDecode: error=4"},
        {"stream cut short", truncated, "", "LzmaDecode: error=6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.debug.empty()) {
            std::vector<char> out;
            ASSERT_NO_THROW(out = lzma_unpack_buffer(bytes(c.packed)));
            EXPECT_EQ(out.size(), c.expected.size());
            // EXPECT_TRUE on the comparison keeps a mismatch from printing up to 32 MiB of text.
            EXPECT_TRUE(text(out) == c.expected);
        } else {
            expect_bad_lzma([&] { lzma_unpack_buffer(bytes(c.packed)); }, c.debug);
        }
    }
}

TEST_F(LzmaUnpackTest, file_round_trip_truncates_target_and_honours_umask) {
    const std::string data = sample(200000);
    auto packed = tavik_test::write_lzma_file(dir / "f.lzma", data);
    // Without truncation, 300000 of these bytes would remain after the 200000 unpacked ones.
    auto target = dir.write("f", std::string(500000, 'x'));  // longer than the result

    // 0644 less 027 is 0640, the mode checked below. The umask belongs to the whole process, so it
    // is put back afterwards.
    const mode_t old_mask = ::umask(027);
    ASSERT_NO_THROW(lzma_unpack_file(packed, target));
    auto fresh = dir / "fresh";
    ASSERT_NO_THROW(lzma_unpack_file(packed, fresh));
    ::umask(old_mask);

    EXPECT_TRUE(tavik_test::read_file(target) == data);
    EXPECT_TRUE(tavik_test::read_file(fresh) == data);
    struct stat st;
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// Covers the file-length check at both ends, then a file of acceptable length whose header is
// refused; none of them creates the target.
TEST_F(LzmaUnpackTest, file_size_limits_are_checked_before_reading) {
    // 13 bytes are a header with no stream, one short of the minimum.
    auto thirteen = dir.write("thirteen", std::string(13, '\0'));
    auto too_big = dir / "too_big";
    dir.write("too_big", "");
    fs::resize_file(too_big, mib32 + 1);  // sparse: fails on its size alone
    auto target = dir / "out";

    expect_bad_lzma([&] { lzma_unpack_file(thirteen, target); }, "Invalid lzma file size=13");
    expect_bad_lzma([&] { lzma_unpack_file(too_big, target); }, "Invalid lzma file size=33554433");
    EXPECT_FALSE(fs::exists(target));

    // All bits set is the unknown-size marker; this file gets past the length check and stops at
    // the declared size.
    auto bad = dir.write("bad", with_declared_size(tavik_test::lzma_pack("abc"), ~std::uint64_t(0)));
    expect_bad_lzma([&] { lzma_unpack_file(bad, target); },
                    "Invalid uncompressed lzma size=18446744073709551615");
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(LzmaUnpackTest, file_that_does_not_decode_leaves_target_alone) {
    const std::string packed = tavik_test::lzma_pack(sample(5000));
    std::string bad_props = packed;
    // Fails in the decoder and not in the size checks, so the output buffer already exists but the
    // target is not yet opened.
    bad_props[0] = static_cast<char>(225);
    auto target = dir / "out";

    expect_bad_lzma([&] { lzma_unpack_file(dir.write("props", bad_props), target); }, "LzmaDecode: error=4");
    EXPECT_FALSE(fs::exists(target));

    // The target is opened only after a successful decode: an old one stays whole.
    dir.write("out", "previous");
    // The same with a stream that breaks off midway: what was decoded up to there is discarded and
    // not written.
    expect_bad_lzma([&] { lzma_unpack_file(dir.write("cut", packed.substr(0, packed.size() / 2)), target); },
                    "LzmaDecode: error=6");
    EXPECT_EQ(tavik_test::read_file(target), "previous");
}

// A missing source and a target in a missing directory give the same error code, so the path in
// the exception is what tells the caller which file failed.
TEST_F(LzmaUnpackTest, file_errors_name_the_operation_and_path) {
    auto packed = tavik_test::write_lzma_file(dir / "ok.lzma", "payload");
    try {
        lzma_unpack_file(dir / "missing.lzma", dir / "out");
        ADD_FAILURE() << "no failure";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), boost::system::errc::no_such_file_or_directory);
        EXPECT_EQ(e.path1(), dir / "missing.lzma");
        EXPECT_EQ(std::string(e.what()).rfind("open", 0), 0u) << e.what();
    }
    try {
        // The packed file is good, so this gets as far as opening the target; O_CREAT makes the
        // file but not its directory.
        lzma_unpack_file(packed, dir / "no_such_dir" / "out");
        ADD_FAILURE() << "no failure";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), boost::system::errc::no_such_file_or_directory);
        EXPECT_EQ(e.path1(), dir / "no_such_dir" / "out");
    }
}

// The link's own target and the link itself must both survive: the call neither writes through the
// link nor replaces it.
TEST_F(LzmaUnpackTest, symlink_planted_at_target_is_not_written_through) {
    auto packed = tavik_test::write_lzma_file(dir / "f.lzma", "new contents");
    auto victim = dir.write("victim", "precious");
    auto target = dir / "f";
    fs::create_symlink(victim, target);

    EXPECT_THROW(lzma_unpack_file(packed, target), fs::filesystem_error);
    EXPECT_EQ(tavik_test::read_file(victim), "precious");
    EXPECT_TRUE(fs::is_symlink(target));

    // A dangling link must not create the file it points to either.
    auto dangling = dir / "g";
    // Without O_NOFOLLOW, O_CREAT would follow this link and create the file it names.
    fs::create_symlink(dir / "created_elsewhere", dangling);
    EXPECT_THROW(lzma_unpack_file(packed, dangling), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(dir / "created_elsewhere"));
}

}  // namespace
