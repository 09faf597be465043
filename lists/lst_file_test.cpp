/*
 * Runs signed list texts through lst_file_t::parse and checks either the resulting list or the
 * exact failure message. Texts come from lst_builder_t, or are put together by hand where the
 * layout itself is under test. The messages show how far parsing got: structure is checked first,
 * then the signature, then the time stamp's range and the body lines, so a text meant to fail late
 * has to be correct in the earlier stages. Log lines go to one capture object shared by the suite
 * and emptied before each test.
 */
#include "lists/lst_file.hpp"

#include <gtest/gtest.h>

#include "framework/cf_proto_exception.hpp"
#include "tests/support/capture_log.hpp"
#include "tests/fixtures/list_signer.hpp"
#include "tests/fixtures/lst_builder.hpp"
#include "utils/hash.hpp"

using tavik_test::lst_builder_t;
using tavik_test::to_bytes;

namespace {

// Raw 32-byte digests, not hex. Two different values let a test tell which entry or which field a
// digest came from.
const std::string digest_a = sha256_digest("a", 1);
const std::string digest_b = sha256_digest("b", 1);

class LstFileTest : public ::testing::Test {
protected:
    // The capture is installed once for the whole suite; SetUp only clears it, so the log checks
    // see the lines of their own test alone.
    static void SetUpTestSuite() {
        captured_ = tavik_test::capture_log_t::install();
    }

    void SetUp() override { captured_->clear(); }

    // The bytes need a named vector because parse() takes a non-const reference and empties it. An
    // exception is not caught here and fails the calling test.
    static upd::lst_file_t parse(const std::string& text) {
        upd::lst_file_t lst;
        std::vector<char> bytes = to_bytes(text);
        lst.parse(bytes);
        return lst;
    }

    // Gives the exception's message, or "no failure" when the text parses, which equals none of
    // the expected messages. It also checks that a failed parse leaves the caller's buffer as it
    // was. Exceptions of other types pass through and fail the test.
    static std::string parse_failure(const std::string& text) {
        upd::lst_file_t lst;
        std::vector<char> bytes = to_bytes(text);
        try {
            lst.parse(bytes);
        } catch (const cf_proto_exception_t& e) {
            EXPECT_EQ(e.code(), kx::EC_BAD_LST_FILE);
            EXPECT_EQ(bytes, to_bytes(text)) << "the caller's buffer changed";
            return e.what();
        }
        return "no failure";
    }

    // A list signed over `signed_part`, with `tail` after the end marker's line.
    static std::string with_tail(const std::string& signed_part, const std::string& tail) {
        // The signature digits come last, so `tail` has to end in "Signature=". The tail itself is
        // not covered by the signature.
        return signed_part + tail + tavik_test::sign_list_bytes(signed_part);
    }

