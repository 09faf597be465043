/*
 * Checks url_t in three groups: a table of texts with the fields and printed form they must give,
 * the constructor that joins a base and a relative part, and the setters with filename. The table
 * test also parses the printed form again, which shows that printing loses none of the fields,
 * even where it does not restore the original text.
 */
#include "net/url.hpp"

#include <gtest/gtest.h>
#include <ostream>

namespace {

using upd::url_t;

struct parse_case_t {
    const char* text;
    const char* scheme;
    const char* host;
    // Wider than the 16-bit port, so an expected value is compared as written in the table and is
    // not itself cut to 16 bits.
    unsigned port;
    const char* path;
    const char* text_form;
};

// GoogleTest finds this by its name and argument type and uses it to label a failing row with its
// URL text; the default would dump the struct's bytes.
void PrintTo(const parse_case_t& c, std::ostream* os) {
    *os << c.text;
}

class UrlTest : public ::testing::TestWithParam<parse_case_t> {};

TEST_P(UrlTest, parses_into_fields_and_prints_the_text_form) {
    const auto& c = GetParam();
    const url_t url(std::string(c.text));
    EXPECT_EQ(url.scheme(), c.scheme);
    EXPECT_EQ(url.host(), c.host);
    EXPECT_EQ(url.port(), c.port);
    EXPECT_EQ(url.path(), c.path);
    EXPECT_EQ(url.to_string(), c.text_form);

    // The text form parses back to the same fields.
    const url_t again(url.to_string());
    EXPECT_EQ(again.scheme(), url.scheme());
    EXPECT_EQ(again.host(), url.host());
    EXPECT_EQ(again.port(), url.port());
    EXPECT_EQ(again.path(), url.path());
}

INSTANTIATE_TEST_SUITE_P(
    Forms, UrlTest,
    ::testing::Values(
        parse_case_t{"http://host/dir/file", "http", "host", 0, "dir/file", "http://host/dir/file"},
        parse_case_t{"HTTPS://Host.Example/Dir/f?a=1&b#frag", "HTTPS", "Host.Example", 0, "Dir/f?a=1&b#frag",
                     "HTTPS://Host.Example/Dir/f?a=1&b#frag"},
        parse_case_t{"host:81", "", "host", 81, "", "host:81"},
        parse_case_t{"http://host/", "http", "host", 0, "", "http://host"},
        parse_case_t{"http://host", "http", "host", 0, "", "http://host"},
        parse_case_t{"http://host:8080/a", "http", "host", 8080, "a", "http://host:8080/a"},
        parse_case_t{"http://host:/dir", "http", "host", 0, "dir", "http://host/dir"},
        parse_case_t{"http://host:abc/dir", "http", "host", 0, "dir", "http://host/dir"},
        parse_case_t{"http://host:0/dir", "http", "host", 0, "dir", "http://host/dir"},
        parse_case_t{"http://host:65537/dir", "http", "host", 1, "dir", "http://host:1/dir"},
        parse_case_t{"http://host:81x/dir", "http", "host", 81, "dir", "http://host:81/dir"},
        parse_case_t{"http://host:1:2/dir", "http", "host", 1, "dir", "http://host:1/dir"},
        // The port text follows strtol: a leading blank and a sign are taken,
        // a negative or overflowing number keeps its low 16 bits.
        parse_case_t{"http://host: +82/dir", "http", "host", 82, "dir", "http://host:82/dir"},
        parse_case_t{"http://host:-1/dir", "http", "host", 65535, "dir", "http://host:65535/dir"},
        parse_case_t{"http://host:99999999999999999999999/dir", "http", "host", 65535, "dir",
                     "http://host:65535/dir"},
        parse_case_t{"http://user@host/dir", "http", "user@host", 0, "dir", "http://user@host/dir"},
        parse_case_t{"http:///dir//x", "http", "", 0, "dir//x", "http:///dir//x"},
        parse_case_t{"/dir", "", "", 0, "dir", "/dir"},
        parse_case_t{"", "", "", 0, "", ""}));

TEST(UrlJoinTest, appends_the_relative_part_with_one_slash) {
    // The base has no trailing slash here and has one in the next line; both must give the same
    // path.
    EXPECT_EQ(url_t("http://host/dir", "file").path(), "dir/file");
    EXPECT_EQ(url_t("http://host/dir/", "file").path(), "dir/file");
    EXPECT_EQ(url_t("http://host", "a/b.lst").to_string(), "http://host/a/b.lst");
    // A leading "/" of the relative part stays.
    EXPECT_EQ(url_t("http://host/dir", "/file").path(), "dir//file");
}

TEST(UrlJoinTest, empty_base_gives_the_empty_url) {
    // The relative part is a complete URL on purpose: it is ignored as well when the base is
    // empty.
    const url_t url(std::string(), "http://host/file");
    EXPECT_EQ(url.to_string(), "");
    EXPECT_EQ(url.host(), "");
    EXPECT_EQ(url.port(), 0);
}

TEST(UrlJoinTest, leaves_the_callers_base_unchanged) {
    // The constructor appends "/" to its base while joining. It takes the base by value, so that
    // change must not show in the caller's string.
    const std::string base = "http://host/dir";
    const url_t url(base, "file");
    EXPECT_EQ(base, "http://host/dir");
    EXPECT_EQ(url.path(), "dir/file");
}

TEST(UrlFieldsTest, setters_replace_one_field_and_clear_empties_all) {
    // The starting URL has a value in each field, so a setter that failed to replace its own field
    // would show up in the printed text.
    url_t url(std::string("http://host:81/a/b"));
    url.set_scheme("https");
    url.set_port(443);
    url.set_path("c/d.bin");
    url.set_host("other");
    EXPECT_EQ(url.to_string(), "https://other:443/c/d.bin");
    EXPECT_EQ(url.filename(), "d.bin");
    url.clear();
    EXPECT_EQ(url.to_string(), "");
}

TEST(UrlFieldsTest, filename_is_the_last_path_element) {
    EXPECT_EQ(url_t(std::string("http://h/a/b/version2.lst.lzma")).filename(), "version2.lst.lzma");
    EXPECT_EQ(url_t(std::string("http://h/file")).filename(), "file");
    // Without a path there is no last element, and the host must not be returned in its place.
    EXPECT_EQ(url_t(std::string("http://h")).filename(), "");
}

TEST(UrlFieldsTest, scheme_constants) {
    EXPECT_STREQ(url_t::http, "http");
    EXPECT_STREQ(url_t::https, "https");
}

}  // namespace
