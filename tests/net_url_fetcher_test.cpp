// The URL fetcher against real nginx (HTTP and HTTPS) and a scripted peer:
// request bytes, statuses, sizes, files left behind, cancellation and the
// byte counts the statistics see.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "framework/errors.hpp"
#include "net/resolver.hpp"
#include "net/url_fetcher.hpp"
#include "tests/net_test_context.hpp"
#include "tests/support/failure.hpp"
#include "tests/support/nginx_peer.hpp"
#include "tests/support/poll.hpp"
#include "tests/support/scripted_peer.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_pki.hpp"

namespace {

using namespace std::chrono_literals;
using tavik_test::scripted_peer_t;
using conn_t = scripted_peer_t::conn_t;
namespace fs = boost::filesystem;

using tavik_test::failure_of;
using tavik_test::failure_t;

// Downloads run against a local server, and the tests then compare what the caller got, what is
// left on disk and what the server recorded. A fetcher comes from a net_context_t, which also
// holds the byte counters and the cancellation switch, so fetchers made from one context share
// them. The scripted peer plays a lambda on a connection and keeps the request text. failure_of
// turns the outcome into a code and a text, with EC_OK when nothing was thrown. The later fixture
// adds nginx and uses its access log as the independent count of requests and bytes.
std::string as_string(const std::vector<char>& v) {
    return std::string(v.begin(), v.end());
}

class UrlFetcherTest : public ::testing::Test {
protected:
    // Trust in the test PKI is set for the process before a test makes its fetcher; the HTTPS
    // downloads depend on it to get through certificate verification.
    UrlFetcherTest() { tavik_test::test_pki_t::instance().trust_in_this_process(); }

    // The peer must exist first, because its port is part of the URL. The path is given without a
    // leading slash: "dir/file?q=1" becomes "/dir/file?q=1".
    std::string peer_url(const scripted_peer_t& peer, const std::string& path = "f") {
        return "http://127.0.0.1:" + std::to_string(peer.port()) + "/" + path;
    }

