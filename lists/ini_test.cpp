/*
 * Checks the zone description parser on texts signed on the spot and on files in a temporary
 * directory. A typical test builds a text with zone_ini_builder_t or by hand, signs its first part
 * with sign_list_bytes, and passes the bytes to parse. Good texts are compared by the URLs they
 * give. Bad ones go through parse_failure, which turns the exception into a comparable position_t.
 * The two file tests instead catch filesystem_error and look at its code and text.
 */
#include "lists/ini.hpp"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "tests/fixtures/list_signer.hpp"
#include "tests/fixtures/zone_ini_builder.hpp"
#include "tests/support/temp_dir.hpp"

using tavik_test::sign_list_bytes;
using tavik_test::to_bytes;
using tavik_test::zone_ini_builder_t;

namespace {

// Holds a parse error's message and position as one value, so that a single EXPECT_EQ compares the
// four parts together.
struct position_t {
    std::string text;
    std::uint32_t offset, line, column;
    bool operator==(const position_t& o) const {
        return text == o.text && offset == o.offset && line == o.line && column == o.column;
    }
};

// GoogleTest finds this operator through the namespace of position_t and prints a mismatch in
// words instead of as raw bytes.
std::ostream& operator<<(std::ostream& os, const position_t& p) {
    return os << '"' << p.text << "\" at " << p.offset << " line " << p.line << " column " << p.column;
}

class IniTest : public ::testing::Test {
protected:
    // Runs parse for its failure and drops a successful result. Exceptions other than
    // parse_error_t pass through and fail the test.
    static position_t parse_failure(const std::string& text) {
        try {
            upd::ini::parse(to_bytes(text));
        } catch (const upd::ini::parse_error_t& e) {
            return {e.what(), e.offset, e.line, e.column};
        }
        return {"no failure", 0, 0, 0};
    }

    // Signs exactly the bytes given, so a bad line inside them gets past the signature check and
    // reaches the main pass.
    static std::string signed_text(const std::string& signed_part) {
        return signed_part + zone_ini_builder_t::signature_section(signed_part);
    }