    static std::shared_ptr<tavik_test::capture_log_t> captured_;
};

std::shared_ptr<tavik_test::capture_log_t> LstFileTest::captured_;

TEST_F(LstFileTest, reads_entries_patterns_and_timestamp) {
    const std::string content = "plain bytes";
    const std::string packed = "packed bytes";
    std::vector<char> bytes = lst_builder_t(1700000000)
                                  .file("base.avc", content, packed)
                                  .entry("kernel.dat", digest_a, 7)
                                  .line("+<v2>tagged.bin, 00ff, 3")
                                  .pattern("*.avc", "rest, anything ")
                                  .pattern("k?rnel.*")
                                  .bytes();
    // The copy must be made before parsing, since a successful parse leaves `bytes` empty.
    const std::vector<char> original = bytes;
    upd::lst_file_t lst;
    lst.parse(bytes);

    EXPECT_EQ(lst.timestamp, 1700000000);
    EXPECT_EQ(lst.names(), (std::vector<std::string>{"base.avc", "kernel.dat", "tagged.bin"}));
    EXPECT_EQ(lst.get_sha256("base.avc"), sha256_digest(content.data(), content.size()));
    EXPECT_EQ(lst.get_sha256("base.avc").size(), 32u);
    EXPECT_EQ(lst.get_size("base.avc"), content.size());
    EXPECT_EQ(lst.get_lzma_sha256("base.avc"), sha256_digest(packed.data(), packed.size()));
    EXPECT_EQ(lst.get_lzma_size("base.avc"), packed.size());
    EXPECT_EQ(lst.get_sha256("kernel.dat"), digest_a);
    EXPECT_EQ(lst.get_lzma_sha256("kernel.dat"), "");
    EXPECT_EQ(lst.get_lzma_size("kernel.dat"), 0u);
    // The length is given because the first byte is zero: built from the literal alone, the string
    // would be empty. The lookup also shows that the "<v2>" tag is not part of the name.
    EXPECT_EQ(lst.get_sha256("tagged.bin"), std::string("\x00\xff", 2));
    // Only the glob is kept; the text after it on the pattern line ("rest, anything ") is dropped.
    EXPECT_EQ(lst.patterns, (std::vector<std::string>{"*.avc", "k?rnel.*"}));
    // The list has taken the caller's buffer over.
    EXPECT_EQ(lst.data, original);
    EXPECT_TRUE(bytes.empty());
}

TEST_F(LstFileTest, absent_names_give_empty_values) {
    const auto lst = parse(lst_builder_t().entry("a", digest_a, 1).text());
    EXPECT_FALSE(lst.contains("b"));
    EXPECT_TRUE(lst.contains("a"));
    EXPECT_EQ(lst.get_sha256("b"), "");
    EXPECT_EQ(lst.get_lzma_sha256("b"), "");
    EXPECT_EQ(lst.get_size("b"), 0u);
    EXPECT_EQ(lst.get_lzma_size("b"), 0u);
}

TEST_F(LstFileTest, every_line_break_is_accepted) {
    for (const std::string eol : {"\r\n", "\n", "\r", "\f"}) {
        SCOPED_TRACE(testing::PrintToString(eol));
        const auto lst = parse(lst_builder_t(5).line_break(eol).entry("a", digest_a, 1).pattern("*.x").text());
        EXPECT_EQ(lst.timestamp, 5);
        EXPECT_EQ(lst.names(), (std::vector<std::string>{"a"}));
        EXPECT_EQ(lst.patterns.size(), 1u);
    }
    // Mixed within one text.
    const std::string signed_part = "[TavikUpdateList]\n[9]\r\n+a, 00, 1\r+b, 00, 2\f-c*,\n[TavikUpdateListEnd]\r";
    // The signed part ends in a lone CR, so the tail's CR LF counts as the empty line. A tail
    // starting with a bare LF would merge with that CR into one break, and the empty line would be
    // missing.
    const auto lst = parse(with_tail(signed_part, "\r\n[Signature]\nSignature="));
    EXPECT_EQ(lst.names(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(lst.patterns, (std::vector<std::string>{"c*"}));
}

TEST_F(LstFileTest, structure_failures) {
    const std::string signed_part = lst_builder_t().entry("a", digest_a, 1).signed_part();
    const std::string sig = tavik_test::sign_list_bytes(signed_part);
    // The one valid text that the cases are measured against. Some cases carry a signature that
    // could not hold, such as "00"; they still report a structure failure because the layout is
    // checked before the signature.
    const std::string good = signed_part + "\r\n[Signature]\r\nSignature=" + sig;
    // In the case with the lower-case header, substr(17) cuts off exactly "[TavikUpdateList]",
    // which is 17 characters long.
    struct case_t {
        const char* name;
        std::string text;
    } cases[] = {
        {"no empty line", signed_part + "[Signature]\r\nSignature=" + sig},
        {"CR LF is one break, not an empty line",
         lst_builder_t().line_break("\r").entry("a", digest_a, 1).signed_part() + "\n[Signature]\rSignature=" + sig},
        {"two empty lines", signed_part + "\r\n\r\n[Signature]\r\nSignature=" + sig},
        {"byte before the header", " " + good},
        {"line break before the header", "\r\n" + good},
        {"text after the signature", good + "\r\nx"},
        {"non-hex digit in the signature", good + "g"},
        {"no signature digits", signed_part + "\r\n[Signature]\r\nSignature=\r\n"},
        {"header in other case", "[tavikupdatelist]" + good.substr(17)},
        {"time stamp without digits", "[TavikUpdateList]\r\n[]\r\n+a, 00, 1\r\n[TavikUpdateListEnd]\r\n\r\n[Signature]\r\nSignature=00"},
        {"signed time stamp", "[TavikUpdateList]\r\n[-1]\r\n+a, 00, 1\r\n[TavikUpdateListEnd]\r\n\r\n[Signature]\r\nSignature=00"},
        {"empty body", "[TavikUpdateList]\r\n[1]\r\n[TavikUpdateListEnd]\r\n\r\n[Signature]\r\nSignature=00"},
        {"no break after the end marker", "[TavikUpdateList]\r\n[1]\r\n+a, 00, 1\r\n[TavikUpdateListEnd]\r\n[Signature]\r\nSignature=00"},
        {"blank before Signature=", signed_part + "\r\n[Signature]\r\n Signature=" + sig},
        {"empty text", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_failure(c.text), "Invalid LST-file structure");
    }
    // The unaltered text has to parse, or the failures above would prove nothing. White space
    // after the signature is allowed, while the "x" in the cases above is not.
    EXPECT_NO_THROW(parse(good));
    EXPECT_NO_THROW(parse(good + " \t\r\n\v\f\r\n"));
}

TEST_F(LstFileTest, end_marker_may_close_the_last_body_line) {
    // The body is any bytes before the marker; its last line needs no break.
    const auto lst =
        parse(with_tail("[TavikUpdateList]\r\n[1]\r\n+a, 00, 1[TavikUpdateListEnd]\r\n", "\r\n[Signature]\r\nSignature="));
    // Were the marker read as part of the line, the size would be "1[TavikUpdateListEnd]" and the
    // line invalid.
    EXPECT_EQ(lst.names(), (std::vector<std::string>{"a"}));
}

TEST_F(LstFileTest, body_runs_to_the_last_end_marker) {
    // A complete tail inside the body: the longest body wins, so the signature
    // is the one after the last end marker and the inner marker is a body line.
    const std::string inner = lst_builder_t().entry("a", digest_a, 1).text() + "\r\n";
    const std::string signed_part = inner + "[TavikUpdateListEnd]\r\n";
    // A line failure instead of a signature failure proves that the signature over the whole outer
    // text was the one checked, and that it held.
    EXPECT_EQ(parse_failure(with_tail(signed_part, "\r\n[Signature]\r\nSignature=")),
              "Invalid LST-file line: \"[TavikUpdateListEnd]\"");
}

TEST_F(LstFileTest, signature_failures) {
    const std::string text = lst_builder_t().entry("a", digest_a, 1).text();
    std::string flipped = text;
    // Changes the name from "a" to "b". The line stays well formed, so only the signature can
    // object.
    flipped[flipped.find("+a") + 1] = 'b';
    EXPECT_EQ(parse_failure(flipped), "Invalid LST-file signature");

    std::string other_time = text;
    // Depends on the builder's default time stamp being 1. If "[1]" were not found, npos + 1 would
    // wrap to 0 and the write would hit the header's bracket, giving a structure failure instead.
    other_time[other_time.find("[1]") + 1] = '2';
    EXPECT_EQ(parse_failure(other_time), "Invalid LST-file signature");

    // The signature covers the end marker's line break.
    std::string other_break = text;
    // 20 is the length of "[TavikUpdateListEnd]", so the two characters replaced are its CR LF. A
    // bare LF is a valid break too, which leaves the signature as the only check that can fail.
    other_break.replace(other_break.find("[TavikUpdateListEnd]\r\n") + 20, 2, "\n");
    EXPECT_EQ(parse_failure(other_break), "Invalid LST-file signature");

    // Sixteen hex digits satisfy the structure check, so this wrong signature is rejected by the
    // verification itself.
    EXPECT_EQ(parse_failure(lst_builder_t().entry("a", digest_a, 1).signed_part() +
                            "\r\n[Signature]\r\nSignature=0123456789abcdef"),
              "Invalid LST-file signature");

    // Body lines are read only once the signature holds.
    std::string bad_line = lst_builder_t().entry("a", digest_a, 1).text();
    bad_line.replace(bad_line.find("+a"), 1, "?");
    EXPECT_EQ(parse_failure(bad_line), "Invalid LST-file signature");
}

TEST_F(LstFileTest, invalid_lines) {
    // An entry has three or five fields, separated by a comma and exactly one blank: "+a, 00, 1"
    // is valid, four fields are not. The name must not be empty, "." or "..", nor contain a slash,
    // and a tag in front does not lift these rules. A pattern needs a closing comma and a glob
    // without slash, blank or brackets.
    struct case_t {
        std::string line;
    } cases[] = {
        {""},
        {"+a, 00"},
        {"+a, 00, 1, 00"},
        {"+a, 00, 1, 00, 1, 2"},
        {"+a , 00, 1"},
        {"+a,00, 1"},
        {"+a, 00, 1 "},
        {"+a,  00, 1"},
        {" +a, 00, 1"},
        {"+a, 0g, 1"},
        {"+a, 00, 1a"},
        {"+a, 00, -1"},
        {"+, 00, 1"},
        {"+<>a, 00, 1"},
        {"+<a-b>a, 00, 1"},
        {"+<a>, 00, 1"},
        {"+a/b, 00, 1"},
        {"+../a, 00, 1"},
        {"+., 00, 1"},
        {"+.., 00, 1"},
        {"+<t>.., 00, 1"},
        {"a, 00, 1"},
        {"-"},
        {"-*.avc"},
        {"-,"},
        {"-a/b,"},
        {"-a b,"},
        {"-[ab],"},
        {"#comment"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // The builder signs the bad line along with the rest, so parsing gets as far as the body.
        // The valid entry in front keeps the body from being empty when the tested line is "". The
        // message quotes the line unchanged, blanks included.
        EXPECT_EQ(parse_failure(lst_builder_t().entry("ok", digest_a, 1).line(c.line).text()),
                  "Invalid LST-file line: \"" + c.line + "\"");
    }
}

TEST_F(LstFileTest, first_invalid_line_wins) {
    // Both lines are invalid; the message names the earlier one.
    EXPECT_EQ(parse_failure(lst_builder_t().line("x").line("y").text()), "Invalid LST-file line: \"x\"");
    // An empty line between two good ones.
    EXPECT_EQ(parse_failure(lst_builder_t().entry("a", digest_a, 1).line("").entry("b", digest_b, 1).text()),
              "Invalid LST-file line: \"\"");
}

TEST_F(LstFileTest, dot_names_that_stay_in_their_directory_are_valid) {
    // Only the exact names "." and ".." are refused, not every name that starts with a dot or
    // contains two in a row.
    const auto lst = parse(lst_builder_t().entry("...", digest_a, 1).entry(".hidden", digest_a, 1).entry("a..b", digest_a, 1).text());
    EXPECT_EQ(lst.names(), (std::vector<std::string>{"...", ".hidden", "a..b"}));
}

TEST_F(LstFileTest, patterns_only_are_a_valid_list) {
    const auto lst = parse(lst_builder_t().pattern("*.avc").pattern("*.avc").text());
    EXPECT_TRUE(lst.names().empty());
    // Patterns keep their repeats, unlike entries, where a later line with the same name replaces
    // the earlier one.
    EXPECT_EQ(lst.patterns, (std::vector<std::string>{"*.avc", "*.avc"}));
}

TEST_F(LstFileTest, repeated_name_replaces_all_fields) {
    // The second line offers no packed copy, so the first line's packed digest and size 2 must not
    // survive beside the new digest.
    const auto lst = parse(lst_builder_t().entry("a", digest_a, 1, digest_a, 2).entry("a", digest_b, 3).text());
    EXPECT_EQ(lst.names().size(), 1u);
    EXPECT_EQ(lst.get_sha256("a"), digest_b);
    EXPECT_EQ(lst.get_size("a"), 3u);
    EXPECT_EQ(lst.get_lzma_sha256("a"), "");
    EXPECT_EQ(lst.get_lzma_size("a"), 0u);
}

TEST_F(LstFileTest, odd_digest_decodes_to_nothing) {
    // Three hex digits pass the line check but form no whole bytes. An empty digest therefore does
    // not mean that the name is absent; contains() tells the two apart.
    const auto lst = parse(lst_builder_t().line("+a, abc, 1").text());
    EXPECT_TRUE(lst.contains("a"));
    EXPECT_EQ(lst.get_sha256("a"), "");
}

TEST_F(LstFileTest, number_limits) {
    // The largest values that fit: 2^31 - 1 for the signed time stamp and 2^32 - 1 for a size. A
    // packed size of 0 is accepted even with a digest beside it.
    auto lst = parse(lst_builder_t().timestamp("2147483647").line("+a, 00, 4294967295, 00, 0").text());
    EXPECT_EQ(lst.timestamp, 2147483647);
    EXPECT_EQ(lst.get_size("a"), 4294967295u);
}

TEST_F(LstFileTest, number_out_of_range_is_an_invalid_list) {
    // Values just past the limits, and some far past them. A size out of range is reported as a
    // bad line, a time stamp out of range as bad structure, though the latter only once the
    // signature holds, as the last case shows.
    const struct {
        std::string text;
        std::string failure;
    } cases[] = {
        {lst_builder_t().line("+a, 00, 4294967296").text(), "Invalid LST-file line: \"+a, 00, 4294967296\""},
        {lst_builder_t().line("+a, 00, 1, 00, 99999999999").text(),
         "Invalid LST-file line: \"+a, 00, 1, 00, 99999999999\""},
        {lst_builder_t().timestamp("2147483648").line("+a, 00, 1").text(), "Invalid LST-file structure"},
        {lst_builder_t().timestamp("99999999999999999999999").line("+a, 00, 1").text(), "Invalid LST-file structure"},
        // Unsigned, nothing of it is read: not even the time stamp.
        {"[TavikUpdateList]\r\n[2147483648]\r\n+a, 00, 1\r\n[TavikUpdateListEnd]\r\n\r\n[Signature]\r\nSignature=00",
         "Invalid LST-file signature"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_failure(c.text), c.failure) << c.text;
}

TEST_F(LstFileTest, find_and_match_use_globs) {
    const auto lst = parse(lst_builder_t()
                               .entry("b.avc", digest_a, 1)
                               .entry("a.avc", digest_a, 1)
                               .entry("a.dat", digest_a, 1)
                               .pattern("*.dat")
                               .pattern("x?z")
                               .text());
    // "b.avc" was added first, yet the result is in name order because the entries live in a
    // std::map.
    EXPECT_EQ(lst.find("*.avc"), (std::vector<std::string>{"a.avc", "b.avc"}));
    EXPECT_EQ(lst.find("\\a.avc"), (std::vector<std::string>{}));  // no escapes: "\" is a plain character
    // match() asks the patterns, not the entries: "local.dat" is not listed but fits "*.dat",
    // while the listed "a.avc" fits neither pattern.
    EXPECT_TRUE(lst.match("local.dat"));
    EXPECT_TRUE(lst.match("xyz"));
    EXPECT_FALSE(lst.match("a.avc"));
    EXPECT_TRUE(captured_->lines().empty());
}

TEST_F(LstFileTest, apply_excludes_removes_matching_entries_and_logs_them) {
    auto lst = parse(lst_builder_t()
                         .entry("c.avc", digest_a, 1)
                         .entry("a.avc", digest_a, 1)
                         .entry("keep.dat", digest_a, 1)
                         .pattern("*.avc")
                         .text());
    // "c.avc" matches both globs but is removed and logged once. The log follows name order, not
    // the order of insertion, and the list's own pattern "*.avc" stays although it equals an
    // exclude.
    lst.apply_excludes({"*.avc", "c*"});
    EXPECT_EQ(lst.names(), (std::vector<std::string>{"keep.dat"}));
    EXPECT_EQ(lst.patterns, (std::vector<std::string>{"*.avc"}));
    EXPECT_EQ(captured_->lines(), (std::vector<std::string>{"Debug: Excluded: a.avc", "Debug: Excluded: c.avc"}));

    lst.apply_excludes({});
    EXPECT_EQ(lst.names(), (std::vector<std::string>{"keep.dat"}));
}

TEST_F(LstFileTest, excluded_names_are_gone_for_every_query) {
    auto lst = parse(lst_builder_t().entry("a.avc", digest_a, 1).entry("b.avc", digest_b, 2).text());
    lst.apply_excludes({"a.*"});
    EXPECT_FALSE(lst.contains("a.avc"));
    EXPECT_EQ(lst.get_sha256("a.avc"), "");
    EXPECT_EQ(lst.find("*.avc"), (std::vector<std::string>{"b.avc"}));
}

TEST_F(LstFileTest, fifty_thousand_entries) {
    lst_builder_t builder(42);
    // Each size equals the index in the name, so a lookup that returned another entry's data would
    // show.
    for (int i = 0; i < 50000; ++i)
        builder.entry("file" + std::to_string(i) + ".avc", digest_a, static_cast<std::uint32_t>(i), digest_b, 7);
    const auto lst = parse(builder.text());
    EXPECT_EQ(lst.names().size(), 50000u);
    EXPECT_EQ(lst.get_size("file49999.avc"), 49999u);
    EXPECT_EQ(lst.get_lzma_size("file123.avc"), 7u);
}

TEST_F(LstFileTest, list_of_thirty_two_mebibytes) {
    // Many lines, then one line of several MiB, to the byte at the largest unpacked size.
    const std::size_t limit = 33554432;
    lst_builder_t builder(1);
    std::size_t lines = 0;
    for (; lines < 150000; ++lines)
        builder.entry("entry_" + std::to_string(lines) + ".bin", digest_a, 1);
    // Measures the text with an empty remainder on the pattern line. Entries take about 88 bytes
    // each, roughly 13 million in all, so `limit - fixed` stays positive and leaves some 20
    // million bytes of filler.
    const std::size_t fixed = builder.pattern("*.bin", "").text().size();
    // A second builder is needed because the first already holds its pattern line.
    lst_builder_t sized(1);
    for (std::size_t i = 0; i < lines; ++i)
        sized.entry("entry_" + std::to_string(i) + ".bin", digest_a, 1);
    sized.pattern("*.bin", std::string(limit - fixed, 'r'));
    const std::string text = sized.text();
    // The sum works only if both texts have signatures of equal length; the test stops here if the
    // size is off by even one byte.
    ASSERT_EQ(text.size(), limit);
    const auto lst = parse(text);
    EXPECT_EQ(lst.names().size(), lines);
    EXPECT_EQ(lst.patterns, (std::vector<std::string>{"*.bin"}));
}

}  // namespace