    // As a member of the base fixture, the directory is built before nginx in the derived one and
    // destroyed after it, so the served files outlive the server.
    tavik_test::temp_dir_t dir;
    // Its counters add up over the downloads of one test. A test that needs counts for a single
    // round makes its own context instead.
    tavik_test::net_context_t context;
};

TEST_F(UrlFetcherTest, request_carries_host_then_fixed_then_caller_headers) {
    scripted_peer_t peer([](conn_t& c) {
        c.read_request();
        c.send(scripted_peer_t::response(200, "OK", "x"));
    });
    // The same header name is given twice on purpose: both values must go out, in the caller's
    // order, rather than the second replacing the first.
    auto fetcher = context.make_fetcher(5s, {{"User-Agent", "tavik test"}, {"X-Twice", "1"}, {"X-Twice", "2"}});
    EXPECT_EQ("x", as_string(fetcher->get_as_buffer(upd::url_t(peer_url(peer, "dir/file?q=1")))));
    // The peer works on its own thread, so its record is read only once the connection is
    // finished.
    peer.wait_finished(1);
    const std::string port = std::to_string(peer.port());
    // The whole request is compared, so an extra, missing or reordered header fails too. The
    // request line carries the full URL and not just the path, although no proxy is involved.
    EXPECT_EQ("GET http://127.0.0.1:" + port + "/dir/file?q=1 HTTP/1.1\r\n"
              "Host: 127.0.0.1:" + port + "\r\n"
              "Connection: close\r\n"
              "Accept: */*\r\n"
              "User-Agent: tavik test\r\n"
              "X-Twice: 1\r\n"
              "X-Twice: 2\r\n"
              "\r\n",
              peer.requests().at(0));
}

// Here text is only a part of the expected message, so the message may carry more around it.
struct status_case_t {
    int status;
    kx::ErrorCode code;
    std::string text;
};

TEST_F(UrlFetcherTest, statuses_other_than_200_end_the_download_after_one_request) {
    // Only 200 counts as success: 204 fails although it is in the 2xx range, and 302 fails rather
    // than being followed. 404 is the one status here with a code of its own; the others share the
    // unexpected error and differ by the number in the text.
    const std::vector<status_case_t> cases = {
        {404, kx::EC_NO_SUCH_ENTRY, error_code_text(kx::EC_NO_SUCH_ENTRY)},
        {302, kx::EC_UNEXPECTED_ERROR, "Server returned HTTP status 302"},
        {204, kx::EC_UNEXPECTED_ERROR, "Server returned HTTP status 204"},
        {500, kx::EC_UNEXPECTED_ERROR, "Server returned HTTP status 500"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        scripted_peer_t peer([&](conn_t& conn) {
            conn.read_request();
            // The Location target is a different port, so a followed redirect would not show in
            // this peer's connection count. It would show in the failure instead, since the text
            // would no longer name status 302.
            conn.send(scripted_peer_t::response(c.status, "Whatever", "", "Location: http://127.0.0.1:1/\r\n"));
        });
        auto fetcher = context.make_fetcher();
        const auto path = dir / ("out-" + std::to_string(c.status));
        const auto f = failure_of([&] { fetcher->get_to_file(upd::url_t(peer_url(peer)), path); });
        EXPECT_EQ(c.code, f.code);
        EXPECT_THAT(f.text, ::testing::HasSubstr(c.text));
        EXPECT_FALSE(fs::exists(path));
        peer.wait_finished(1);
        // A second connection would mean that the fetcher tried again after a definite answer from
        // the server.
        EXPECT_EQ(1, peer.connections());
        // The capture is not cleared between cases. The status together with the made-up reason
        // "Whatever" keeps the prefix from matching a line of another case.
        EXPECT_FALSE(tavik_test::log_capture_t::instance()
                         .starting_with("Debug: HTTP status " + std::to_string(c.status) + " Whatever")
                         .empty());
    }
}

TEST_F(UrlFetcherTest, buffer_size_must_match_content_length) {
    // The answers are written out by hand so that Content-Length can disagree with the body that
    // follows it.
    struct size_case_t {
        const char* name;
        std::string answer;
        bool ok;
    };
    // A mismatch fails in both directions: 8 bytes where 10 were announced, and 50000 where 3
    // were. Without a length there is nothing to compare, and the end of the connection ends the
    // body.
    const std::vector<size_case_t> cases = {
        {"shorter than announced", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345678", false},
        {"longer than announced", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n" + std::string(50000, 'x'), false},
        {"no length at all", "HTTP/1.1 200 OK\r\n\r\n" + std::string(20000, 'y'), true},
        {"exactly as announced", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nabcd", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scripted_peer_t peer([&](conn_t& conn) {
            conn.read_request();
            conn.send(c.answer);
        });
        auto fetcher = context.make_fetcher();
        std::vector<char> body;
        // The body is assigned inside the lambda and lives outside it, so it can be checked after
        // failure_of has returned.
        const auto f = failure_of([&] { body = fetcher->get_as_buffer(upd::url_t(peer_url(peer))); });
        if (c.ok) {
            EXPECT_EQ(kx::EC_OK, f.code) << f.text;
            // The expected body is cut from the answer itself: the blank line starts at the found
            // position and is 4 characters long, so what follows is the body, "abcd" in the last
            // case.
            EXPECT_EQ(c.answer.substr(c.answer.find("\r\n\r\n") + 4), as_string(body));
        } else {
            EXPECT_EQ(kx::EC_LINK_DISCONNECTED, f.code);
            EXPECT_EQ("Invalid data size", f.text);
        }
        peer.wait_finished(1);
        EXPECT_EQ(1, peer.connections());
    }
}

TEST_F(UrlFetcherTest, buffer_without_length_is_refused_above_64_mib) {
    std::atomic<std::uint64_t> sent{0};
    scripted_peer_t peer([&](conn_t& conn) {
        conn.read_request();
        conn.send("HTTP/1.1 200 OK\r\n\r\n");
        const std::string block(1 << 20, 'b');
        // 80 blocks of 1 MiB go 16 MiB past the limit of 64 MiB, while the last check allows only
        // 1 MiB above it for headers and data already under way. A fetcher that read everything
        // before refusing would fail that check.
        for (int i = 0; i < 80; ++i) {
            // The send fails once the fetcher has hung up, which is the expected course here;
            // returning lets the peer finish without pushing the remaining blocks.
            if (!conn.send(block))
                return;
            sent += block.size();
        }
    });
    auto fetcher = context.make_fetcher();
    const auto f = failure_of([&] { fetcher->get_as_buffer(upd::url_t(peer_url(peer))); });
    EXPECT_EQ(kx::EC_LINK_DISCONNECTED, f.code);
    EXPECT_EQ("Invalid data size", f.text);
    // The body was cut off at the limit, not read to its end.
    EXPECT_LE(context.progress.bytes_received(), upd::url_fetcher_t::max_buffer_size + (1u << 20));
}

TEST_F(UrlFetcherTest, buffer_is_capped_whatever_content_length_announces) {
    // The peer announces its length and then stays silent: a fetcher that
    // believed the header would wait for the body until the time-out.
    struct cap_case_t {
        const char* name;
        std::string content_length;
        // This is the limit the caller passes. The fetcher's own maximum applies on top of it, so
        // the smaller of the two decides.
        std::size_t limit;
        std::string body;  // sent only where the length is within the limit
        bool ok;
    };
    const std::size_t cap = upd::url_fetcher_t::max_buffer_size;
    // The limits are inclusive: 10 bytes pass a limit of 10, and 11 do not. In the case with cap *
    // 2 the announced cap + 1 would fit the caller's limit, so only the fetcher's own cap can
    // refuse it.
    const std::vector<cap_case_t> cases = {
        {"4 GiB less one announced", "4294967295", cap, "", false},
        {"one byte above the cap", std::to_string(cap + 1), cap, "", false},
        {"one byte above the caller's limit", "11", 10, "", false},
        {"a caller's limit above the cap is the cap", std::to_string(cap + 1), cap * 2, "", false},
        {"exactly the caller's limit", "10", 10, "0123456789", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scripted_peer_t peer([&](conn_t& conn) {
            conn.read_request();
            conn.send("HTTP/1.1 200 OK\r\nContent-Length: " + c.content_length + "\r\n\r\n" + c.body);
            // The silence must outlast the fetcher's time-out of 2 s. If the peer hung up at once,
            // the missing body would give the same "Invalid data size", and the test could not
            // tell whether the header alone had caused the refusal.
            if (!c.ok)
                conn.wait_close(3s);
        });
        auto fetcher = context.make_fetcher(2s);
        std::vector<char> body;
        const auto start = std::chrono::steady_clock::now();
        const auto f = failure_of([&] { body = fetcher->get_as_buffer(upd::url_t(peer_url(peer)), c.limit); });
        if (c.ok) {
            EXPECT_EQ(kx::EC_OK, f.code) << f.text;
            EXPECT_EQ(c.body, as_string(body));
        } else {
            EXPECT_EQ(kx::EC_LINK_DISCONNECTED, f.code) << f.text;
            EXPECT_EQ("Invalid data size", f.text);
            // One second is half the time-out, so a refusal this early cannot have come from
            // waiting for the body.
            EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
        }
        peer.wait_finished(1);
        EXPECT_EQ(1, peer.connections());
    }
    // Without a length the caller's limit holds too.
    scripted_peer_t unsized([](conn_t& conn) {
        conn.read_request();
        // The body is 11 bytes and the caller's limit is 10. With no length announced, the excess
        // can only be noticed while reading.
        conn.send("HTTP/1.1 200 OK\r\n\r\n01234567890");
    });
    auto fetcher = context.make_fetcher();
    const auto f = failure_of([&] { fetcher->get_as_buffer(upd::url_t(peer_url(unsized)), 10); });
    EXPECT_EQ("Invalid data size", f.text);
}

TEST_F(UrlFetcherTest, file_size_limit_removes_the_partial_file) {
    scripted_peer_t peer([](conn_t& conn) {
        conn.read_request();
        conn.send(scripted_peer_t::response(200, "OK", std::string(10000, 'q')));
    });
    auto fetcher = context.make_fetcher();
    const auto path = dir / "limited";
    // The limit is one byte below the body's 10000, the closest case that must fail.
    const auto f = failure_of([&] { fetcher->get_to_file(upd::url_t(peer_url(peer)), path, 9999); });
    EXPECT_EQ("Invalid data size", f.text);
    EXPECT_FALSE(fs::exists(path));
    const auto ok_path = dir / "exact";
    scripted_peer_t peer2([](conn_t& conn) {
        conn.read_request();
        conn.send(scripted_peer_t::response(200, "OK", std::string(10000, 'q')));
    });
    // A limit equal to the size passes. The call is not wrapped in failure_of, so an exception
    // here fails the test by itself.
    fetcher->get_to_file(upd::url_t(peer_url(peer2)), ok_path, 10000);
    EXPECT_EQ(std::string(10000, 'q'), tavik_test::read_file(ok_path));
}

TEST_F(UrlFetcherTest, failed_download_removes_only_its_own_file) {
    // A symbolic link planted where the file goes is not followed, and neither
    // it nor its target is removed.
    const auto target = dir.write("target", "keep me");
    const auto link = dir / "planted";
    fs::create_symlink(target, link);
    scripted_peer_t peer([](conn_t& conn) {
        conn.read_request();
        conn.send(scripted_peer_t::response(200, "OK", "evil"));
    });
    auto fetcher = context.make_fetcher();
    const auto f = failure_of([&] { fetcher->get_to_file(upd::url_t(peer_url(peer)), link); });
    // The failure must come from opening the destination, before anything could be written through
    // the link to its target.
    EXPECT_THAT(f.text, ::testing::HasSubstr("open"));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ("keep me", tavik_test::read_file(target));

    // A file that replaced ours while the download ran stays.
    const auto path = dir / "replaced";
    scripted_peer_t peer2([&](conn_t& conn) {
        // Swapping the file in the peer's handler puts it between request and answer, so it falls
        // inside the download without any sleep.
        conn.read_request();
        fs::remove(path);
        dir.write("replaced", "someone else's");
        // The 404 makes the download fail and so starts the clean-up, which must notice that the
        // file now at this path is not the one it made. Removing by name alone would delete the
        // other file.
        conn.send(scripted_peer_t::response(404, "Not Found", ""));
    });
    const auto f2 = failure_of([&] { fetcher->get_to_file(upd::url_t(peer_url(peer2)), path); });
    EXPECT_EQ(kx::EC_NO_SUCH_ENTRY, f2.code) << f2.text;
    EXPECT_EQ("someone else's", tavik_test::read_file(path));
}

TEST_F(UrlFetcherTest, cancellation_during_a_slow_download_ends_within_one_read_and_leaves_no_file) {
    scripted_peer_t peer([](conn_t& conn) {
        conn.read_request();
        conn.send("HTTP/1.1 200 OK\r\n\r\n");
        // 100 chunks at 50 ms last about 5 s, so the body is still arriving when the cancellation
        // comes at 400 ms. The gaps are far below the 2 s time-out, which therefore cannot be what
        // ends the download.
        for (int i = 0; i < 100; ++i) {
            if (!conn.send(std::string(1024, 's')))
                return;
            std::this_thread::sleep_for(50ms);
        }
    });
    auto fetcher = context.make_fetcher(2s);
    const auto path = dir / "slow";
    std::chrono::steady_clock::time_point cancelled_at;
    auto canceller = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(400ms);
        // The time is taken before cancel(), so the measured span includes the call itself.
        cancelled_at = std::chrono::steady_clock::now();
        context.cancel();
    });
    const auto f = failure_of([&] { fetcher->get_to_file(upd::url_t(peer_url(peer)), path); });
    const auto ended_at = std::chrono::steady_clock::now();
    // Waiting for the other thread here is what makes it valid to read cancelled_at below. The end
    // time is taken first so that this wait is not measured.
    canceller.get();
    EXPECT_EQ(kx::EC_CANCELED, f.code) << f.text;
    // The next chunk arrives within 50 ms; the run must not wait for the time-out.
    EXPECT_LT(ended_at - cancelled_at, 150ms);
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(UrlFetcherTest, unresolvable_host_ends_the_download_before_any_attempt) {
    auto lookup = std::make_unique<tavik_test::failing_lookup_t>();
    auto fetcher = context.make_fetcher();
    const auto path = dir / "unresolved";
    const auto f = failure_of([&] { fetcher->get_to_file(upd::url_t("http://nowhere.test/f"), path); });
    const auto g = failure_of([&] { fetcher->get_as_buffer(upd::url_t("http://elsewhere.test:8080/f")); });
    // The count is copied before the object that holds it is destroyed. The checks come after the
    // reset, so they no longer run with the failing lookup in place.
    const int lookups = lookup->lookups;
    lookup.reset();
    EXPECT_EQ(kx::EC_NETWORK_ERROR, f.code);
    EXPECT_THAT(f.text, ::testing::StartsWith("Cannot resolve: "));
    // The URL names no port, so the text must show the default for http, 80; the second URL gives
    // 8080 and keeps it.
    EXPECT_THAT(f.text, ::testing::EndsWith(": nowhere.test:80"));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(kx::EC_NETWORK_ERROR, g.code);
    EXPECT_THAT(g.text, ::testing::EndsWith(": elsewhere.test:8080"));
    // One lookup per download: a resolution failure is not retried.
    EXPECT_EQ(2, lookups);
}

class NginxFetcherTest : public UrlFetcherTest {
protected:
    // The comma operator writes the file first and then passes the root directory, so nginx starts
    // with its content in place. This reads payload, which must already be built.
    NginxFetcherTest() : nginx((dir.write("root/file.bin", payload), dir / "root")) {}

    // nginx's access log up to a request made now: with one worker, every earlier request
    // is written by the time this one is, so nothing rests on a guessed delay.
    std::vector<tavik_test::nginx_access_t> access_log_before_marker() {
        // The query string leaves the requested file the same but makes this log line
        // recognisable.
        const std::string marker = "/file.bin?marker";
        // A separate context keeps the marker's bytes out of the counters of the test that asks
        // for the log.
        tavik_test::net_context_t run;
        run.make_fetcher()->get_as_buffer(upd::url_t("http://localhost:" + std::to_string(nginx.http_port()) + marker));
        auto log = tavik_test::poll_until([&] { return nginx.access_log(); }, [&](const auto& lines) {
            return !lines.empty() && lines.back().request.find(marker) != std::string::npos;
        });
        EXPECT_FALSE(log.empty() || log.back().request.find(marker) == std::string::npos) << "no marker line";
        if (!log.empty())
            log.pop_back();
        // The marker line has been dropped, so callers see only their own requests, and an empty
        // result means that none was logged.
        return log;
    }

    // Must stay declared before nginx: members are built in this order, and nginx's initialiser
    // writes this string to disk. The different ending makes a cut-off copy visible.
    std::string payload = std::string(300000, 'n') + "end";
    tavik_test::nginx_peer_t nginx;
};

TEST_F(NginxFetcherTest, http_and_https_downloads_count_the_bytes_nginx_saw) {
    struct kind_t {
        const char* scheme;
        std::uint16_t port;
    };
    for (const auto& kind : {kind_t{"http", nginx.http_port()}, kind_t{"https", nginx.https_port()}}) {
        SCOPED_TRACE(kind.scheme);
        // A new context for each scheme starts the counters at zero, so they can be compared with
        // the two requests of this round alone.
        tavik_test::net_context_t run;
        auto fetcher = run.make_fetcher(5s, {{"User-Agent", "tavik test"}});
        const std::string url =
            std::string(kind.scheme) + "://localhost:" + std::to_string(kind.port) + "/file.bin";
        const auto path = dir / (std::string("got-") + kind.scheme);
        fetcher->get_to_file(upd::url_t(url), path);
        EXPECT_EQ(payload, tavik_test::read_file(path));
        // The same URL is fetched a second time, now into memory, which is why two log lines are
        // awaited below.
        EXPECT_EQ(payload, as_string(fetcher->get_as_buffer(upd::url_t(url))));

        const auto log = tavik_test::poll_until(
            [&] {
                std::vector<tavik_test::nginx_access_t> lines;
                // The log is shared by both ports. In the https round it already holds the two
                // http lines, which would otherwise spoil the count and the sums.
                for (const auto& a : nginx.access_log())
                    if (a.server_port == std::to_string(kind.port))
                        lines.push_back(a);
                return lines;
            },
            [](const auto& lines) { return lines.size() >= 2; });
        // More than two lines would mean a repeated request, and the sums below would then hide
        // it.
        ASSERT_EQ(2u, log.size());
        std::uint64_t sent = 0, received = 0;
        for (const auto& a : log) {
            EXPECT_EQ("GET " + url + " HTTP/1.1", a.request);
            EXPECT_EQ(200, a.status);
            EXPECT_EQ("localhost:" + std::to_string(kind.port), a.host);
            sent += a.request_length;
            received += a.bytes_sent;
        }
        // The fetcher's counters must match nginx's own sums over both requests, headers included,
        // and not merely the payload sizes.
        EXPECT_EQ(received, run.progress.bytes_received());
        EXPECT_EQ(sent, run.progress.bytes_sent());
        const auto stat = run.stat_bytes();
        // In this pair the bytes sent come first and the bytes received second, the reverse of the
        // two checks above.
        EXPECT_EQ(sent, stat.first);
        EXPECT_EQ(received, stat.second);
    }
}

TEST_F(NginxFetcherTest, not_found_is_code_23_after_a_single_request) {
    auto fetcher = context.make_fetcher();
    const auto path = dir / "missing";
    const auto f = failure_of([&] {
        fetcher->get_to_file(upd::url_t("http://localhost:" + std::to_string(nginx.http_port()) + "/missing"), path);
    });
    EXPECT_EQ(kx::EC_NO_SUCH_ENTRY, f.code);
    // The number is checked beside the name, so renumbering the enumeration fails here.
    EXPECT_EQ(23, static_cast<int>(f.code));
    EXPECT_FALSE(fs::exists(path));
    const auto log = access_log_before_marker();
    // Just one line before the marker shows that the 404 was not retried.
    ASSERT_EQ(1u, log.size());
    EXPECT_EQ(404, log[0].status);
}

TEST_F(NginxFetcherTest, wrong_host_name_fails_in_the_handshake) {
    auto fetcher = context.make_fetcher();
    const auto path = dir / "wrong";
    // The lines are counted exactly further down, so what earlier tests have logged must go first.
    tavik_test::log_capture_t::instance().clear();
    const auto f = failure_of([&] {
        fetcher->get_to_file(upd::url_t("https://localhost:" + std::to_string(nginx.wrong_name_port()) + "/file.bin"),
                             path);
    });
    // The one address fails in the handshake; none is left after it.
    EXPECT_EQ(kx::EC_NO_UPDATE_SERVERS, f.code) << f.text;
    const auto lines = tavik_test::log_capture_t::instance().starting_with("Debug: SSL handshake: ");
    ASSERT_EQ(1u, lines.size());
    EXPECT_THAT(lines[0], ::testing::HasSubstr("localhost:" + std::to_string(nginx.wrong_name_port())));
    EXPECT_FALSE(fs::exists(path));
    // With no request in nginx's log, the refusal came before any HTTP was sent over the
    // connection.
    EXPECT_TRUE(access_log_before_marker().empty());
}

}  // namespace
