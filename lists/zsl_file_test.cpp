/*
 * Exercises the list parser on texts built in memory and the loader on files in a temporary
 * directory. Valid texts are checked through the resulting URL list, broken ones through the exact
 * failure message, which shows which check fired first. Where a test needs control over the signed
 * bytes, it signs them itself and appends the sign line by hand, so the signed and the delivered
 * text can differ on purpose.
 */
#include "lists/zsl_file.hpp"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "framework/cf_proto_exception.hpp"
#include "tests/fixtures/list_signer.hpp"
#include "tests/fixtures/zsl_builder.hpp"
#include "tests/support/temp_dir.hpp"

using tavik_test::sign_list_bytes;
using tavik_test::to_bytes;
using tavik_test::zsl_builder_t;

namespace {

class ZslFileTest : public ::testing::Test {
protected:
    // The text of the failure that parsing `text` throws, after checking its code.
    static std::string parse_failure(const std::string& text) {
        upd::zsl_file_t zsl;
        try {
            zsl.parse(to_bytes(text));
        } catch (const cf_proto_exception_t& e) {
            // A non-fatal check is needed here, since the fatal ASSERT forms work only in
            // functions returning void.
            EXPECT_EQ(e.code(), kx::EC_BAD_ZSL_FILE);
            return e.what();
        }
        // This matches none of the expected messages, so a text that parses by mistake fails the
        // comparison in the caller.
        return "no failure";
    }

    // The signature covers signed_part exactly as passed, so its last line must bring its own line
    // break. The sign line and eol lie outside the signed bytes.
    static std::string signed_text(const std::string& signed_part, const std::string& eol = "\r\n") {
        return signed_part + "sign=" + sign_list_bytes(signed_part) + eol;
    }

