/*
 * Checks the response parser, the header list and the request and response records against exact
 * bytes, results and counts. The table-driven parser tests push text through feed_whole and
 * feed_bytewise, which return the last result, the bytes taken over the run and a copy of the
 * response, so both ways of feeding are held to one expectation. Tests of the parser's state
 * across calls drive feed and reset directly. Each test builds its own parser or records, so no
 * state passes from one test to another.
 */
#include "net/http_request.hpp"
#include "net/http_response.hpp"
#include "net/http_response_parser.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <ostream>

namespace {

using upd::http_headers_t;
using upd::http_request_t;
using upd::http_response_parser_t;
using upd::http_response_t;

using parser_t = http_response_parser_t;

struct outcome_t {
    // Starts at a value that no row expects, so a run that stored no result can't pass for a
    // parser result.
    int result = -1;
    std::size_t consumed = 0;  // bytes taken over all calls
    http_response_t response;
};

// Built from iterators and not from a C string, so a zero byte inside the text reaches the parser.
std::vector<char> bytes(const std::string& s) {
    return std::vector<char>(s.begin(), s.end());
}

// Hands over the whole input in a single call; bytes after the head show up as the gap between the
// input's size and consumed.
outcome_t feed_whole(const std::string& input) {
    parser_t parser;
    outcome_t out;
    out.result = parser.feed(bytes(input), out.consumed);
    out.response = parser.response();
    return out;
}

// One byte per call; stops at the first result other than "need more".
outcome_t feed_bytewise(const std::string& input) {
    parser_t parser;
    outcome_t out;
    // An empty input makes no call at all, and need more is what a new parser answers to no bytes.
    out.result = parser_t::need_more;
    for (char c : input) {
        std::size_t consumed = 0;
        out.result = parser.feed(std::vector<char>{c}, consumed);
        // feed sets its count to zero on entry, so the total has to be summed here; a refused byte
        // adds 0.
        out.consumed += consumed;
        if (out.result != parser_t::need_more)
            break;
    }
    out.response = parser.response();
    return out;
}

// Names run from X-0 upwards and the lines stay tiny, so in the table the count alone decides
// whether the header limit is met.
std::string header_lines(int count) {
    std::string text;
    for (int i = 0; i < count; ++i)
        text += "X-" + std::to_string(i) + ": v\r\n";
    return text;
}

// One row of the parser table. Results are plain numbers: 0 for a complete head, 1 for need more,
// 2 for invalid. The fields after the result are compared only for 0, so the other rows leave them
// zero or empty.
struct parse_case_t {
    // Becomes part of the test's name in gtest, so it must be unique within its table and hold no
    // blanks or punctuation.
    const char* name;
    std::string input;
    int result;
    int status;
    std::string reason;
    int major;
    int minor;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // the bytes after `consumed` on success
};

// gtest finds this through argument-dependent lookup, so it must stay in the namespace of the
// type. Failures then show the row's name and not a dump of its members.
void PrintTo(const parse_case_t& c, std::ostream* os) {
    *os << c.name;
}

class HttpParserTest : public ::testing::TestWithParam<parse_case_t> {};

// Compares one run with its row. A failed ASSERT leaves just this function, so the byte-by-byte
// run is still checked after the whole-input run fails, and the trace text tells the two apart.
void expect_response(const parse_case_t& c, const outcome_t& out, const char* how) {
    SCOPED_TRACE(how);
    ASSERT_EQ(out.result, c.result);
    if (c.result != parser_t::header_complete)
        return;
    EXPECT_EQ(out.response.status(), c.status);
    EXPECT_EQ(out.response.reason(), c.reason);
    EXPECT_EQ(out.response.version().first, c.major);
    EXPECT_EQ(out.response.version().second, c.minor);
    // Copied into the row's own type, so that one comparison covers order, duplicates and the
    // spelling of names.
    std::vector<std::pair<std::string, std::string>> got(out.response.headers().begin(),
                                                         out.response.headers().end());
    EXPECT_EQ(got, c.headers);
    // What the parser left untaken must be the body. For Plain it takes 17 + 11 + 19 + 2 = 49
    // bytes, which leaves "hello".
    EXPECT_EQ(c.input.substr(out.consumed), c.body);
}

// Feeding single bytes makes the parser carry its state over every boundary, including the one
// between CR and LF.
TEST_P(HttpParserTest, gives_the_same_response_fed_whole_or_byte_by_byte) {
    const auto& c = GetParam();
    expect_response(c, feed_whole(c.input), "whole");
    expect_response(c, feed_bytewise(c.input), "byte by byte");
}

// A complete status line of 17 bytes, CR LF included; the size tests subtract its length from the
// head they build.
const std::string ok_head = "HTTP/1.1 200 OK\r\n";

// Several rows stand in pairs around a rule. Eleven digits pass and twelve fail, even when the
// extra ones are leading zeros; 2147483647 fits int and 2147483648 does not. A status line may
// lack a reason, but must still end by CR LF. ShortGarbage gives need more because its four bytes
// are fewer than the five of the prefix, while WrongPrefix has all five and fails. The row with a
// zero byte passes the length 10, since a plain C string would end at the zero. A hundred headers
// pass, a hundred and one do not.
INSTANTIATE_TEST_SUITE_P(
    Responses, HttpParserTest,
    ::testing::Values(
        parse_case_t{"Plain", "HTTP/1.1 200 OK\r\nServer: x\r\nContent-Length: 5\r\n\r\nhello", 0, 200, "OK", 1, 1,
                     {{"Server", "x"}, {"Content-Length", "5"}}, "hello"},
        parse_case_t{"LeadingBlankLinesAndLowerCasePrefix", "\r\n \t\r\nhttp/1.0 404 Not Found\r\n\r\n", 0, 404,
                     "Not Found", 1, 0, {}, ""},
        parse_case_t{"ReasonTrimmedAndInnerBlanksKept", "HTTP/1.1   407   Proxy  Auth Required  \r\n\r\n", 0, 407,
                     "Proxy  Auth Required", 1, 1, {}, ""},
        parse_case_t{"NoReason", "HTTP/1.1 200\r\nServer: x\r\n\r\nB", 0, 200, "", 1, 1, {{"Server", "x"}}, "B"},
        parse_case_t{"NoReasonTrailingBlank", "HTTP/1.1 204 \r\nA: b\r\n\r\n", 0, 204, "", 1, 1, {{"A", "b"}}, ""},
        parse_case_t{"NoReasonNoHeaders", "HTTP/1.1 200\r\n\r\nbody", 0, 200, "", 1, 1, {}, "body"},
        parse_case_t{"HeaderBlanksTrimmedEmptyValueDuplicates",
                     "HTTP/1.1 200 OK\r\n  Name  :  some value \r\nEmpty:\r\nName: second\r\n: anon\r\n\r\n", 0,
                     200, "OK", 1, 1, {{"Name", "some value"}, {"Empty", ""}, {"Name", "second"}, {"", "anon"}},
                     ""},
        parse_case_t{"ColonInValue", "HTTP/1.1 200 OK\r\nLocation: http://h:81/x\r\n\r\n", 0, 200, "OK", 1, 1,
                     {{"Location", "http://h:81/x"}}, ""},
        parse_case_t{"ElevenDigits", "HTTP/00000000001.00000000002 00000000200 OK\r\n\r\n", 0, 200, "OK", 1, 2,
                     {}, ""},
        parse_case_t{"LargestInt", "HTTP/1.1 2147483647 x\r\n\r\n", 0, 2147483647, "x", 1, 1, {}, ""},
        parse_case_t{"HeaderLineWithoutColon", ok_head + "NoColon\r\n\r\n", 2, 0, "", 0, 0, {}, ""},
        parse_case_t{"BareLineFeedInHeader", ok_head + "A: b\n\r\n", 2, 0, "", 0, 0, {}, ""},
        parse_case_t{"BareLineFeedAfterStatus", "HTTP/1.1 200 OK\n\r\n", 2, 0, "", 0, 0, {}, ""},
        parse_case_t{"BareLineFeedAfterStatusWithoutReason", "HTTP/1.1 200\nA: b\r\n\r\n", 2, 0, "", 0, 0, {},
                     ""},
        parse_case_t{"HighBitByteInHeader", ok_head + "A: b\x80\r\n\r\n", 2, 0, "", 0, 0, {}, ""},
        parse_case_t{"HighBitByteInReason", "HTTP/1.1 200 \xc3\xa9t\xc3\xa9\r\n\r\n", 2, 0, "", 0, 0, {}, ""},
        parse_case_t{"ZeroByteInHeader", ok_head + std::string("A: b\0c\r\n\r\n", 10), 2, 0, "", 0, 0, {}, ""},
        parse_case_t{"TwelveDigitMajor", "HTTP/000000000001.1 200 OK\r\n\r\n", 2, 0, "", 0, 0, {}, ""},
        parse_case_t{"TwelveDigitStatus", "HTTP/1.1 000000000200 OK\r\n\r\n", 2, 0, "", 0, 0, {}, ""},
        parse_case_t{"StatusAboveInt", "HTTP/1.1 2147483648 OK\r\n\r\n", 2, 0, "", 0, 0, {}, ""},
        parse_case_t{"LettersForStatus", "HTTP/1.1 OK 200\r\n\r\n", 2, 0, "", 0, 0, {}, ""},
        parse_case_t{"BlankAfterPrefix", "HTTP/ 1.1 200 OK\r\n\r\n", 2, 0, "", 0, 0, {}, ""},
        parse_case_t{"MissingDot", "HTTP/1 200 OK\r\n\r\n", 2, 0, "", 0, 0, {}, ""},
        parse_case_t{"MissingMinor", "HTTP/1. 200 OK\r\n\r\n", 2, 0, "", 0, 0, {}, ""},
        parse_case_t{"WrongPrefix", "HTTX/1.1 200 OK\r\n\r\n", 2, 0, "", 0, 0, {}, ""},
        parse_case_t{"ShortGarbage", "<htm", 1, 0, "", 0, 0, {}, ""},
        parse_case_t{"HundredHeaders", ok_head + header_lines(100) + "\r\n", 0, 200, "OK", 1, 1,
                     [] {
                         // Mirrors header_lines(100): the same names in the same order, each with
                         // the value "v".
                         std::vector<std::pair<std::string, std::string>> h;
                         for (int i = 0; i < 100; ++i)
                             h.emplace_back("X-" + std::to_string(i), "v");
                         return h;
                     }(),
                     ""},
        parse_case_t{"HundredAndOneHeaders", ok_head + header_lines(101) + "\r\n", 2, 0, "", 0, 0, {}, ""},
        parse_case_t{"IncompleteHeaderBlock", ok_head + "A: b\r\n", 1, 0, "", 0, 0, {}, ""}),
    [](const ::testing::TestParamInfo<parse_case_t>& info) { return std::string(info.param.name); });

// The two lines differ by a single "v". Name and CR LF take 5 bytes, so the accepted line holds
// 1048572 letters and is 1048577 bytes long. The other has reached the limit with its CR, and its
// LF is the byte that gets refused.
TEST(HttpParserLimitsTest, line_up_to_the_limit_is_accepted_one_byte_more_is_invalid) {
    // The limit counts the line with its CR LF: up to 1 MiB + 1 bytes.
    const std::size_t limit = parser_t::max_line_bytes + 1;
    const std::string head = ok_head;
    const std::string name = "A: ";
    std::string fits = name + std::string(limit - name.size() - 2, 'v') + "\r\n";
    ASSERT_EQ(fits.size(), limit);
    auto out = feed_whole(head + fits + "\r\n");
    EXPECT_EQ(out.result, parser_t::header_complete);
    // The length shows that a line at the limit is stored whole, less its name, the blank after
    // the colon and CR LF.
    EXPECT_EQ(out.response.headers().get("a").size(), limit - name.size() - 2);

    std::string too_long = name + std::string(limit - name.size() - 1, 'v') + "\r\n";
    EXPECT_EQ(feed_whole(head + too_long + "\r\n").result, parser_t::invalid);
}

// A head of exactly `size` bytes: the status line, header lines of about
// `line` bytes each, and the empty line that ends the block.
std::string head_of(std::size_t size, std::size_t line = 60000) {
    std::string head = ok_head;
    // The bytes left for header lines once the status line and the final CR LF are counted. The
    // subtractions are unsigned, so `size` must leave either nothing here or enough for a name,
    // colon, blank and CR LF.
    std::size_t left = size - head.size() - 2;
    for (int i = 0; left > 0; ++i) {
        // With lines of 60000 and 60010 bytes left, a full line would strand 10 bytes, so this
        // line takes all 60010. With 60016 left it takes 60000, and the next one takes 16, for
        // example "X-1: ", nine letters and CR LF.
        const std::string name = "X-" + std::to_string(i) + ": ";
        // The last line takes a rest too short for a line of its own.
        const std::size_t take = left - std::min(line, left) < 16 ? left : line;
        head += name + std::string(take - name.size() - 2, 'v') + "\r\n";
        left -= take;
    }
    return head + "\r\n";
}

// The two heads are one byte apart. Lines of about 60000 bytes keep the number of headers low, so
// that the total size decides and not the field limit.
TEST(HttpParserLimitsTest, head_up_to_its_cap_is_accepted_one_byte_more_is_invalid) {
    const std::string fits = head_of(parser_t::max_head_bytes);
    ASSERT_EQ(fits.size(), parser_t::max_head_bytes);
    const std::string too_long = head_of(parser_t::max_head_bytes + 1);
    ASSERT_EQ(too_long.size(), parser_t::max_head_bytes + 1);
    // Both helpers have the same signature, so the list deduces one function pointer type, and the
    // cap is tested with one large piece and with single bytes.
    for (auto feed : {feed_whole, feed_bytewise}) {
        // Four bytes beyond the cap come along with the head, yet it completes: the cap refuses a
        // head that is still open, not the body after it.
        auto out = feed(fits + "body");
        EXPECT_EQ(out.result, parser_t::header_complete);
        EXPECT_EQ(out.consumed, fits.size());
        // Like a byte past the line limit, the byte past the cap is not taken.
        out = feed(too_long);
        // When the cap is full this head lacks just its final LF, so that byte stays untaken and
        // the count stops at the cap.
        EXPECT_EQ(out.result, parser_t::invalid);
        EXPECT_EQ(out.consumed, parser_t::max_head_bytes);
    }
}

TEST(HttpParserLimitsTest, long_header_lines_end_at_the_head_cap) {
    // Each line is inside the line limit; the head is refused once it holds
    // the cap, long before 100 such lines are held.
    parser_t parser;
    std::size_t consumed = 0;
    ASSERT_EQ(parser.feed(bytes(ok_head), consumed), parser_t::need_more);
    std::size_t taken = consumed;
    int lines = 0;
    int result = parser_t::need_more;
    while (result == parser_t::need_more && lines < 100) {
        // The name part "X-0: ", the letters and CR LF add up to max_line_bytes - 3, so no line
        // can fail by its own length. From X-10 on the name is one byte longer, which still fits.
        const std::string line =
            "X-" + std::to_string(lines++) + ": " + std::string(parser_t::max_line_bytes - 10, 'v') + "\r\n";
        result = parser.feed(bytes(line), consumed);
        taken += consumed;
    }
    EXPECT_EQ(result, parser_t::invalid);
    // The second line overruns the cap: its first part is taken, the rest is refused, and only the
    // header from the first line has been stored.
    EXPECT_EQ(lines, 2);
    EXPECT_EQ(taken, parser_t::max_head_bytes);
    EXPECT_EQ(parser.response().headers().size(), 1u);
    // Even the bytes that would end the block change nothing once the head has been refused.
    EXPECT_EQ(parser.feed(bytes("\r\n"), consumed), parser_t::invalid);

    // reset has to clear the count of head bytes too; otherwise there would be no room left and
    // the next good head would be refused.
    parser.reset();
    EXPECT_EQ(parser.feed(bytes(ok_head + "A: b\r\n\r\n"), consumed), parser_t::header_complete);
}

TEST(HttpParserStateTest, stays_invalid_until_reset) {
    parser_t parser;
    // A leftover value that feed must overwrite: the second call takes nothing and has to report
    // 0.
    std::size_t consumed = 99;
    EXPECT_EQ(parser.feed(bytes("HTTX/"), consumed), parser_t::invalid);
    EXPECT_EQ(parser.feed(bytes(ok_head + "\r\n"), consumed), parser_t::invalid);
    EXPECT_EQ(consumed, 0u);

    parser.reset();
    EXPECT_EQ(parser.feed(bytes(ok_head + "\r\nrest"), consumed), parser_t::header_complete);
    // 17 bytes of status line and 2 of the empty line; "rest" stays with the caller.
    EXPECT_EQ(consumed, ok_head.size() + 2);
    EXPECT_EQ(parser.response().status(), 200);
}

// A finished parser takes nothing more, so the body remains with the caller until reset makes it
// read a new head.
TEST(HttpParserStateTest, complete_returns_at_once_and_reset_starts_a_fresh_response) {
    parser_t parser;
    std::size_t consumed = 0;
    ASSERT_EQ(parser.feed(bytes("HTTP/1.0 407 Auth\r\nProxy-Authenticate: Basic\r\n\r\n"), consumed),
              parser_t::header_complete);
    EXPECT_EQ(parser.feed(bytes("more body"), consumed), parser_t::header_complete);
    EXPECT_EQ(consumed, 0u);

    parser.reset();
    // The first head set version 1.0, status 407 and a header. None of these may leak into the
    // next response, so the defaults must be back before any byte is fed.
    EXPECT_EQ(parser.response().status(), 0);
    EXPECT_TRUE(parser.response().headers().empty());
    EXPECT_EQ(parser.response().version(), http_response_t::version_t(1, 1));
    ASSERT_EQ(parser.feed(bytes("HTTP/1.1 200 OK\r\n\r\n"), consumed), parser_t::header_complete);
    EXPECT_FALSE(parser.response().headers().has("Proxy-Authenticate"));
}

// Doubled and trailing blanks in the input make cuts fall inside runs of blanks as well as inside
// the prefix, the numbers, the line ends and the body.
TEST(HttpParserStateTest, every_two_piece_split_gives_the_same_response) {
    const std::string input = "  HTTP/1.1 301  Moved  Permanently \r\nLocation:  /x \r\nA:b\r\n\r\nBODY";
    const auto whole = feed_whole(input);
    ASSERT_EQ(whole.result, parser_t::header_complete);
    // Both ends count. Cut 0 feeds an empty first piece, which must give need more; a cut at the
    // start of "BODY" or later completes the head in the first call, so the second is skipped.
    for (std::size_t cut = 0; cut <= input.size(); ++cut) {
        SCOPED_TRACE(cut);
        parser_t parser;
        std::size_t first = 0, second = 0;
        auto r = parser.feed(bytes(input.substr(0, cut)), first);
        std::size_t taken = first;
        if (r == parser_t::need_more) {
            // Need more means that the whole piece was taken, so a caller may drop it and go on
            // with the next one.
            EXPECT_EQ(first, cut);
            r = parser.feed(bytes(input.substr(cut)), second);
            taken = cut + second;
        }
        ASSERT_EQ(r, parser_t::header_complete);
        EXPECT_EQ(input.substr(taken), "BODY");
        EXPECT_EQ(parser.response().reason(), "Moved  Permanently");
        EXPECT_EQ(parser.response().headers().get("location"), "/x");
        EXPECT_EQ(parser.response().status(), 301);
    }
}

TEST(HttpHeadersTest, looks_up_names_without_regard_to_case) {
    http_headers_t h;
    h.add("Proxy-Authenticate", "Digest realm=\"a\"");
    h.add("X-One", "1");
    h.add("proxy-authenticate", "Basic realm=\"b\"");
    EXPECT_TRUE(h.has("PROXY-AUTHENTICATE"));
    // A name one letter short is no match; there is no matching by prefix.
    EXPECT_FALSE(h.has("Proxy-Authenticat"));
    EXPECT_EQ(h.get("Proxy-Authenticate"), "Digest realm=\"a\"");
    EXPECT_EQ(h.get_all("PROXY-authenticate"), (std::vector<std::string>{"Digest realm=\"a\"", "Basic realm=\"b\""}));
    EXPECT_EQ(h.get("missing"), "");
    EXPECT_TRUE(h.get_all("missing").empty());
    // Equal addresses prove that a miss refers to one shared string and not to a temporary.
    EXPECT_EQ(&h.get("missing"), &h.get("other missing"));
}

// The list starts as A1 B2 a3 C4 A5. remove("a") takes A1, the first match in either case, and
// remove_all("A") then takes a3 and A5, leaving B2 C4.
TEST(HttpHeadersTest, remove_takes_the_first_remove_all_every_pair_keeping_order) {
    http_headers_t h;
    h.add("A", "1");
    h.add("B", "2");
    h.add("a", "3");
    h.add("C", "4");
    h.add("A", "5");
    h.remove("a");
    EXPECT_EQ(h.get("A"), "3");
    h.remove_all("A");
    std::vector<http_headers_t::value_type> rest(h.begin(), h.end());
    EXPECT_EQ(rest, (std::vector<http_headers_t::value_type>{{"B", "2"}, {"C", "4"}}));
    h.remove("missing");
    EXPECT_EQ(h.size(), 2u);

    http_headers_t more;
    more.add("D", "5");
    more.add("B", "6");
    // The pairs are added at the end and do not replace those of the same name, so "b" finds 2 and
    // then 6.
    h.append(more);
    EXPECT_EQ(h.get_all("b"), (std::vector<std::string>{"2", "6"}));
    h.clear();
    EXPECT_TRUE(h.empty());
}

http_headers_t headers_of(std::vector<http_headers_t::value_type> pairs) {
    return http_headers_t(std::move(pairs));
}

// One row of the request table. `text` is the whole expected wire form, so a header added, dropped
// or moved by the writer fails the row.
struct request_case_t {
    const char* name;
    const char* method;
    const char* target;
    std::vector<http_headers_t::value_type> headers;
    const char* text;
};

void PrintTo(const request_case_t& c, std::ostream* os) {
    *os << c.name;
}

class HttpRequestTest : public ::testing::TestWithParam<request_case_t> {};

TEST_P(HttpRequestTest, writes_the_exact_request_bytes) {
    const auto& c = GetParam();
    http_request_t request;
    request.set_method(c.method);
    request.set_target(c.target);
    request.set_version(1, 1);
    request.set_headers(headers_of(c.headers));
    EXPECT_EQ(request.to_string(), c.text);
}

// An empty target is written as "/", while a CONNECT target stays host and port. The writer adds
// no header of its own: EmptyTarget gives just the request line and the empty line.
INSTANTIATE_TEST_SUITE_P(
    Forms, HttpRequestTest,
    ::testing::Values(
        // Direct and proxied requests both carry the absolute URL as target.
        request_case_t{"DirectGet", "GET", "http://upd.example:8080/bases/version2.lst",
                       {{"Host", "upd.example:8080"}, {"Connection", "close"}, {"Accept", "*/*"},
                        {"User-Agent", "tavik-update"}},
                       "GET http://upd.example:8080/bases/version2.lst HTTP/1.1\r\n"
                       "Host: upd.example:8080\r\nConnection: close\r\nAccept: */*\r\n"
                       "User-Agent: tavik-update\r\n\r\n"},
        request_case_t{"ProxiedGetWithCredentials", "GET", "http://upd.example/a",
                       {{"Host", "upd.example"}, {"Connection", "close"}, {"Proxy-Authorization", "Basic dTpw"}},
                       "GET http://upd.example/a HTTP/1.1\r\nHost: upd.example\r\nConnection: close\r\n"
                       "Proxy-Authorization: Basic dTpw\r\n\r\n"},
        request_case_t{"Connect", "CONNECT", "upd.example:443", {{"Host", "upd.example:443"}},
                       "CONNECT upd.example:443 HTTP/1.1\r\nHost: upd.example:443\r\n\r\n"},
        request_case_t{"EmptyTarget", "GET", "", {}, "GET / HTTP/1.1\r\n\r\n"},
        request_case_t{"DuplicateHeadersStay", "GET", "/x", {{"X", "1"}, {"X", "2"}},
                       "GET /x HTTP/1.1\r\nX: 1\r\nX: 2\r\n\r\n"}),
    [](const ::testing::TestParamInfo<request_case_t>& info) { return std::string(info.param.name); });

// The text is compared with fixed bytes before it is parsed back, so a mistake shared by writer
// and parser could not cancel itself out.
TEST(HttpResponseTest, text_form_parses_back_to_the_same_record) {
    http_response_t response;
    EXPECT_EQ(response.status(), 0);
    EXPECT_EQ(response.version(), http_response_t::version_t(1, 1));
    response.set_status(407);
    response.set_reason("Proxy Authentication Required");
    response.set_version(1, 0);
    response.headers().add("Proxy-Authenticate", "Basic realm=\"x\"");
    const std::string text = response.to_string();
    EXPECT_EQ(text, "HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"x\"\r\n\r\n");

    auto out = feed_whole(text);
    ASSERT_EQ(out.result, parser_t::header_complete);
    EXPECT_EQ(out.response.to_string(), text);
}

}  // namespace

