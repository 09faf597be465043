// The URL fetcher through an HTTP proxy: crafted 407 challenges and tunnel
// answers from a scripted proxy, and Basic and Digest through real squid to
// real nginx, for http and https.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>

#include "framework/errors.hpp"
#include "net/proxy_authorization.hpp"
#include "net/resolver.hpp"
#include "net/url_fetcher.hpp"
#include "tests/net_test_context.hpp"
#include "tests/support/failure.hpp"
#include "tests/support/nginx_peer.hpp"
#include "tests/support/poll.hpp"
#include "tests/support/scripted_peer.hpp"
#include "tests/support/squid_peer.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_pki.hpp"

namespace {

using namespace std::chrono_literals;
using tavik_test::scripted_peer_t;
using conn_t = scripted_peer_t::conn_t;

using tavik_test::failure_of;
using tavik_test::failure_t;

// The leading line break keeps a match to the start of a header line. The name is compared
// case-sensitively, and a missing header and an empty value both give an empty string.
std::string header_value(const std::string& request, const std::string& name) {
    const auto at = request.find("\r\n" + name + ": ");
    if (at == std::string::npos)
        return std::string();
    // The 4 covers the line break before the name and the ": " after it. For the 19 letters of
    // "Proxy-Authorization" the value starts 23 characters past the match.
    const auto start = at + name.size() + 4;
    return request.substr(start, request.find("\r\n", start) - start);
}

// The value of `field` in a Digest Proxy-Authorization value, quotes removed.
std::string digest_field(const std::string& value, const std::string& field) {
    const auto at = value.find(", " + field + "=");
    if (at == std::string::npos)
        return std::string();
    auto start = at + field.size() + 3;
    if (value[start] == '"')
        return value.substr(start + 1, value.find('"', start + 1) - start - 1);
    return value.substr(start, value.find(',', start) - start);
}

std::string nonce_count(int n) {
    char text[9];
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(n));
    return text;
}

class ProxyTest : public ::testing::Test {
protected:
    // The process must trust the test certificates before a fetcher opens a TLS connection. As the
    // base constructor, this also runs before SquidTest's members are built.
    ProxyTest() { tavik_test::test_pki_t::instance().trust_in_this_process(); }

    void use_proxy(std::uint16_t port, const std::string& user = "u", const std::string& password = "p") {
        context.use_proxy("127.0.0.1", port, user, password);
    }

    // SquidTest keeps nginx's files in here. A base class member is built before that server and
    // destroyed after it.
    tavik_test::temp_dir_t dir;
    tavik_test::net_context_t context;
};

// Only the status line: each script adds its own headers and the blank line that ends them.
const std::string challenge_407 = "HTTP/1.1 407 Proxy Authentication Required\r\n";

struct challenge_case_t {
    const char* name;
    std::string challenge;        // Proxy-Authenticate value
    bool answered;                // a repeat with credentials follows
    // A prefix of the value. For Basic it is the whole value, since "dTpw" is the Base64 form of
    // "u:p"; for Digest only the scheme word is compared. Empty where no repeat is expected.
    std::string scheme;           // of the repeat's Proxy-Authorization
};