    tavik_test::temp_dir_t dir_;
};

TEST_F(IniTest, reads_zsl_url_and_fallback_urls) {
    const auto ini = upd::ini::parse(zone_ini_builder_t()
                                         .line("[fallback]")
                                         .line("url=http://f1/")
                                         .line("[zsl]")
                                         .line("url = http://old/")
                                         .line("URL= http://z/ ")
                                         .line("[other]")
                                         .line("url=http://ignored/")
                                         .line("[FallBack]")
                                         .line("Url=http://f2/")
                                         .line("url=http://f1/")
                                         .bytes());
    EXPECT_EQ(ini.zsl_url, "http://z/");
    EXPECT_EQ(ini.fallback_urls, (std::vector<std::string>{"http://f1/", "http://f2/", "http://f1/"}));
}

TEST_F(IniTest, comments_cut_values_and_keys_before_any_section_are_ignored) {
    const auto ini = upd::ini::parse(zone_ini_builder_t()
                                         .line("url=http://before-section/")
                                         .line("; comment line")
                                         .line("  # another")
                                         .line("[zsl] ; header comment")
                                         .line("url=http://z/#fragment")
                                         .line("[fallback]")
                                         .line("url=http://f/;x")
                                         .line("url=")
                                         .bytes());
    EXPECT_EQ(ini.zsl_url, "http://z/");
    EXPECT_EQ(ini.fallback_urls, (std::vector<std::string>{"http://f/", ""}));
}

// The signature covers the text up to, but not including, the CR LF before the header. That is why
// signed_part ends right after the URL.
TEST_F(IniTest, signature_section_in_any_case_is_found) {
    const std::string signed_part = "[zsl]\r\nurl=http://z/";
    const auto ini = upd::ini::parse(
        to_bytes(signed_part + "\r\n[SiGnAtUrE]\r\nSIGNATURE = " + sign_list_bytes(signed_part) + "\r\n"));
    EXPECT_EQ(ini.zsl_url, "http://z/");
}

TEST_F(IniTest, last_signature_section_and_key_win) {
    // The signed part itself holds a signature section with the value 00. Taking the first
    // section, or the first key of the last section, would read 00 and fail the check.
    const std::string signed_part = "[zsl]\r\nurl=a\r\n\r\n[signature]\r\nsignature=00";
    const auto ini = upd::ini::parse(to_bytes(signed_part + "\r\n[signature]\r\nsignature=00\r\nsignature=" +
                                              sign_list_bytes(signed_part) + "\r\n"));
    EXPECT_EQ(ini.zsl_url, "a");  // the earlier signature section is signed text
}

TEST_F(IniTest, sections_after_the_signature_give_nothing) {
    // The builder's text already ends with its signature section, so the appended "[zsl]" lies
    // outside the signed bytes and its URL must not show up.
    const std::string text = zone_ini_builder_t().fallback_url("http://f/").text() + "[zsl]\r\nurl=http://late/\r\n";
    const auto ini = upd::ini::parse(to_bytes(text));
    EXPECT_EQ(ini.zsl_url, "");
    EXPECT_EQ(ini.fallback_urls, (std::vector<std::string>{"http://f/"}));
}

TEST_F(IniTest, failures_with_their_positions) {
    // A correct signature section for the signed part "[zsl]\r\nurl=a". Cases that change that
    // part or add a later key reuse it, so their failure comes from the change alone.
    const std::string sig = "\r\n[signature]\r\nsignature=" + sign_list_bytes("[zsl]\r\nurl=a") + "\r\n";
    struct case_t {
        const char* name;
        std::string text;
        position_t failure;
    } cases[] = {
        {"line feeds only", "[zsl]\nurl=a\n\n[signature]\nsignature=" + sign_list_bytes("[zsl]\nurl=a\n") + "\n",
         {"Invalid signature", 0, 1, 1}},
        {"no signature section", "[zsl]\r\nurl=a\r\n", {"Invalid signature", 0, 1, 1}},
        {"empty signature", "[zsl]\r\nurl=a\r\n[signature]\r\nsignature=\r\n", {"Invalid signature", 0, 1, 1}},
        {"signature key in another section", "[zsl]\r\nurl=a" + std::string("\r\n[signature]\r\n[x]\r\nsignature=") +
                                                 sign_list_bytes("[zsl]\r\nurl=a") + "\r\n",
         {"Invalid signature", 0, 1, 1}},
        {"flipped signed byte", "[zsl]\r\nurl=b" + sig, {"Invalid signature", 0, 1, 1}},
        {"later empty signature key wins", "[zsl]\r\nurl=a" + sig + "signature=\r\n", {"Invalid signature", 0, 1, 1}},
        // The signed part is read only once its signature holds.
        {"bad line in an unsigned part", "[zsl]\r\nno equals" + sig, {"Invalid signature", 0, 1, 1}},
        // Positions in the signature pass count from the carriage return before the header.
        {"bad line in the signature section", "[zsl]\r\nurl=a\r\n[signature]\r\n  no equals\r\nsignature=00\r\n",
         {"Syntax error", 17, 3, 3}},
        {"bad line beats bad signature", "x\r\n[signature]\r\n[]\r\n", {"Invalid section name", 15, 3, 1}},
        // Positions in the main pass count from the start of the text.
        {"empty section name", signed_text("[zsl]\r\n\t[ ]"), {"Invalid section name", 8, 2, 2}},
        {"header not closed", signed_text("[zsl]\r\n[fallback"), {"Invalid section name", 7, 2, 1}},
        {"text after header", signed_text("  [zsl] x"), {"Invalid section name", 2, 1, 3}},
        {"key without equals", signed_text("[zsl]\r\n\r\n url"), {"Syntax error", 10, 3, 2}},
        {"empty key", signed_text("[zsl]\r\n = a"), {"Empty key", 8, 2, 2}},
        {"comment leaves no equals", signed_text("[zsl]\r\nurl;=a"), {"Syntax error", 7, 2, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_failure(c.text), c.failure);
    }
}

TEST_F(IniTest, get_file_accepts_exactly_ten_mebibytes) {
    const std::size_t limit = 10485760;
    const std::string head = "[zsl]\r\nurl=http://z/\r\n;";
    // The signature section has the same length whatever it signs, so the one for "x" gives the
    // size to subtract. The filler follows a ";" and is read as one long comment, which leaves the
    // URL intact.
    const std::size_t tail = zone_ini_builder_t::signature_section("x").size();
    const std::string text = signed_text(head + std::string(limit - head.size() - tail, 'x'));
    ASSERT_EQ(text.size(), limit);
    EXPECT_EQ(upd::ini::get_file(dir_.write("zone.ini", text)).zsl_url, "http://z/");

    // One byte more than the limit is enough to be refused, and the error must carry the path of
    // this file.
    const auto big = dir_.write("big.ini", text + "\n");
    try {
        upd::ini::get_file(big);
        ADD_FAILURE() << "no failure";
    } catch (const boost::filesystem::filesystem_error& e) {
        EXPECT_EQ(e.code(), boost::system::error_code(EFBIG, boost::system::system_category()));
        EXPECT_NE(std::string(e.what()).find("ini::get_file"), std::string::npos) << e.what();
        EXPECT_EQ(e.path1(), big);
    }
}

TEST_F(IniTest, get_file_of_missing_file_fails_on_open) {
    try {
        // The directory exists but nothing was written to it, so the failure must come from
        // opening the file and name that step.
        upd::ini::get_file(dir_.path() / "zone.ini");
        ADD_FAILURE() << "no failure";
    } catch (const boost::filesystem::filesystem_error& e) {
        EXPECT_EQ(e.code(), boost::system::error_code(ENOENT, boost::system::system_category()));
        EXPECT_NE(std::string(e.what()).find("open"), std::string::npos) << e.what();
    }
}

}  // namespace