namespace {

// `length` is compared only when `known` is true; the other rows put 0 there.
struct length_case_t {
    const char* head;  // status line and headers, without the empty line
    bool known;
    std::uint64_t length;
};

// 18446744073709551615 is the largest 64-bit value and passes; one more gives none. "closed" is
// not the token "close", but "upgrade, Close" contains it. Two Content-Length headers give none
// even when they agree. A 304 has length 0 despite its stated 5000, yet none when a
// Transfer-Encoding is present.
TEST(HttpResponseTest, a_body_ends_by_its_length_only_where_nothing_is_in_doubt) {
    const std::vector<length_case_t> cases = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 42", true, 42},
        {"HTTP/1.1 200 OK\r\nContent-Length: 007", true, 7},
        {"HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615", true, 18446744073709551615u},
        {"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\ncontent-length: 0", true, 0},
        {"HTTP/1.1 200 OK\r\nConnection: closed\r\nContent-Length: 1", true, 1},
        {"HTTP/1.1 204 No Content", true, 0},
        {"HTTP/1.1 304 Not Modified\r\nContent-Length: 5000", true, 0},
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 9", true, 9},
        {"HTTP/1.1 200 OK", false, 0},
        {"HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616", false, 0},
        {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999", false, 0},
        {"HTTP/1.1 200 OK\r\nContent-Length: -1", false, 0},
        {"HTTP/1.1 200 OK\r\nContent-Length: 1 2", false, 0},
        {"HTTP/1.1 200 OK\r\nContent-Length: 0x10", false, 0},
        {"HTTP/1.1 200 OK\r\nContent-Length:", false, 0},
        {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 3", false, 0},
        {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: identity", false, 0},
        {"HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked", false, 0},
        {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: upgrade, Close", false, 0},
        {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: keep-alive\r\nConnection:  close ", false, 0},
        {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nProxy-Connection: close", false, 0},
        {"HTTP/1.0 200 OK\r\nContent-Length: 3\r\nConnection: keep-alive", false, 0},
        {"HTTP/2.0 200 OK\r\nContent-Length: 3", false, 0},
        {"HTTP/1.1 100 Continue\r\nContent-Length: 0", false, 0},
        {"HTTP/1.1 101 Switching Protocols\r\nContent-Length: 0", false, 0},
        {"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        // The first CR LF ends the last line of the head and the second is the empty line.
        const auto out = feed_whole(std::string(c.head) + "\r\n\r\n");
        ASSERT_EQ(parser_t::header_complete, out.result);
        const auto length = out.response.persistent_body_length();
        EXPECT_EQ(c.known, static_cast<bool>(length));
        // A failed EXPECT does not end the test, so the value is read only when there is one.
        if (c.known && length) {
            EXPECT_EQ(c.length, *length);
        }
    }
}

}  // namespace