TEST_F(ProxyTest, crafted_challenges_get_one_repeat_or_an_auth_error) {
    const std::vector<challenge_case_t> cases = {
        {"Basic", "Basic realm=\"tavik\"", true, "Basic dTpw"},
        {"Digest with qop", "Digest realm=\"tavik proxy\", nonce=\"abc123\", qop=\"auth\"", true, "Digest "},
        {"Digest without qop", "Digest realm=\"tavik\", nonce=\"abc123\"", true, "Digest "},
        {"Digest auth-int", "Digest realm=\"tavik\", nonce=\"abc123\", qop=\"auth-int\"", false, ""},
        {"NTLM only", "NTLM", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tavik_test::net_context_t run;
        scripted_peer_t proxy([&](conn_t& conn) {
            const auto request = conn.read_request();
            if (header_value(request, "Proxy-Authorization").empty())
                conn.send(challenge_407 + "Proxy-Authenticate: " + c.challenge + "\r\nContent-Length: 0\r\n\r\n");
            else
                conn.send(scripted_peer_t::response(200, "OK", "through"));
        });
        run.use_proxy("127.0.0.1", proxy.port(), "u", "p");
        auto fetcher = run.make_fetcher();
        std::vector<char> body;
        const auto f = failure_of([&] { body = fetcher->get_as_buffer(upd::url_t("http://origin.invalid:81/f")); });
        proxy.wait_finished(c.answered ? 2 : 1);
        const auto requests = proxy.requests();
        const std::string plain = "GET http://origin.invalid:81/f HTTP/1.1\r\nHost: origin.invalid:81\r\n"
                                  "Connection: keep-alive\r\nAccept: */*\r\n";
        const std::string list_request = plain + "Cache-Control: max-age=0\r\n";
        ASSERT_GE(requests.size(), 1u);
        EXPECT_EQ(list_request + "\r\n", requests[0]);
        if (c.answered) {
            EXPECT_EQ(kx::EC_OK, f.code) << f.text;
            EXPECT_EQ("through", std::string(body.begin(), body.end()));
            ASSERT_EQ(2u, requests.size());
            // Proxy-Authorization comes last, after the fetcher's headers.
            EXPECT_THAT(requests[1], ::testing::StartsWith(list_request + "Proxy-Authorization: " + c.scheme));
        } else {
            EXPECT_EQ(kx::EC_PROXY_AUTH_ERROR, f.code);
            EXPECT_EQ(1u, requests.size());
        }
    }
}

TEST_F(ProxyTest, digest_counts_the_nonce_uses_over_later_requests) {
    // One challenge, then every request with credentials is taken.
    scripted_peer_t proxy([](conn_t& conn) {
        const auto request = conn.read_request();
        if (header_value(request, "Proxy-Authorization").empty())
            conn.send(challenge_407 +
                      "Proxy-Authenticate: Digest realm=\"r\", nonce=\"n1\", qop=\"auth\"\r\n"
                      "Content-Length: 0\r\n\r\n");
        else
            conn.send(scripted_peer_t::response(200, "OK", "through"));
    });
    use_proxy(proxy.port());
    auto fetcher = context.make_fetcher();
    const int files = 17;
    for (int i = 1; i <= files; ++i)
        fetcher->get_as_buffer(upd::url_t("http://origin.invalid/f" + std::to_string(i)));
    proxy.wait_finished(files + 1);
    const auto requests = proxy.requests();
    ASSERT_EQ(static_cast<std::size_t>(files + 1), requests.size());
    EXPECT_EQ("", header_value(requests[0], "Proxy-Authorization"));
    for (int i = 1; i <= files; ++i) {
        SCOPED_TRACE(i);
        const auto value = header_value(requests[i], "Proxy-Authorization");
        EXPECT_EQ(nonce_count(i), digest_field(value, "nc")) << value;
        // Each answer covers its own request.
        const std::string uri = "/f" + std::to_string(i);
        EXPECT_EQ(uri, digest_field(value, "uri"));
        const std::string ha1 = upd::md5_hex("u:r:p");
        EXPECT_EQ(upd::md5_hex(ha1 + ":n1:" + nonce_count(i) + ":" + digest_field(value, "cnonce") +
                               ":auth:" + upd::md5_hex("GET:" + uri)),
                  digest_field(value, "response"));
    }
}

// This proxy refuses every request, with or without credentials. Exactly two connections show that
// the fetcher repeats once and then gives up instead of looping.
TEST_F(ProxyTest, second_407_ends_with_the_auth_error) {
    scripted_peer_t proxy([](conn_t& conn) {
        conn.read_request();
        conn.send(challenge_407 + "Proxy-Authenticate: Basic realm=\"x\"\r\n\r\n");
    });
    use_proxy(proxy.port());
    auto fetcher = context.make_fetcher();
    EXPECT_EQ(kx::EC_PROXY_AUTH_ERROR,
              failure_of([&] { fetcher->get_as_buffer(upd::url_t("http://origin.invalid/f")); }).code);
    proxy.wait_finished(2);
    EXPECT_EQ(2, proxy.connections());
}

TEST_F(ProxyTest, a_407_ends_its_connection_and_the_answered_one_carries_the_later_requests) {
    for (const char* scheme : {"http", "https"}) {
        SCOPED_TRACE(scheme);
        const bool tunnel = std::string(scheme) == "https";
        scripted_peer_t proxy([&](conn_t& conn) {
            if (conn.index() == 0) {
                conn.read_request();
                // Nothing in the challenge says the connection ends.
                conn.send(challenge_407 + "Proxy-Authenticate: Basic realm=\"x\"\r\nContent-Length: 0\r\n\r\n");
            } else if (tunnel) {
                conn.read_request();
                conn.send("HTTP/1.1 200 Connection established\r\n\r\n");
                if (!conn.start_tls())
                    return;
            }
            while (!conn.read_request().empty())
                conn.send(scripted_peer_t::kept_response(conn.index() == 0 ? "after the challenge" : "through"));
        });
        tavik_test::net_context_t run;
        run.use_proxy("127.0.0.1", proxy.port(), "u", "p");
        auto fetcher = run.make_fetcher();
        for (int i = 0; i < 3; ++i) {
            const auto body = fetcher->get_as_buffer(upd::url_t(std::string(scheme) + "://localhost:8443/f"));
            EXPECT_EQ("through", std::string(body.begin(), body.end()));
        }
        fetcher.reset();
        proxy.wait_finished(2);
        EXPECT_EQ(2, proxy.connections());
        const auto requests = proxy.requests_by_connection();
        ASSERT_EQ(2u, requests.size());
        EXPECT_EQ(1u, requests[0].size());
        // Through a tunnel, its CONNECT and then the three requests inside it.
        EXPECT_EQ(tunnel ? 4u : 3u, requests[1].size());
    }
}

TEST_F(ProxyTest, https_goes_through_a_tunnel_with_credentials_only_on_connect) {
    scripted_peer_t proxy([](conn_t& conn) {
        const auto request = conn.read_request();
        if (header_value(request, "Proxy-Authorization").empty()) {
            conn.send(challenge_407 + "Proxy-Authenticate: Basic realm=\"x\"\r\n\r\n");
            return;
        }
        conn.send("HTTP/1.1 200 Connection established\r\n\r\n");
        if (!conn.start_tls())
            return;
        conn.read_request();
        conn.send(scripted_peer_t::response(200, "OK", "tunnelled"));
    });
    use_proxy(proxy.port());
    auto fetcher = context.make_fetcher(5s, {{"User-Agent", "ua"}});
    const auto body = fetcher->get_as_buffer(upd::url_t("https://localhost:8443/dir/f"));
    EXPECT_EQ("tunnelled", std::string(body.begin(), body.end()));
    proxy.wait_finished(2);
    const auto requests = proxy.requests();
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ("CONNECT localhost:8443 HTTP/1.1\r\nHost: localhost:8443\r\n\r\n", requests[0]);
    // The last request read on the second connection is the one inside the tunnel.
    EXPECT_EQ("GET https://localhost:8443/dir/f HTTP/1.1\r\nHost: localhost:8443\r\nConnection: keep-alive\r\n"
              "Accept: */*\r\nUser-Agent: ua\r\nCache-Control: max-age=0\r\n\r\n",
              requests[1]);
}

// The URL has no port, yet both the CONNECT target and the Host header must spell out the https
// default. The 403 is no challenge, so a single connection is expected.
TEST_F(ProxyTest, connect_without_port_names_443) {
    scripted_peer_t proxy([](conn_t& conn) {
        conn.read_request();
        conn.send("HTTP/1.1 403 Forbidden\r\n\r\n");
    });
    use_proxy(proxy.port());
    auto fetcher = context.make_fetcher();
    const auto f = failure_of([&] { fetcher->get_as_buffer(upd::url_t("https://origin.invalid/f")); });
    proxy.wait_finished(1);
    EXPECT_EQ("CONNECT origin.invalid:443 HTTP/1.1\r\nHost: origin.invalid:443\r\n\r\n", proxy.requests().at(0));
    EXPECT_EQ(kx::EC_NETWORK_ERROR, f.code);
    // The text gives the proxy's address, not the origin's, since the proxy is the one that
    // answered.
    EXPECT_THAT(f.text, ::testing::StartsWith("CONNECT: Proxy returned HTTP status 403: 127.0.0.1:"));
}

TEST_F(ProxyTest, origin_side_failures_do_not_use_up_the_proxy) {
    struct origin_case_t {
        const char* name;
        const char* scheme;
        std::function<void(conn_t&)> script;
        kx::ErrorCode code;
        int attempts;  // per request: a time-out is tried three times
    };
    const std::vector<origin_case_t> cases = {
        {"tunnel refused", "https",
         [](conn_t& c) {
             c.read_request();
             c.send("HTTP/1.1 503 Service Unavailable\r\n\r\n");
         },
         kx::EC_NETWORK_ERROR, 1},
        {"silent origin behind a tunnel", "https",
         [](conn_t& c) {
             c.read_request();
             c.send("HTTP/1.1 200 Connection established\r\n\r\n");
             c.wait_close(3s);
         },
         kx::EC_NETWORK_TIMEDOUT, 3},
        {"silent origin behind a plain proxy", "http",
         [](conn_t& c) {
             c.read_request();
             c.wait_close(3s);
         },
         kx::EC_NETWORK_TIMEDOUT, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tavik_test::net_context_t run;
        scripted_peer_t proxy(c.script);
        run.use_proxy("127.0.0.1", proxy.port());
        auto fetcher = run.make_fetcher(300ms);
        for (const char* host : {"one.invalid", "two.invalid"}) {
            const auto f = failure_of([&] {
                fetcher->get_as_buffer(upd::url_t(std::string(c.scheme) + "://" + host + "/f"));
            });
            // Not EC_NO_UPDATE_SERVERS: the proxy's one address is still there.
            EXPECT_EQ(c.code, f.code) << f.text;
        }
        proxy.wait_finished(2 * c.attempts);
        EXPECT_EQ(2 * c.attempts, proxy.connections());
    }
}

// Real squid in front of real nginx.
class SquidTest : public ProxyTest {
protected:
    // The inner parentheses make this a comma expression: the file is written first, then the
    // directory is passed as the only argument. It reads payload, which must therefore be declared
    // before nginx.
    SquidTest() : nginx((dir.write("root/file.bin", payload), dir / "root")) {}

    // 70004 bytes with a distinct end, so a body that is cut short or put together wrongly does
    // not compare equal.
    std::string payload = std::string(70000, 'p') + "tail";
    tavik_test::nginx_peer_t nginx;
};

TEST_F(SquidTest, basic_and_digest_for_http_and_https) {
    using auth_t = tavik_test::squid_peer_t::auth_t;
    for (auto auth : {auth_t::basic, auth_t::digest}) {
        const std::string scheme_word = auth == auth_t::basic ? "Basic " : "Digest ";
        SCOPED_TRACE(scheme_word);
        tavik_test::squid_peer_t squid(auth, "tavik", "s3cret pass", nginx.https_port());
        for (const char* scheme : {"http", "https"}) {
            SCOPED_TRACE(scheme);
            tavik_test::net_context_t run;
            run.use_proxy("127.0.0.1", squid.port(), "tavik", "s3cret pass");
            auto fetcher = run.make_fetcher(10s);
            const auto port = std::string(scheme) == "http" ? nginx.http_port() : nginx.https_port();
            const upd::url_t url(std::string(scheme) + "://localhost:" + std::to_string(port) + "/file.bin");
            // Three downloads: the later ones answer the first challenge again,
            // over the connection (or through the tunnel) of the first.
            for (int i = 0; i < 3; ++i) {
                const auto body = fetcher->get_as_buffer(url);
                EXPECT_EQ(payload, std::string(body.begin(), body.end()));
            }
        }
        // squid writes a tunnel's line when the tunnel closes: wait for the
        // three requests and the one tunnel.
        const auto log = tavik_test::poll_until([&] { return squid.access_log(); }, [](const auto& lines) {
            return std::count_if(lines.begin(), lines.end(), [](const auto& a) { return a.status != 407; }) >= 4;
        });
        int accepted_http = 0, accepted_connect = 0, challenged = 0;
        for (const auto& a : log) {
            if (a.status == 407) {
                ++challenged;
                continue;
            }
            EXPECT_EQ("tavik", a.user) << a.method << " " << a.url;
            EXPECT_TRUE(boost::starts_with(a.proxy_authorization, scheme_word)) << a.proxy_authorization;
            if (a.method == "CONNECT") {
                EXPECT_EQ("localhost:" + std::to_string(nginx.https_port()), a.url);
                ++accepted_connect;
            } else {
                EXPECT_EQ("http://localhost:" + std::to_string(nginx.http_port()) + "/file.bin", a.url);
                ++accepted_http;
            }
        }
        EXPECT_EQ(3, accepted_http);
        EXPECT_EQ(1, accepted_connect);
        EXPECT_GE(challenged, 2);
    }
    // Inside the tunnel nginx got the absolute target and never the credentials' header.
    int tunnelled = 0;
    for (const auto& a : nginx.access_log())
        if (a.server_port == std::to_string(nginx.https_port())) {
            EXPECT_EQ("GET https://localhost:" + std::to_string(nginx.https_port()) + "/file.bin HTTP/1.1", a.request);
            ++tunnelled;
        }
    EXPECT_EQ(6, tunnelled);
}

TEST_F(SquidTest, digest_is_challenged_once_for_many_files) {
    tavik_test::squid_peer_t squid(tavik_test::squid_peer_t::auth_t::digest, "tavik", "pw", nginx.https_port());
    const int files = 10;
    for (const char* scheme : {"http", "https"}) {
        tavik_test::net_context_t run;
        run.use_proxy("127.0.0.1", squid.port(), "tavik", "pw");
        auto fetcher = run.make_fetcher(10s);
        const auto port = std::string(scheme) == "http" ? nginx.http_port() : nginx.https_port();
        for (int i = 0; i < files; ++i) {
            const auto body = fetcher->get_as_buffer(
                upd::url_t(std::string(scheme) + "://localhost:" + std::to_string(port) + "/file.bin"));
            EXPECT_EQ(payload, std::string(body.begin(), body.end()));
        }
    }
    // squid writes a tunnel's line when the tunnel closes: wait for all of them.
    const auto log = tavik_test::poll_until([&] { return squid.access_log(); },
                                            [](const auto& lines) {
                                                return std::count_if(lines.begin(), lines.end(), [](const auto& a) {
                                                           return a.status != 407;
                                                       }) >= files + 1;
                                            });
    for (const char* method : {"GET", "CONNECT"}) {
        SCOPED_TRACE(method);
        int challenged = 0;
        std::vector<std::string> counts;
        std::set<std::string> client_ports;
        for (const auto& a : log) {
            if (a.method != method)
                continue;
            if (a.status == 407) {
                ++challenged;
            } else {
                counts.push_back(digest_field(a.proxy_authorization, "nc"));
                client_ports.insert(a.client_port);
            }
        }
        // After the challenge every request came on one connection.
        EXPECT_EQ(1u, client_ports.size());
        EXPECT_EQ(1, challenged);
        // The files share one tunnel: it was asked for once.
        const int requests = std::string(method) == "GET" ? files : 1;
        std::vector<std::string> expected;
        for (int i = 1; i <= requests; ++i)
            expected.push_back(nonce_count(i));
        EXPECT_EQ(expected, counts);
    }
    // Inside the one tunnel nginx saw one connection with every request on it.
    std::vector<std::string> one_connection;
    for (int i = 1; i <= files; ++i)
        one_connection.push_back("1#" + std::to_string(i));
    EXPECT_EQ(one_connection, tavik_test::connection_uses(nginx.access_log(), nginx.https_port()));
}

// The first request has no credentials and the one repeat has wrong ones, so squid refuses both
// and the fetcher must stop there.
TEST_F(SquidTest, wrong_password_ends_with_the_auth_error) {
    using auth_t = tavik_test::squid_peer_t::auth_t;
    for (auto auth : {auth_t::basic, auth_t::digest}) {
        tavik_test::squid_peer_t squid(auth, "tavik", "right", nginx.https_port());
        for (const char* scheme : {"http", "https"}) {
            SCOPED_TRACE(scheme);
            tavik_test::net_context_t run;
            run.use_proxy("127.0.0.1", squid.port(), "tavik", "wrong");
            auto fetcher = run.make_fetcher(10s);
            const auto port = std::string(scheme) == "http" ? nginx.http_port() : nginx.https_port();
            const auto f = failure_of([&] {
                fetcher->get_as_buffer(
                    upd::url_t(std::string(scheme) + "://localhost:" + std::to_string(port) + "/file.bin"));
            });
            EXPECT_EQ(kx::EC_PROXY_AUTH_ERROR, f.code) << f.text;
        }
        // Four lines are expected: two URL schemes with two refused requests each. The poll waits
        // for at least four, and the exact check after it catches any further repeat.
        const auto log = tavik_test::poll_until([&] { return squid.access_log(); },
                                                [](const auto& lines) { return lines.size() >= 4; });
        EXPECT_EQ(4u, log.size());
        // Nothing but 407 means that neither a GET nor a CONNECT got past the proxy.
        for (const auto& a : log)
            EXPECT_EQ(407, a.status);
    }
}

TEST_F(SquidTest, connect_to_a_port_squid_refuses_keeps_the_proxy) {
    tavik_test::squid_peer_t squid(tavik_test::squid_peer_t::auth_t::basic, "tavik", "pw", nginx.https_port());
    use_proxy(squid.port(), "tavik", "pw");
    auto fetcher = context.make_fetcher(10s);
    // CONNECT to a port that the ACL does not allow: 403 from squid.
    const auto f = failure_of([&] {
        // nginx's plain http port is used only as a port that squid does not allow. The tunnel is
        // never opened, so it does not matter that no TLS is spoken there.
        fetcher->get_as_buffer(upd::url_t("https://localhost:" + std::to_string(nginx.http_port()) + "/file.bin"));
    });
    EXPECT_EQ(kx::EC_NETWORK_ERROR, f.code);
    EXPECT_THAT(f.text, ::testing::StartsWith("CONNECT: Proxy returned HTTP status 403"));
    // The proxy's endpoint is still there for the next server.
    const auto body =
        fetcher->get_as_buffer(upd::url_t("https://localhost:" + std::to_string(nginx.https_port()) + "/file.bin"));
    // The same fetcher now succeeds through the same proxy, so the refused tunnel did not cost it
    // the proxy's address.
    EXPECT_EQ(payload, std::string(body.begin(), body.end()));
}

TEST_F(ProxyTest, unresolvable_proxy_names_the_configured_port) {
    // The lookup uses the port's low 16 bits; the text names the configured value.
    std::vector<std::string> lookups;
    // The replacement applies to the whole process and holds a reference to lookups, so it has to
    // be removed before this test returns.
    upd::resolver_t::set_lookup_for_testing(
        [&](const std::string& host, const std::string& service, boost::system::error_code& ec) {
            lookups.push_back(host + ":" + service);
            ec = boost::asio::error::host_not_found;
            return std::vector<upd::resolver_t::endpoint_t>{};
        });
    // 65536 + 3128 is 68664, which does not fit in 16 bits; its low 16 bits are 3128.
    context.use_proxy("proxy.test", 65536 + 3128);
    auto fetcher = context.make_fetcher();
    const auto f = failure_of([&] { fetcher->get_as_buffer(upd::url_t("https://origin.test/f")); });
    upd::resolver_t::set_lookup_for_testing(nullptr);
    // Exactly one lookup, for the proxy: origin.test is never looked up here.
    EXPECT_EQ(std::vector<std::string>{"proxy.test:3128"}, lookups);
    EXPECT_EQ(kx::EC_NETWORK_ERROR, f.code);
    // The system's own message is used for the comparison, so the test does not depend on its
    // wording. The expected text holds both ports: 68664 from the configuration and 3128 from the
    // failed lookup.
    const boost::system::error_code not_found = boost::asio::error::host_not_found;
    EXPECT_EQ("Cannot resolve proxy address proxy.test:68664: Cannot resolve: " + not_found.message() +
                  ": proxy.test:3128",
              f.text);
}

}  // namespace