    tavik_test::temp_dir_t dir_;
};

TEST_F(ZslFileTest, repeated_urls_are_dropped_and_file_order_kept) {
    upd::zsl_file_t zsl;
    zsl.parse(zsl_builder_t().url("http://b/").url("http://a/").url("http://b/").bytes());
    EXPECT_EQ(zsl.urls, (std::vector<std::string>{"http://b/", "http://a/"}));
    EXPECT_EQ(zsl.url_set.size(), 2u);
}

TEST_F(ZslFileTest, every_line_ending_reads_alike) {
    for (const std::string eol : {"\n", "\r", "\r\n"}) {
        SCOPED_TRACE(testing::PrintToString(eol));
        upd::zsl_file_t zsl;
        zsl.parse(zsl_builder_t().line_break(eol).url("a").url("b").bytes());
        EXPECT_EQ(zsl.urls, (std::vector<std::string>{"a", "b"}));
    }
}

TEST_F(ZslFileTest, value_is_trimmed_and_may_be_empty) {
    upd::zsl_file_t zsl;
    // Only the value is trimmed, after the prefix is cut off. An empty value is a URL like any
    // other and takes its place in the list.
    zsl.parse(zsl_builder_t().line("url= \thttp://x/ \t").line("url=").bytes());
    EXPECT_EQ(zsl.urls, (std::vector<std::string>{"http://x/", ""}));
}

TEST_F(ZslFileTest, signature_value_is_trimmed) {
    const std::string signed_part = "url=a\r\n";
    upd::zsl_file_t zsl;
    zsl.parse(to_bytes(signed_part + "sign= \t" + sign_list_bytes(signed_part) + "\t \r\n"));
    EXPECT_EQ(zsl.urls, (std::vector<std::string>{"a"}));
}

TEST_F(ZslFileTest, signature_covers_line_endings_as_they_stand) {
    // Signed over CR LF endings, delivered with LF only.
    const std::string signed_part = "url=a\r\nurl=b\r\n";
    // The delivered part has 12 bytes and the signed one 14. Both split into the same URLs, so
    // only a check over the raw bytes can tell them apart.
    EXPECT_EQ(parse_failure("url=a\nurl=b\nsign=" + sign_list_bytes(signed_part) + "\n"),
              "Invalid ZSL-file signature");
}

TEST_F(ZslFileTest, empty_sign_line_is_part_of_the_signed_bytes) {
    upd::zsl_file_t zsl;
    // A sign value of blanks trims to nothing, so the parser goes on collecting: "b" still counts,
    // and the signed bytes run up to the later sign line that has a value.
    zsl.parse(zsl_builder_t().url("a").line("sign=  ").url("b").bytes());
    EXPECT_EQ(zsl.urls, (std::vector<std::string>{"a", "b"}));
}

TEST_F(ZslFileTest, lines_after_the_signature_add_nothing) {
    upd::zsl_file_t zsl;
    // The second sign line would not verify, so success also shows that the first signature is
    // kept.
    zsl.parse(to_bytes(signed_text("url=a\r\n") + "url=b\r\nsign=00\r\n"));
    EXPECT_EQ(zsl.urls, (std::vector<std::string>{"a"}));
}

// A malformed line is reported first, wherever it stands, then a missing URL, then the signature.
// With the signature first, the URL after it is ignored, so the list is empty and that signature
// is never verified.
TEST_F(ZslFileTest, failures_in_their_order_of_testing) {
    struct case_t {
        const char* name;
        std::string text;
        const char* failure;
    } cases[] = {
        {"empty buffer", "", "ZSL-file does not contain any URLs"},
        {"blank before prefix", signed_text(" url=a\r\n"), "Invalid ZSL-file format"},
        {"prefix in capitals", signed_text("URL=a\r\n"), "Invalid ZSL-file format"},
        {"line of blanks", signed_text("url=a\r\n   \r\n"), "Invalid ZSL-file format"},
        {"bad line wins over missing urls", "junk\r\n", "Invalid ZSL-file format"},
        {"bad line after the signature", signed_text("url=a\r\n") + "junk\r\n", "Invalid ZSL-file format"},
        {"signature first", "sign=" + sign_list_bytes("x") + "\r\nurl=a\r\n", "ZSL-file does not contain any URLs"},
        {"no urls beats bad signature", "sign=00\r\n", "ZSL-file does not contain any URLs"},
        {"no signature line", "url=a\r\n", "Invalid ZSL-file signature"},
        {"empty signature", "url=a\r\nsign=\r\n", "Invalid ZSL-file signature"},
        {"short signature", "url=a\r\nsign=" + sign_list_bytes("url=a\r\n").substr(0, 78) + "\r\n",
         "Invalid ZSL-file signature"},
        {"flipped signed byte", "url=b\r\nsign=" + sign_list_bytes("url=a\r\n") + "\r\n",
         "Invalid ZSL-file signature"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_failure(c.text), c.failure);
    }
}

TEST_F(ZslFileTest, load_accepts_exactly_one_mebibyte) {
    const std::size_t limit = 1048576;
    const std::string head = "url=http://a/\r\nurl=";
    // The signature line is "sign=" + 80 digits + CR LF.
    const std::string padding(limit - head.size() - 2 - (5 + 80 + 2), 'x');
    const std::string text = signed_text(head + padding + "\r\n");
    ASSERT_EQ(text.size(), limit);
    dir_.write("update.zsl", text);
    upd::zsl_file_t zsl;
    zsl.load(dir_.path() / "update.zsl");
    EXPECT_EQ(zsl.urls.size(), 2u);

    // One more line break is an empty line after the signature, which the parser would accept, so
    // the size check alone can refuse this file.
    dir_.write("big.zsl", text + "\n");
    try {
        zsl.load(dir_.path() / "big.zsl");
        ADD_FAILURE() << "no failure";
    } catch (const cf_proto_exception_t&) {
        ADD_FAILURE() << "parsed";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "file too big");
    }
}

TEST_F(ZslFileTest, load_of_missing_file_fails_on_open) {
    upd::zsl_file_t zsl;
    try {
        zsl.load(dir_.path() / "missing.zsl");
        ADD_FAILURE() << "no failure";
    } catch (const boost::filesystem::filesystem_error& e) {
        EXPECT_EQ(e.code(), boost::system::error_code(ENOENT, boost::system::system_category()));
        EXPECT_NE(std::string(e.what()).find("open"), std::string::npos) << e.what();
        EXPECT_EQ(e.path1(), dir_.path() / "missing.zsl");
    }
}

}  // namespace
