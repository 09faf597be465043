#include "net/proxy_authorization.hpp"

#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>
#include <ostream>

#include "framework/errors.hpp"
#include "framework/log.hpp"
#include "tests/support/capture_log.hpp"
#include "utils/text.hpp"

namespace {

using tavik_test::capture_log_t;
using upd::http_request_t;
using upd::http_response_t;
using upd::make_proxy_authorization;
using upd::md5_hex;


http_request_t request(const std::string& method, const std::string& target) {
    http_request_t r;
    r.set_method(method);
    r.set_target(target);
    return r;
}

// Each value becomes a header of its own, so two values make two Proxy-Authenticate headers and an
// empty list makes none.
http_response_t challenge(std::vector<std::string> values) {
    http_response_t r;
    r.set_status(407);
    for (const auto& v : values)
        r.headers().add("Proxy-Authenticate", v);
    return r;
}

// "Digest a="x", nc=1, ..." to its fields in order; unquoted values as written.
std::vector<std::pair<std::string, std::string>> digest_fields(const std::string& value) {
    // A quoted value ends at its closing quote, so commas inside it are kept, while a bare one
    // ends at the next comma or the end of the text. The checks use EXPECT, since ASSERT would
    // need a function returning void.
    std::vector<std::pair<std::string, std::string>> fields;
    const std::string prefix = "Digest ";
    EXPECT_EQ(value.rfind(prefix, 0), 0u) << value;
    std::size_t pos = prefix.size();
    while (pos < value.size()) {
        const auto eq = value.find('=', pos);
        std::string name = value.substr(pos, eq - pos);
        std::string v;
        std::size_t next;
        if (value[eq + 1] == '"') {
            // For a="xy" with eq at 1, the value starts at 3 and close is 5, so two characters are
            // taken and next becomes 6.
            const auto close = value.find('"', eq + 2);
            v = value.substr(eq + 2, close - eq - 2);
            next = close + 1;
        } else {
            next = value.find(',', eq);
            if (next == std::string::npos)
                next = value.size();
            v = value.substr(eq + 1, next - eq - 1);
        }
        fields.emplace_back(name, v);
        if (next < value.size()) {
            EXPECT_EQ(value.substr(next, 2), ", ") << value;
            next += 2;
        }
        pos = next;
    }
    return fields;
}

std::map<std::string, std::string> as_map(const std::vector<std::pair<std::string, std::string>>& fields) {
    return std::map<std::string, std::string>(fields.begin(), fields.end());
}

// FAIL returns from this void function, so reaching it means that the call threw nothing.
// Exceptions of another type are not caught here and pass on to the test framework.
void expect_auth_error(const std::function<void()>& call) {
    try {
        call();
        FAIL() << "EC_PROXY_AUTH_ERROR expected";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), kx::make_error_code(kx::EC_PROXY_AUTH_ERROR));
    }
}

class ProxyAuthorizationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Debug lines must pass the threshold, as several tests look for them. log_ already exists
        // here, since members are made before SetUp runs.
        log_threshold = cf_log_t::debug;
        install_log(log_);
    }

    bool logged(const std::string& line) {
        for (const auto& l : log_->lines())
            if (l == line)
                return true;
        return false;
    }

    std::shared_ptr<capture_log_t> log_ = std::make_shared<capture_log_t>();
};

// The client nonce is fixed in this example, so all three hashes can be compared with known
// digests; make_proxy_authorization takes its own from the clock. The last check covers empty
// input.
TEST(Md5HexTest, reproduces_the_worked_digest_example) {
    // The "Mufasa" example of RFC 2617, section 3.5.
    const std::string ha1 = md5_hex("Mufasa:testrealm@host.com:Circle Of Life");
    const std::string ha2 = md5_hex("GET:/dir/index.html");
    EXPECT_EQ(ha1, "939e7578ed9e3c518a452acee763bce9");
    EXPECT_EQ(ha2, "39aff3a2bab6126f332b942af96d3366");
    EXPECT_EQ(md5_hex(ha1 + ":dcd98b7102dd2f0e8b11d0f600bfb0c093:00000001:0a4f113b:auth:" + ha2),
              "6629fae49393a05397450978507c4ef1");
    EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST_F(ProxyAuthorizationTest, digest_with_qop_auth_writes_all_eight_fields_in_order) {
    // The client nonce is the time in seconds at some moment of the call. Taking the time before
    // and after bounds it, even when a second passes in between.
    const auto before = std::time(nullptr);
    const std::string value = make_proxy_authorization(
        request("GET", "http://www.nowhere.org:8080/dir/index.html?x=1"),
        challenge({"Digest realm=\"testrealm@host.com with blanks\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
                   "qop=\"auth\", stale=false"}),
        "Mufasa", "Circle Of Life");
    const auto after = std::time(nullptr);

    const auto fields = digest_fields(value);
    std::vector<std::string> names;
    for (const auto& f : fields)
        names.push_back(f.first);
    EXPECT_EQ(names, (std::vector<std::string>{"username", "realm", "nonce", "uri", "cnonce", "nc", "qop", "response"}));
    // nc is the one bare value; nothing follows the response's closing quote.
    EXPECT_NE(value.find(", nc=00000001, "), std::string::npos) << value;
    EXPECT_EQ(value.back(), '"');

    // operator[] gives an empty string for a missing field, so its absence shows as a failed
    // comparison.
    auto f = as_map(fields);
    EXPECT_EQ(f["username"], "Mufasa");
    EXPECT_EQ(f["realm"], "testrealm@host.com with blanks");
    EXPECT_EQ(f["uri"], "/dir/index.html?x=1");
    EXPECT_EQ(f["qop"], "auth");
    bool cnonce_is_time = false;
    for (auto t = before; t <= after; ++t)
        cnonce_is_time = cnonce_is_time || f["cnonce"] == base64_encode(std::to_string(t));
    EXPECT_TRUE(cnonce_is_time) << f["cnonce"];

    // The hash uses the path with its query but without scheme, host and port, and the realm with
    // its blanks.
    const std::string ha1 = md5_hex("Mufasa:testrealm@host.com with blanks:Circle Of Life");
    const std::string ha2 = md5_hex("GET:/dir/index.html?x=1");
    EXPECT_EQ(f["response"],
              md5_hex(ha1 + ":dcd98b7102dd2f0e8b11d0f600bfb0c093:00000001:" + f["cnonce"] + ":auth:" + ha2));
}

TEST_F(ProxyAuthorizationTest, digest_for_connect_uses_host_and_port_as_uri) {
    const std::string value = make_proxy_authorization(
        request("CONNECT", "upd.example:443"), challenge({"Digest realm=\"r\", nonce=\"n\", qop=\"auth\""}), "u", "p");
    auto f = as_map(digest_fields(value));
    EXPECT_EQ(f["uri"], "upd.example:443");
    EXPECT_EQ(f["response"], md5_hex(md5_hex("u:r:p") + ":n:00000001:" + f["cnonce"] + ":auth:" +
                                     md5_hex("CONNECT:upd.example:443")));
}

// Without qop nothing depends on the clock, so the whole value can be compared, which also proves
// that cnonce, nc and qop are absent.
TEST_F(ProxyAuthorizationTest, digest_without_qop_sends_no_client_nonce_or_count) {
    const std::string value = make_proxy_authorization(request("GET", "http://h/a/b"),
                                                       challenge({"Digest realm=\"r r\", nonce=\"abc\""}), "u", "p");
    const std::string response = md5_hex(md5_hex("u:r r:p") + ":abc:" + md5_hex("GET:/a/b"));
    EXPECT_EQ(value, "Digest username=\"u\", realm=\"r r\", nonce=\"abc\", uri=\"/a/b\", response=\"" + response + "\"");
}

// qop is compared as a whole: the list "auth,auth-int" is refused although it contains auth. The
// quotes keep its comma inside the value.
TEST_F(ProxyAuthorizationTest, unsupported_qop_is_refused) {
    for (const std::string qop : {"auth-int", "auth,auth-int"}) {
        SCOPED_TRACE(qop);
        expect_auth_error([&] {
            make_proxy_authorization(request("GET", "http://h/"),
                                     challenge({"Digest realm=\"r\", nonce=\"n\", qop=\"" + qop + "\""}), "u", "p");
        });
        EXPECT_TRUE(logged("Error: Digest authentication with qop=\"" + qop + "\" is not supported"));
    }
}

TEST_F(ProxyAuthorizationTest, basic_credential_stays_on_one_line) {
    // 30 + 1 + 30 = 61 bytes make 21 groups of three, the last one padded, and so 84 base64
    // characters. That is longer than the 76 at which MIME encoders break lines, so a wrapping
    // encoder would show up here.
    const std::string user(30, 'u');
    const std::string password(30, 'p');
    const std::string value = make_proxy_authorization(request("GET", "http://h/"),
                                                       challenge({"Basic realm=\"squid\""}), user, password);
    EXPECT_EQ(value, "Basic " + base64_encode(user + ":" + password));
    EXPECT_EQ(value.find('\n'), std::string::npos);
    EXPECT_EQ(value.size(), 6u + 84u);
    // A bare scheme word is enough for Basic, and the request target plays no part in it.
    EXPECT_EQ(make_proxy_authorization(request("GET", "/"), challenge({"Basic"}), "Aladdin", "open sesame"),
              "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
}

TEST_F(ProxyAuthorizationTest, only_the_first_challenge_header_counts) {
    // A proxy lists one header per scheme; the first one is answered.
    const std::string value = make_proxy_authorization(
        request("GET", "http://h/"), challenge({"Basic realm=\"b\"", "Digest realm=\"d\", nonce=\"n\", qop=\"auth\""}),
        "u", "p");
    EXPECT_EQ(value.rfind("Basic ", 0), 0u) << value;
}

// Both schemes land in one map, so the second realm replaces the first: b is overwritten by d.
TEST_F(ProxyAuthorizationTest, digest_wins_over_basic_in_one_challenge) {
    const std::string value = make_proxy_authorization(
        request("GET", "http://h/"), challenge({"Basic realm=\"b\", Digest realm=\"d\", nonce=\"n\""}), "u", "p");
    auto f = as_map(digest_fields(value));
    EXPECT_EQ(f["realm"], "d");
}

TEST_F(ProxyAuthorizationTest, unknown_schemes_only_are_refused) {
    // "Negotiate abc, NTLM" parses into three keys, none of them supported; the empty text gives
    // an empty map. Both lead to the same error.
    for (const std::string value : {"NTLM", "Negotiate abc, NTLM", ""}) {
        SCOPED_TRACE(value);
        expect_auth_error([&] {
            make_proxy_authorization(request("GET", "http://h/"), challenge({value}), "u", "p");
        });
        EXPECT_TRUE(logged("Error: Proxy-Authenticate: " + value));
        EXPECT_TRUE(logged("Error: Not supported authentication type"));
    }
    expect_auth_error([&] { make_proxy_authorization(request("GET", "http://h/"), challenge({}), "u", "p"); });
}

std::string answer_field(upd::proxy_authorization_t& authorization, const std::string& target,
                         const std::string& field) {
    return as_map(digest_fields(authorization.answer(request("GET", target))))[field];
}

TEST_F(ProxyAuthorizationTest, digest_answers_count_the_uses_of_one_nonce) {
    upd::proxy_authorization_t authorization;
    EXPECT_TRUE(authorization.empty());
    authorization.take_challenge(challenge({"Digest realm=\"r\", nonce=\"n\", qop=\"auth\""}), "u", "p");
    EXPECT_FALSE(authorization.empty());
    const std::map<int, std::string> expected = {{1, "00000001"}, {2, "00000002"}, {10, "0000000a"}, {16, "00000010"}};
    for (int use = 1; use <= 16; ++use) {
        SCOPED_TRACE(use);
        const std::string target = "/f" + std::to_string(use);
        auto f = as_map(digest_fields(authorization.answer(request("GET", "http://h" + target))));
        if (expected.count(use)) {
            EXPECT_EQ(f["nc"], expected.at(use));
        }
        EXPECT_EQ(f["uri"], target);
        EXPECT_EQ(f["response"], md5_hex(md5_hex("u:r:p") + ":n:" + f["nc"] + ":" + f["cnonce"] +
                                         ":auth:" + md5_hex("GET:" + target)));
    }
}

struct rechallenge_case_t {
    const char* name;
    std::string challenge;  // after three answers to nonce "n"
    std::string nc;  // of the next answer
};

TEST_F(ProxyAuthorizationTest, a_new_or_stale_nonce_starts_the_count_again) {
    const std::vector<rechallenge_case_t> cases = {
        {"same nonce", "Digest realm=\"r\", nonce=\"n\", qop=\"auth\"", "00000004"},
        {"new nonce", "Digest realm=\"r\", nonce=\"m\", qop=\"auth\"", "00000001"},
        {"stale", "Digest realm=\"r\", nonce=\"n\", qop=\"auth\", stale=true", "00000001"},
        {"stale in capitals", "Digest realm=\"r\", nonce=\"n\", qop=\"auth\", stale=TRUE", "00000001"},
        {"not stale", "Digest realm=\"r\", nonce=\"n\", qop=\"auth\", stale=false", "00000004"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        upd::proxy_authorization_t authorization;
        authorization.take_challenge(challenge({"Digest realm=\"r\", nonce=\"n\", qop=\"auth\""}), "u", "p");
        for (int i = 0; i < 3; ++i)
            authorization.answer(request("GET", "http://h/"));
        authorization.take_challenge(challenge({c.challenge}), "u", "p");
        EXPECT_EQ(answer_field(authorization, "http://h/", "nc"), c.nc);
    }
    // A Basic challenge between two Digest ones leaves no count behind.
    upd::proxy_authorization_t authorization;
    authorization.take_challenge(challenge({"Digest realm=\"r\", nonce=\"n\", qop=\"auth\""}), "u", "p");
    authorization.answer(request("GET", "http://h/"));
    authorization.take_challenge(challenge({"Basic realm=\"b\""}), "u", "p");
    EXPECT_EQ(authorization.answer(request("GET", "http://h/")), "Basic dTpw");
    authorization.take_challenge(challenge({"Digest realm=\"r\", nonce=\"n\", qop=\"auth\""}), "u", "p");
    EXPECT_EQ(answer_field(authorization, "http://h/", "nc"), "00000001");
}

TEST_F(ProxyAuthorizationTest, a_refused_challenge_keeps_the_one_held) {
    upd::proxy_authorization_t authorization;
    authorization.take_challenge(challenge({"Digest realm=\"r\", nonce=\"n\", qop=\"auth\""}), "u", "p");
    authorization.answer(request("GET", "http://h/"));
    for (const std::string refused : {"NTLM", "Digest realm=\"x\", nonce=\"y\", qop=\"auth-int\""}) {
        SCOPED_TRACE(refused);
        expect_auth_error([&] { authorization.take_challenge(challenge({refused}), "v", "q"); });
    }
    auto f = as_map(digest_fields(authorization.answer(request("GET", "http://h/"))));
    EXPECT_EQ(f["nonce"], "n");
    EXPECT_EQ(f["username"], "u");
    EXPECT_EQ(f["nc"], "00000002");
}

TEST_F(ProxyAuthorizationTest, later_answers_without_qop_or_with_basic_keep_their_form) {
    upd::proxy_authorization_t digest;
    digest.take_challenge(challenge({"Digest realm=\"r r\", nonce=\"abc\""}), "u", "p");
    upd::proxy_authorization_t basic;
    basic.take_challenge(challenge({"Basic realm=\"b\""}), "Aladdin", "open sesame");
    for (const std::string path : {"a/b", "c", "a/b"}) {
        SCOPED_TRACE(path);
        const std::string response = md5_hex(md5_hex("u:r r:p") + ":abc:" + md5_hex("GET:/" + path));
        EXPECT_EQ(digest.answer(request("GET", "http://h/" + path)),
                  "Digest username=\"u\", realm=\"r r\", nonce=\"abc\", uri=\"/" + path + "\", response=\"" + response +
                      "\"");
        EXPECT_EQ(basic.answer(request("GET", "http://h/" + path)), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    }
}

struct params_case_t {
    const char* name;
    std::string challenge;
    std::map<std::string, std::string> params;
    std::string unparsed;  // what the Debug line quotes, empty when all parsed
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// params_case_t; failure messages then show the case name.
void PrintTo(const params_case_t& c, std::ostream* os) {
    *os << c.name;
}

class AuthParamsTest : public ProxyAuthorizationTest, public ::testing::WithParamInterface<params_case_t> {};

TEST_P(AuthParamsTest, splits_the_challenge_into_lower_cased_keys) {
    const auto& c = GetParam();
    EXPECT_EQ(upd::parse_auth_params(c.challenge), c.params);
    // rfind with position 0 tests for a prefix, so a line about unparsed text counts whatever it
    // quotes.
    bool any_unparsed = false;
    for (const auto& l : log_->lines())
        any_unparsed = any_unparsed || l.rfind("Debug: Can not parse ", 0) == 0;
    if (c.unparsed.empty())
        EXPECT_FALSE(any_unparsed);
    else
        EXPECT_TRUE(logged("Debug: Can not parse \"" + c.unparsed + "\""));
}

// Keys and bare values consist of word characters, which include the underscore, so UTF_8 passes
// while MD5-sess fails at the hyphen. The failed entry is dropped together with everything after
// it, which is why the nonce is missing in that case. A quoted value needs at least one character,
// and the first key must start at the first byte. The last argument makes the case name part of
// the test name, so it must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Challenges, AuthParamsTest,
    ::testing::Values(
        params_case_t{"SquidDigest", "Digest realm=\"Squid proxy\", nonce=\"x1y2\", qop=\"auth\", stale=false",
                      {{"digest", ""}, {"realm", "Squid proxy"}, {"nonce", "x1y2"}, {"qop", "auth"}, {"stale", "false"}},
                      ""},
        params_case_t{"MixedCaseAndRepeat", "DIGEST Realm=\"a\", NONCE=\"n1\", nonce=\"n2\"",
                      {{"digest", ""}, {"realm", "a"}, {"nonce", "n2"}}, ""},
        params_case_t{"CommaWithoutBlank", "Basic realm=\"x\",charset=UTF_8",
                      {{"basic", ""}, {"realm", "x"}, {"charset", "UTF_8"}}, ""},
        params_case_t{"HyphenStopsParsing", "Digest realm=\"r\", algorithm=MD5-sess, nonce=\"n\"",
                      {{"digest", ""}, {"realm", "r"}}, "algorithm=MD5-sess, nonce=\"n\""},
        params_case_t{"EmptyQuotedValueStopsParsing", "Digest realm=\"\", nonce=\"n\"", {{"digest", ""}},
                      "realm=\"\", nonce=\"n\""},
        params_case_t{"LeadingBlankStopsParsing", " Basic", {}, " Basic"}),
    [](const ::testing::TestParamInfo<params_case_t>& info) { return std::string(info.param.name); });

TEST_F(ProxyAuthorizationTest, log_names_the_scheme_but_never_the_credential) {
    const std::string basic = make_proxy_authorization(request("GET", "http://h/"), challenge({"Basic realm=\"x\""}),
                                                       "user", "secret");
    const std::string digest = make_proxy_authorization(
        request("GET", "http://h/"), challenge({"Digest realm=\"x\", nonce=\"n\", qop=\"auth\""}), "user", "secret");
    const std::string credential = basic.substr(6);
    const std::string response = as_map(digest_fields(digest))["response"];

    EXPECT_TRUE(logged("Debug: Proxy-Authorization: Basic"));
    EXPECT_TRUE(logged("Debug: Proxy-Authorization: Digest"));
    EXPECT_TRUE(logged("Debug: Proxy-Authenticate: Basic realm=\"x\""));
    // Looks in each line for the Basic credential, the Digest response and the plain password; the
    // challenge itself may be logged in full.
    for (const auto& l : log_->lines()) {
        EXPECT_EQ(l.find(credential), std::string::npos) << l;
        EXPECT_EQ(l.find(response), std::string::npos) << l;
        EXPECT_EQ(l.find("secret"), std::string::npos) << l;
    }
}

TEST_F(ProxyAuthorizationTest, challenge_as_long_as_the_largest_header_line_is_parsed) {
    // The response parser lets a 1 MiB header value through; matching it must
    // neither exhaust the stack nor take long.
    const std::string realm(1 << 20, 'r');
    // Quoted and bare values take different branches of the pattern, so each gets a run of 1048576
    // characters; qop after them shows that parsing went on to the end.
    const std::string word(1 << 20, 'w');
    const auto params = upd::parse_auth_params("Digest realm=\"" + realm + "\", nonce=" + word + ", qop=\"auth\"");
    EXPECT_EQ(upd::get_auth_param(params, "realm"), realm);
    EXPECT_EQ(upd::get_auth_param(params, "nonce"), word);
    EXPECT_EQ(upd::get_auth_param(params, "qop"), "auth");
}

TEST(GetAuthParamTest, missing_key_gives_a_shared_empty_string) {
    const upd::auth_params_t params{{"realm", "r"}};
    EXPECT_EQ(upd::get_auth_param(params, "realm"), "r");
    EXPECT_EQ(upd::get_auth_param(params, "nonce"), "");
    // Equal addresses show that both calls return the same static string. The temporary map is
    // gone after this statement, but the string is no part of it.
    EXPECT_EQ(&upd::get_auth_param(params, "nonce"), &upd::get_auth_param(upd::auth_params_t{}, "qop"));
}

}  // namespace
