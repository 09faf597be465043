// The URL fetcher against real nginx (HTTP and HTTPS) and a scripted peer:
// request bytes, statuses, sizes, files left behind, cancellation and the
// byte counts the statistics see.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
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
#include "utils/hash.hpp"
#include "utils/text.hpp"

namespace {

using namespace std::chrono_literals;
using tavik_test::scripted_peer_t;
using conn_t = scripted_peer_t::conn_t;
namespace fs = boost::filesystem;

using tavik_test::failure_of;
using tavik_test::failure_t;

// Copies by iterator range, so zero bytes in a body survive and an empty body gives an empty
// string.
std::string as_string(const std::vector<char>& v) {
    return std::string(v.begin(), v.end());
}

// Each test gets its own directory and its own context, which holds the byte counters and the
// cancel switch. Tests make their peers and fetchers as locals, so those are destroyed before the
// two members here.
class UrlFetcherTest : public ::testing::Test {
protected:
    // This body runs after dir and context are built but before a test makes its fetcher, so the
    // https cases start with the test certificates already trusted.
    UrlFetcherTest() { tavik_test::test_pki_t::instance().trust_in_this_process(); }

    // The slash is added here, so path is passed without a leading one. The address is a literal,
    // so these URLs need no name lookup, and the port keeps the peers of one test apart.
    std::string peer_url(const scripted_peer_t& peer, const std::string& path = "f") {
        return "http://127.0.0.1:" + std::to_string(peer.port()) + "/" + path;
    }

    // Declared before context and therefore destroyed after it.
    tavik_test::temp_dir_t dir;
    tavik_test::net_context_t context;
};

// Compares the whole request byte for byte, so a header added, dropped or moved in the fetcher
// shows up here.
TEST_F(UrlFetcherTest, request_carries_host_then_fixed_then_caller_headers) {
    scripted_peer_t peer([](conn_t& c) {
        c.read_request();
        c.send(scripted_peer_t::response(200, "OK", "x"));
    });
    // X-Twice is given twice with different values: both must reach the wire, in the caller's
    // order, which would not hold if the headers were kept in a map by name.
    auto fetcher = context.make_fetcher(5s, {{"User-Agent", "tavik test"}, {"X-Twice", "1"}, {"X-Twice", "2"}});
    EXPECT_EQ("x", as_string(fetcher->get_as_buffer(upd::url_t(peer_url(peer, "dir/file?q=1")))));
    // The script runs beside the test, so the recorded requests are read only once one connection
    // has been finished with.
    peer.wait_finished(1);
    const std::string port = std::to_string(peer.port());
    // The request line carries the absolute URL with scheme, host and port, not just the path.
    // Cache-Control follows the caller's headers, while Host, Connection and Accept come before
    // them.
    EXPECT_EQ("GET http://127.0.0.1:" + port + "/dir/file?q=1 HTTP/1.1\r\n"
              "Host: 127.0.0.1:" + port + "\r\n"
              "Connection: keep-alive\r\n"
              "Accept: */*\r\n"
              "User-Agent: tavik test\r\n"
              "X-Twice: 1\r\n"
              "X-Twice: 2\r\n"
              "Cache-Control: max-age=0\r\n"
              "\r\n",
              peer.requests().at(0));
}

// The text is looked for as a substring of the failure's message, so a row need not repeat what
// surrounds it.
struct status_case_t {
    int status;
    kx::ErrorCode code;
    std::string text;
};

// The 204 row shows that even another success status counts as a failure, and the 302 row that a
// redirect is not followed.
TEST_F(UrlFetcherTest, statuses_other_than_200_end_the_download_after_one_request) {
    const std::vector<status_case_t> cases = {
        {404, kx::EC_NO_SUCH_ENTRY, error_code_text(kx::EC_NO_SUCH_ENTRY)},
        {302, kx::EC_UNEXPECTED_ERROR, "Server returned HTTP status 302"},
        {204, kx::EC_UNEXPECTED_ERROR, "Server returned HTTP status 204"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        scripted_peer_t peer([&](conn_t& conn) {
            conn.read_request();
            // The Location header goes out with all three statuses but matters for 302: a fetcher
            // that followed it would turn to port 1 and end with something other than the message
            // about status 302.
            conn.send(scripted_peer_t::response(c.status, "Whatever", "", "Location: http://127.0.0.1:1/\r\n"));
        });
        auto fetcher = context.make_fetcher();
        // A path for each status keeps a file left by one case from being taken for a leftover of
        // the next.
        const auto path = dir / ("out-" + std::to_string(c.status));
        const auto f = failure_of([&] { fetcher->get_to_file(upd::url_t(peer_url(peer)), path); });
        // failure_of turns an exception into a code and a text. A call that throws nothing gives
        // EC_OK, which the successful cases elsewhere compare against.
        EXPECT_EQ(c.code, f.code);
        EXPECT_THAT(f.text, ::testing::HasSubstr(c.text));
        EXPECT_FALSE(fs::exists(path));
        peer.wait_finished(1);
        EXPECT_EQ(1, peer.connections());
        // The capture is not cleared in this test, but the prefix contains the status, so a line
        // from an earlier case cannot satisfy this one.
        EXPECT_FALSE(tavik_test::log_capture_t::instance()
                         .starting_with("Debug: HTTP status " + std::to_string(c.status) + " Whatever")
                         .empty());
    }
}

// Both ways of fetching, each into a result the tests compare as text.
struct fetch_way_t {
    const char* name;
    // The path is used by the file way alone; the buffer way ignores it, so callers can pass one
    // without asking which way they hold.
    std::function<std::string(upd::url_fetcher_t&, const upd::url_t&, const fs::path&)> fetch;
};

// The order matters: the kept-connection test picks index 0 for http and index 1 for https.
const std::vector<fetch_way_t> fetch_ways = {
    {"file",
     [](upd::url_fetcher_t& f, const upd::url_t& url, const fs::path& path) {
         f.get_to_file(url, path);
         return tavik_test::read_file(path);
     }},
    {"buffer",
     [](upd::url_fetcher_t& f, const upd::url_t& url, const fs::path&) { return as_string(f.get_as_buffer(url)); }},
};

// The capture is one instance shared by the whole process, so a test that counts these lines has
// to clear it before the fetch it measures.
std::vector<std::string> retry_lines() {
    return tavik_test::log_capture_t::instance().starting_with("Debug: Retrying ");
}

// Every fault runs through both ways of fetching. The caller sees only success; the retries show
// in the peer's connection count and in the log.
TEST_F(UrlFetcherTest, a_transient_fault_is_tried_again_on_a_fresh_connection) {
    struct fault_case_t {
        const char* name;
        int faults;  // connections that meet the fault before one is served
        std::function<void(conn_t&)> fault;
        std::string after;  // how the first retry line goes on after "after: "
    };
    const std::vector<fault_case_t> cases = {
        {"one reset", 1,
         [](conn_t& c) {
             c.read_request();
             c.reset();
         },
         "Receive: Connection reset by peer: 127.0.0.1:"},
        {"one time-out", 1,
         [](conn_t& c) {
             c.read_request();
             // The peer stays silent for up to 3 s while the fetcher below is given 1 s, so the
             // client's time-out comes first and ends the wait by closing.
             c.wait_close(3s);
         },
         "IO: Network operation timed out: 127.0.0.1:"},
        {"503 twice", 2,
         [](conn_t& c) {
             c.read_request();
             c.send(scripted_peer_t::response(503, "Service Unavailable", "busy"));
         },
         "Server returned HTTP status 503"},
        {"502 twice", 2,
         [](conn_t& c) {
             c.read_request();
             c.send(scripted_peer_t::response(502, "Bad Gateway", ""));
         },
         "Server returned HTTP status 502"},
    };
    for (const auto& c : cases) {
        for (const auto& way : fetch_ways) {
            SCOPED_TRACE(std::string(c.name) + " into a " + way.name);
            scripted_peer_t peer([&](conn_t& conn) {
                // Connections are numbered from 0. With two faults, connections 0 and 1 meet the
                // fault and connection 2 is served, which makes the faults + 1 = 3 connections
                // expected below.
                if (conn.index() < c.faults) {
                    c.fault(conn);
                    return;
                }
                conn.read_request();
                conn.send(scripted_peer_t::response(200, "OK", "served"));
            });
            // Cleared for each round, because the retry lines counted below would otherwise
            // include those of the round before.
            tavik_test::log_capture_t::instance().clear();
            auto fetcher = context.make_fetcher(1s);
            const upd::url_t url(peer_url(peer));
            std::string got;
            const auto f = failure_of([&] { got = way.fetch(*fetcher, url, dir / way.name); });
            EXPECT_EQ(kx::EC_OK, f.code) << f.text;
            EXPECT_EQ("served", got);
            peer.wait_finished(c.faults + 1);
            EXPECT_EQ(c.faults + 1, peer.connections());
            const auto requests = peer.requests();
            // A retry has to send exactly the same bytes as the first attempt.
            for (const auto& request : requests)
                EXPECT_EQ(requests.front(), request);
            const auto lines = retry_lines();
            // An ASSERT rather than an EXPECT, since the lines are indexed next and a short list
            // would be read past its end.
            ASSERT_EQ(static_cast<std::size_t>(c.faults), lines.size());
            // The pause doubles from one retry to the next: 0.02 s before the first and 0.04 s
            // before the second. A case with a single fault has no second line to check.
            EXPECT_THAT(lines[0],
                        ::testing::StartsWith("Debug: Retrying " + url.to_string() + " in 0.02 s after: " + c.after));
            if (c.faults > 1) {
                EXPECT_THAT(lines[1],
                            ::testing::StartsWith("Debug: Retrying " + url.to_string() + " in 0.04 s after: "));
            }
        }
    }
}

// Tells three reactions apart, each with its own log line: a close noticed before sending, a
// request sent again at once because the kept connection closed under it, and the ordinary retry
// with a pause. The first two must not use up a retry.
TEST_F(UrlFetcherTest, a_kept_connection_the_server_gave_up_is_replaced_at_once_without_a_retry) {
    struct dropped_case_t {
        const char* name;
        // What the server does with the second request on the first
        // connection, after it answered the first one there and the client
        // took the answer.
        std::function<void(conn_t&)> kept;
        // What it does on the connections after the first one.
        std::function<void(conn_t&)> later;
        // The outcome of the second fetch; the first one succeeds in every case.
        kx::ErrorCode code;
        std::size_t noticed_idle;  // kept connections found closed before the request
        std::size_t sent_again;    // requests sent again at once on a new connection
        std::size_t retries;       // url_fetcher's own retries
    };
    // Answers request after request until read_request returns an empty string. The script
    // therefore lasts as long as the client keeps the connection, and the fetcher has to be
    // destroyed before the test waits for it to finish.
    const auto serve = [](conn_t& c) {
        while (!c.read_request().empty())
            c.send(scripted_peer_t::kept_response("second"));
    };
    // Returning from the script without sending anything is what closes the connection unanswered.
    const auto close_unanswered = [](conn_t& c) { c.read_request(); };
    // In each row exactly one of the last three numbers is 1. Each of the three reactions opens
    // one new connection, so every case ends with two connections in total.
    const std::vector<dropped_case_t> cases = {
        {"closed while idle", [](conn_t& c) { c.close_seen(); }, serve, kx::EC_OK, 1, 0, 0},
        {"the request read and the connection closed", close_unanswered, serve, kx::EC_OK, 0, 1, 0},
        {"the request read and the connection reset",
         [](conn_t& c) {
             c.read_request();
             c.reset();
         },
         serve, kx::EC_OK, 0, 1, 0},
        // The request sent again meets the same: it fails as any request on a
        // new connection that is closed unanswered, and is not sent a third time.
        {"the request sent again closed unanswered too", close_unanswered, close_unanswered, kx::EC_NO_UPDATE_SERVERS,
         0, 1, 0},
        // A time-out is no sign of a close: the fetcher's retry takes it.
        {"silence on the kept connection",
         [](conn_t& c) {
             c.read_request();
             // Longer than the fetcher's 1 s time-out, so the client gives up first and the close
             // comes from its side.
             c.wait_close(5s);
         },
         serve, kx::EC_OK, 0, 0, 1},
    };
    auto& log = tavik_test::log_capture_t::instance();
    for (const auto& c : cases) {
        for (const char* scheme : {"http", "https"}) {
            // Declared before the peer so that they are destroyed after it: the script on the
            // first connection uses all three by reference.
            std::mutex mutex;
            std::condition_variable answered;
            bool first_taken = false;
            // Pairing file with http and buffer with https covers both ways and both schemes in
            // two rounds instead of four.
            const auto& way = fetch_ways[std::string(scheme) == "http" ? 0 : 1];
            SCOPED_TRACE(std::string(c.name) + ", " + scheme + " into a " + way.name);
            scripted_peer_t::options_t options;
            options.tls = std::string(scheme) == "https";
            scripted_peer_t peer(
                [&](conn_t& conn) {
                    // Only the first connection plays the kept one. Any later connection goes
                    // straight to the script for replacements.
                    if (conn.index() > 0) {
                        c.later(conn);
                        return;
                    }
                    conn.read_request();
                    // Unlike the plain response used elsewhere, this answer lets the client keep
                    // the connection, which the second fetch depends on.
                    conn.send(scripted_peer_t::kept_response("first"));
                    // A close that came with the answer would only say at once
                    // that the connection cannot be kept.
                    std::unique_lock<std::mutex> lock(mutex);
                    // The predicate covers a notification that came before the wait began, and the
                    // 10 s bound lets the script go on if the test never reports the first answer
                    // as taken.
                    answered.wait_for(lock, 10s, [&] { return first_taken; });
                    // Released before the next script, which may wait for seconds and has no need
                    // of the mutex.
                    lock.unlock();
                    c.kept(conn);
                },
                options);
            log.clear();
            auto fetcher = context.make_fetcher(1s);
            // The https URL names localhost instead of the address, because the handshake checks
            // the host name in the URL against the certificate.
            const upd::url_t url(options.tls ? "https://localhost:" + std::to_string(peer.port()) + "/f"
                                             : peer_url(peer));
            EXPECT_EQ("first", way.fetch(*fetcher, url, dir / way.name));
            {
                // Set under the mutex, so the change cannot fall between the script's check of the
                // flag and its going to sleep, where the notification would be lost.
                std::lock_guard<std::mutex> lock(mutex);
                first_taken = true;
            }
            answered.notify_all();
            // The idle case needs the first connection's script to have ended before the second
            // request is made. Sent earlier, the request could meet the close after it was written
            // and be counted as sent again. In the other cases the script is itself waiting for
            // that request, so waiting here would hold both sides up.
            if (c.noticed_idle > 0)
                peer.wait_finished(1);
            std::string got;
            const auto f = failure_of([&] { got = way.fetch(*fetcher, url, dir / way.name); });
            EXPECT_EQ(c.code, f.code) << f.text;
            // On a failure the assignment never happened and got is still empty, so the text is
            // compared only for the successful cases.
            if (c.code == kx::EC_OK) {
                EXPECT_EQ("second", got);
            }
            // Destroys the fetcher and with it the connection it keeps. That ends the serving
            // loop, without which the wait for two finished connections would not be met.
            fetcher.reset();
            peer.wait_finished(2);
            EXPECT_EQ(2, peer.connections());
            EXPECT_EQ(c.noticed_idle,
                      log.starting_with("Debug: Kept connection was closed or spoke while idle: ").size());
            EXPECT_EQ(c.sent_again,
                      log.starting_with("Debug: Kept connection closed before an answer; sending again on a new one: ")
                          .size());
            EXPECT_EQ(c.retries, retry_lines().size());
            // The request that went again is the one the first connection took.
            const auto requests = peer.requests_by_connection();
            ASSERT_EQ(2u, requests.size());
            // Both fetches ask for the same URL, so the first request on each connection is enough
            // to compare, even in the idle case where the first connection saw only one.
            EXPECT_EQ(requests[0].front(), requests[1].front());
        }
    }
}

// Three attempts are the first one plus two retries. When they are used up the fetcher also gives
// up the host's address, and it remembers that for later calls.
TEST_F(UrlFetcherTest, a_request_reset_on_every_attempt_is_tried_three_times_and_uses_up_the_address) {
    for (const auto& way : fetch_ways) {
        SCOPED_TRACE(way.name);
        scripted_peer_t peer([](conn_t& c) {
            c.read_request();
            c.reset();
        });
        tavik_test::log_capture_t::instance().clear();
        auto fetcher = context.make_fetcher();
        // The second fetch further down goes through this same fetcher, since the used-up address
        // is part of its state.
        const auto f = failure_of([&] { way.fetch(*fetcher, upd::url_t(peer_url(peer, "stock/ab")), dir / "a"); });
        EXPECT_EQ(kx::EC_NO_UPDATE_SERVERS, f.code) << f.text;
        peer.wait_finished(3);
        EXPECT_EQ(3, peer.connections());
        EXPECT_EQ(2u, retry_lines().size());
        const std::string port = std::to_string(peer.port());
        // Of the three resets, the first two are reported inside the retry lines. Only the last,
        // with no retry after it, gets a line of its own with the address, hence one line here and
        // two above.
        EXPECT_EQ(1u, tavik_test::log_capture_t::instance()
                          .starting_with("Debug: Receive: Connection reset by peer: 127.0.0.1:" + port)
                          .size());
        // The next request to the host (the file by its name) finds no address
        // and is not sent, as after a single reset before.
        const auto g = failure_of([&] { way.fetch(*fetcher, upd::url_t(peer_url(peer, "a.bin")), dir / "b"); });
        EXPECT_EQ(kx::EC_NO_UPDATE_SERVERS, g.code) << g.text;
        // The count stays at 3, which shows that the second URL failed without a connection being
        // opened.
        EXPECT_EQ(3, peer.connections());
        EXPECT_EQ(2u, retry_lines().size());
        EXPECT_FALSE(fs::exists(dir / "a"));
        EXPECT_FALSE(fs::exists(dir / "b"));
    }
}

TEST_F(UrlFetcherTest, a_trickle_below_the_rate_floor_is_not_retried) {
    // Scaled floor: 500 B/s over 2 s, well inside the 1.5 s step time-out
    // the drops never reach; a busy machine that delays the peer only makes
    // the trickle slower.
    for (const auto& way : fetch_ways) {
        SCOPED_TRACE(way.name);
        // Declared before the peer, whose script reads it from another thread while the test sets
        // it; it has to be atomic and to outlive the script.
        std::atomic<bool> stop{false};
        scripted_peer_t peer([&](conn_t& c) {
            c.read_request();
            // No Content-Length is announced, so the client cannot tell how much is still to come
            // and only the rate can end the download early.
            c.send("HTTP/1.1 200 OK\r\n\r\n");
            // At one byte every 250 ms the trickle runs at no more than 4 B/s and could last 10 s.
            // The script leaves earlier when stop is set or when send reports that the client has
            // gone.
            for (int i = 0; i < 40 && !stop; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
                if (!c.send("x"))
                    break;
            }
        });
        tavik_test::log_capture_t::instance().clear();
        auto fetcher = context.make_fetcher(std::chrono::milliseconds(1500));
        // 500 B/s over 2 s asks for 1000 bytes in the window, while about 8 arrive.
        fetcher->set_rate_floor(std::chrono::seconds(2), 500);
        const auto f = failure_of([&] { way.fetch(*fetcher, upd::url_t(peer_url(peer, "stock/ab")), dir / "a"); });
        // Set before the wait below, so the script does not run out its 40 rounds first.
        stop = true;
        EXPECT_EQ(kx::EC_NO_UPDATE_SERVERS, f.code) << f.text;
        peer.wait_finished(1);
        // A slow transfer counts against the address at once: one connection, no retry line, and
        // the same error code as for an address used up by resets.
        EXPECT_EQ(1, peer.connections());
        EXPECT_TRUE(retry_lines().empty());
        EXPECT_EQ(1u, tavik_test::log_capture_t::instance().starting_with("Debug: Transfer rate fell below").size());
        EXPECT_FALSE(fs::exists(dir / "a"));
    }
}

// The counterpart of the transient faults: a status that would be retried becomes final when the
// server sends Retry-After. The last row is the contrast, a plain 500 that does use all three
// attempts.
TEST_F(UrlFetcherTest, answers_that_are_not_transient_faults_are_never_retried) {
    struct answer_case_t {
        const char* name;
        std::string answer;
        // The connections expected in total; the expected number of retry lines is one less.
        int requests;
        kx::ErrorCode code;
        std::string text;
    };
    // The Retry-After rows vary the form: seconds or a date, and the header name in either case.
    // Any of them stops the retries, whatever the time it gives.
    const std::vector<answer_case_t> cases = {
        {"503 with Retry-After", scripted_peer_t::response(503, "Service Unavailable", "", "Retry-After: 120\r\n"), 1,
         kx::EC_UNEXPECTED_ERROR, "Server returned HTTP status 503"},
        {"500 with a Retry-After date",
         scripted_peer_t::response(500, "Oops", "", "retry-after: Fri, 31 Dec 2027 23:59:59 GMT\r\n"), 1,
         kx::EC_UNEXPECTED_ERROR, "Server returned HTTP status 500"},
        {"429 with Retry-After", scripted_peer_t::response(429, "Too Many Requests", "", "Retry-After: 5\r\n"), 1,
         kx::EC_UNEXPECTED_ERROR, "Server returned HTTP status 429"},
        {"404", scripted_peer_t::response(404, "Not Found", ""), 1, kx::EC_NO_SUCH_ENTRY,
         error_code_text(kx::EC_NO_SUCH_ENTRY)},
        {"403", scripted_peer_t::response(403, "Forbidden", ""), 1, kx::EC_UNEXPECTED_ERROR,
         "Server returned HTTP status 403"},
        {"not HTTP", "SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n\r\n", 1, kx::EC_NO_UPDATE_SERVERS,
         "No update servers available"},
        // Retried, and then the last attempt's failure as before.
        {"500 on every attempt", scripted_peer_t::response(500, "Oops", ""), 3, kx::EC_UNEXPECTED_ERROR,
         "Server returned HTTP status 500"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scripted_peer_t peer([&](conn_t& conn) {
            conn.read_request();
            conn.send(c.answer);
        });
        tavik_test::log_capture_t::instance().clear();
        auto fetcher = context.make_fetcher();
        // All cases share one path, which works because each of them has to leave no file behind.
        const auto path = dir / "answer";
        const auto f = failure_of([&] { fetcher->get_to_file(upd::url_t(peer_url(peer)), path); });
        EXPECT_EQ(c.code, f.code) << f.text;
        EXPECT_THAT(f.text, ::testing::HasSubstr(c.text));
        EXPECT_FALSE(fs::exists(path));
        peer.wait_finished(c.requests);
        EXPECT_EQ(c.requests, peer.connections());
        // One request means no retry line, and three requests mean two. The cast keeps the
        // comparison between unsigned values.
        EXPECT_EQ(static_cast<std::size_t>(c.requests - 1), retry_lines().size());
    }
}

TEST_F(UrlFetcherTest, a_zero_time_out_fails_at_once_without_retries) {
    scripted_peer_t peer([](conn_t& c) {
        c.read_request();
        c.send(scripted_peer_t::response(200, "OK", "never read"));
    });
    tavik_test::log_capture_t::instance().clear();
    // With no time at all the fetcher may fail before or after the connection is made, so this
    // test does not check how many connections the peer saw.
    auto fetcher = context.make_fetcher(std::chrono::nanoseconds(0));
    const auto f = failure_of([&] { fetcher->get_as_buffer(upd::url_t(peer_url(peer))); });
    EXPECT_EQ(kx::EC_NO_UPDATE_SERVERS, f.code) << f.text;
    EXPECT_TRUE(retry_lines().empty());
    // The connect or the first read, whichever the loop ran out of time in.
    int timeouts = 0;
    // Adds a bool for each debug line, 1 where the time-out text with the address occurs. The text
    // is searched for inside the line because the step named in front of it can differ.
    for (const auto& line : tavik_test::log_capture_t::instance().starting_with("Debug: "))
        timeouts += line.find(": Network operation timed out: 127.0.0.1:") != std::string::npos;
    EXPECT_EQ(1, timeouts);
}

// The fetch blocks this thread, so a second one watches the log and cancels once the pause has
// begun.
TEST_F(UrlFetcherTest, a_stop_during_the_pause_before_a_retry_ends_the_request_at_once) {
    // Only the STOP can end a pause this long within the test's time limit.
    upd::url_fetcher_t::set_retry_pause(std::chrono::hours(1));
    scripted_peer_t peer([](conn_t& c) {
        c.read_request();
        c.reset();
    });
    auto fetcher = context.make_fetcher();
    const auto path = dir / "paused";
    tavik_test::log_capture_t::instance().clear();
    std::chrono::steady_clock::time_point cancelled_at;
    // The async policy is needed: a deferred task would run only at get(), after the fetch it is
    // meant to cancel.
    auto canceller = std::async(std::launch::async, [&] {
        // The retry line is the sign that the first attempt has failed and the pause is next.
        // Cancelling before it would test a stop during the request instead.
        tavik_test::poll_until([] { return retry_lines().size(); }, [](std::size_t n) { return n > 0; }, 30s);
        cancelled_at = std::chrono::steady_clock::now();
        context.cancel();
    });
    const auto f = failure_of([&] { fetcher->get_to_file(upd::url_t(peer_url(peer)), path); });
    // Taken before get(), so waiting for the other thread does not count as part of the stop.
    // Reading cancelled_at is in order only after get() has returned.
    const auto ended_at = std::chrono::steady_clock::now();
    canceller.get();
    EXPECT_TRUE(f.interrupted) << f.text;
    // ElementsAre with one matcher also demands exactly one line. The hour set above appears as
    // 3600 s.
    EXPECT_THAT(retry_lines(), ::testing::ElementsAre(::testing::HasSubstr(" in 3600 s after: Receive: ")));
    // Far more than a prompt stop takes and far less than the hour the pause would last.
    EXPECT_LT(ended_at - cancelled_at, 10s);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(1, peer.connections());
}

// Runs with the real default pauses, so this test takes at least 3 s.
TEST_F(UrlFetcherTest, the_pauses_before_the_two_retries_are_one_and_two_seconds) {
    upd::url_fetcher_t::set_retry_pause(upd::url_fetcher_t::default_retry_pause);
    scripted_peer_t peer([](conn_t& c) {
        c.read_request();
        // Connections 0 and 1 are reset and connection 2 is answered, so both retries are needed.
        if (c.index() < 2)
            c.reset();
        else
            c.send(scripted_peer_t::response(200, "OK", "late"));
    });
    auto fetcher = context.make_fetcher();
    tavik_test::log_capture_t::instance().clear();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ("late", as_string(fetcher->get_as_buffer(upd::url_t(peer_url(peer)))));
    // A lower bound only: the pauses cannot end early.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 3s);
    const auto lines = retry_lines();
    ASSERT_EQ(2u, lines.size());
    EXPECT_THAT(lines[0], ::testing::HasSubstr(" in 1 s after: "));
    EXPECT_THAT(lines[1], ::testing::HasSubstr(" in 2 s after: "));
}

// A body cut short by a close is an error that is not retried, in contrast to one cut short by a
// time-out.
TEST_F(UrlFetcherTest, buffer_size_must_match_content_length) {
    struct size_case_t {
        const char* name;
        std::string answer;
        bool ok;
    };
    // The rows send 8 bytes of 10 announced, 50000 where 3 were announced, 20000 with no
    // announcement, and 4 of 4. Without a length the close of the connection marks the end and
    // whatever came is accepted.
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
        const auto f = failure_of([&] { body = fetcher->get_as_buffer(upd::url_t(peer_url(peer))); });
        if (c.ok) {
            EXPECT_EQ(kx::EC_OK, f.code) << f.text;
            // The expected body is cut out of the answer itself: find gives the start of the blank
            // line, and adding 4 skips its two line ends.
            EXPECT_EQ(c.answer.substr(c.answer.find("\r\n\r\n") + 4), as_string(body));
        } else {
            EXPECT_EQ(kx::EC_LINK_DISCONNECTED, f.code);
            EXPECT_EQ("Invalid data size", f.text);
        }
        peer.wait_finished(1);
        // A wrong size ends the download at the first attempt.
        EXPECT_EQ(1, peer.connections());
    }
}

TEST_F(UrlFetcherTest, buffer_without_length_is_refused_above_64_mib) {
    std::atomic<std::uint64_t> sent{0};
    scripted_peer_t peer([&](conn_t& conn) {
        conn.read_request();
        conn.send("HTTP/1.1 200 OK\r\n\r\n");
        const std::string block(1 << 20, 'b');
        // Offers 80 blocks of 1 MiB, which is more than the limit, so the client has to be the one
        // to stop. A failed send then ends the script.
        for (int i = 0; i < 80; ++i) {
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

// The limit is checked against the header before any of the body is awaited, and against the bytes
// received where there is no header to check.
TEST_F(UrlFetcherTest, buffer_is_capped_whatever_content_length_announces) {
    // The peer announces its length and then stays silent: a fetcher that
    // believed the header would wait for the body until the time-out.
    struct cap_case_t {
        const char* name;
        std::string content_length;
        std::size_t limit;
        std::string body;  // sent only where the length is within the limit
        bool ok;
    };
    const std::size_t cap = upd::url_fetcher_t::max_buffer_size;
    // The limit in force is the smaller of the caller's and the cap, so in the fourth row asking
    // for twice the cap does not let cap + 1 through. The limit itself is still allowed, as 10
    // bytes under a limit of 10 show.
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
            // Keeps the connection open, so that a quick refusal can come only from the header and
            // not from the peer's close.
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
            // Waiting for the body would take the full 2 s time-out, so an end within 1 s shows
            // the refusal came from the header.
            EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
        }
        peer.wait_finished(1);
        EXPECT_EQ(1, peer.connections());
    }
    // Without a length the caller's limit holds too.
    scripted_peer_t unsized([](conn_t& conn) {
        conn.read_request();
        conn.send("HTTP/1.1 200 OK\r\n\r\n01234567890");
    });
    auto fetcher = context.make_fetcher();
    const auto f = failure_of([&] { fetcher->get_as_buffer(upd::url_t(peer_url(unsized)), 10); });
    EXPECT_EQ("Invalid data size", f.text);
}

// Tests both sides of the limit with the same 10000 bytes: 9999 refuses them and removes the file,
// 10000 accepts them.
TEST_F(UrlFetcherTest, file_size_limit_removes_the_partial_file) {
    scripted_peer_t peer([](conn_t& conn) {
        conn.read_request();
        conn.send(scripted_peer_t::response(200, "OK", std::string(10000, 'q')));
    });
    auto fetcher = context.make_fetcher();
    const auto path = dir / "limited";
    const auto f = failure_of([&] { fetcher->get_to_file(upd::url_t(peer_url(peer)), path, 9999); });
    EXPECT_EQ("Invalid data size", f.text);
    EXPECT_FALSE(fs::exists(path));
    const auto ok_path = dir / "exact";
    scripted_peer_t peer2([](conn_t& conn) {
        conn.read_request();
        conn.send(scripted_peer_t::response(200, "OK", std::string(10000, 'q')));
    });
    // Not wrapped in failure_of, so an unexpected exception fails the test directly.
    fetcher->get_to_file(upd::url_t(peer_url(peer2)), ok_path, 10000);
    EXPECT_EQ(std::string(10000, 'q'), tavik_test::read_file(ok_path));
}

// Into an open file, as the updater downloads: every attempt starts from an
// empty file, and the digest returned is that of the bytes the file holds.
TEST_F(UrlFetcherTest, a_download_into_an_open_file_returns_the_digest_of_exactly_what_it_holds) {
    const std::string body(70000, 'b');
    struct case_t {
        const char* name;
        int faults;  // connections that fail before one serves the body
        // Null where faults is 0. It is never called then, because no connection number is below
        // 0.
        std::function<void(conn_t&)> fault;
        std::string before;  // already in the file, from an earlier attempt
    };
    const std::vector<case_t> cases = {
        {"served at once", 0, nullptr, ""},
        {"after an earlier call's bytes", 0, nullptr, "stale bytes of another URL"},
        {"retried after half the body and a time-out", 1,
         [&](conn_t& c) {
             c.read_request();
             // Announces 70000 bytes and sends 35000. The filler is h while the real body is b, so
             // anything left of this attempt would show in the content as well as in the size.
             c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                    std::string(body.size() / 2, 'h'));
             // Outlasts the fetcher's 1 s, so the attempt ends in a time-out, which is retried,
             // and not in a close, which would be a wrong size.
             c.wait_close(10s);
         },
         ""},
        {"retried after a 503", 1,
         [](conn_t& c) {
             c.read_request();
             c.send(scripted_peer_t::response(503, "Service Unavailable", "busy"));
         },
         ""},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scripted_peer_t peer([&](conn_t& conn) {
            if (conn.index() < c.faults) {
                c.fault(conn);
                return;
            }
            conn.read_request();
            conn.send(scripted_peer_t::response(200, "OK", body));
        });
        auto fetcher = context.make_fetcher(1s);
        // The round number gives each case a new file, so the only earlier bytes are those written
        // on the next line.
        const auto sink = tavik_test::open_sink(dir / ("open-" + std::to_string(round++)));
        // Leaves the file non-empty in the second case; in the others it writes nothing.
        sink->write(c.before.data(), c.before.size());
        std::string digest;
        const auto f =
            failure_of([&] { digest = fetcher->get_to_file(upd::url_t(peer_url(peer)), *sink, body.size()); });
        ASSERT_EQ(kx::EC_OK, f.code) << f.text;
        // The digest is raw bytes; hex on both sides makes a mismatch readable.
        EXPECT_EQ(hex_encode(sha256_digest(body.data(), body.size())), hex_encode(digest));
        EXPECT_EQ(body.size(), sink->size());
        // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of 70000 bytes.
        EXPECT_TRUE(tavik_test::read_sink(*sink) == body);
        EXPECT_EQ(c.faults + 1, peer.connections());
    }

    // A body over the limit fails and leaves the file to its owner; the next
    // call into it holds only its own body.
    scripted_peer_t big([](conn_t& conn) {
        conn.read_request();
        conn.send(scripted_peer_t::response(200, "OK", std::string(10000, 'q')));
    });
    scripted_peer_t good([](conn_t& conn) {
        conn.read_request();
        conn.send(scripted_peer_t::response(200, "OK", "good"));
    });
    auto fetcher = context.make_fetcher();
    const auto sink = tavik_test::open_sink(dir / "open-limited");
    const auto f = failure_of([&] { fetcher->get_to_file(upd::url_t(peer_url(big)), *sink, 9999); });
    EXPECT_EQ("Invalid data size", f.text);
    // With a path the fetcher creates the file and removes it on failure; with an open file it
    // does neither.
    EXPECT_TRUE(fs::exists(sink->path()));
    // The same sink again, after the failed call may have left bytes in it. The limit of 4 is the
    // exact length, and both the digest and the content have to be those of the new body alone.
    EXPECT_EQ(sha256_digest("good", 4), fetcher->get_to_file(upd::url_t(peer_url(good)), *sink, 4));
    EXPECT_EQ("good", tavik_test::read_sink(*sink));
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
    // The failure has to come from opening the file, not from the transfer.
    EXPECT_THAT(f.text, ::testing::HasSubstr("open"));
    // is_symlink looks at the link itself and does not follow it, so this shows that the link is
    // still there and not merely its target.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ("keep me", tavik_test::read_file(target));

    // A file that replaced ours while the download ran stays.
    const auto path = dir / "replaced";
    // Runs between the request and its answer. The file under that name is exchanged before the
    // 404 makes the fetcher clean up, so the cleanup has to recognise the file it created and
    // cannot go by the name alone.
    scripted_peer_t peer2([&](conn_t& conn) {
        conn.read_request();
        fs::remove(path);
        dir.write("replaced", "someone else's");
        conn.send(scripted_peer_t::response(404, "Not Found", ""));
    });
    const auto f2 = failure_of([&] { fetcher->get_to_file(upd::url_t(peer_url(peer2)), path); });
    EXPECT_EQ(kx::EC_NO_SUCH_ENTRY, f2.code) << f2.text;
    EXPECT_EQ("someone else's", tavik_test::read_file(path));
}

// The body trickles in for up to 100 x 50 ms = 5 s, so at the cancel after 400 ms the download is
// still under way with most of the body to come.
TEST_F(UrlFetcherTest, cancellation_during_a_slow_download_ends_within_one_read_and_leaves_no_file) {
    scripted_peer_t peer([](conn_t& conn) {
        conn.read_request();
        conn.send("HTTP/1.1 200 OK\r\n\r\n");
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
        cancelled_at = std::chrono::steady_clock::now();
        context.cancel();
    });
    const auto f = failure_of([&] { fetcher->get_to_file(upd::url_t(peer_url(peer)), path); });
    // Taken as soon as the fetch returns and before get(), as joining the other thread would add
    // to the time measured.
    const auto ended_at = std::chrono::steady_clock::now();
    canceller.get();
    EXPECT_EQ(kx::EC_CANCELED, f.code) << f.text;
    // The next chunk arrives within 50 ms; the run must not wait for the time-out.
    EXPECT_LT(ended_at - cancelled_at, 150ms);
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(UrlFetcherTest, unresolvable_host_ends_the_download_before_any_attempt) {
    // Lookups fail while this object exists, so it is created before the first download and kept
    // until the second has ended.
    auto lookup = std::make_unique<tavik_test::failing_lookup_t>();
    auto fetcher = context.make_fetcher();
    const auto path = dir / "unresolved";
    const auto f = failure_of([&] { fetcher->get_to_file(upd::url_t("http://nowhere.test/f"), path); });
    const auto g = failure_of([&] { fetcher->get_as_buffer(upd::url_t("http://elsewhere.test:8080/f")); });
    // The count is copied out first, because the object holding it is destroyed on the next line.
    const int lookups = lookup->lookups;
    lookup.reset();
    EXPECT_EQ(kx::EC_NETWORK_ERROR, f.code);
    EXPECT_THAT(f.text, ::testing::StartsWith("Cannot resolve: "));
    // The URL names no port, and the message shows the default of http, 80. The second URL keeps
    // its own 8080.
    EXPECT_THAT(f.text, ::testing::EndsWith(": nowhere.test:80"));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(kx::EC_NETWORK_ERROR, g.code);
    EXPECT_THAT(g.text, ::testing::EndsWith(": elsewhere.test:8080"));
    // One lookup per download: a resolution failure is not retried.
    EXPECT_EQ(2, lookups);
}

class NginxFetcherTest : public UrlFetcherTest {
protected:
    // The inner parentheses make this a comma expression with one value, the root directory,
    // instead of two arguments. The file is thus written before nginx starts. Using payload here
    // relies on its being declared before nginx, since members are initialised in that order.
    NginxFetcherTest() : nginx((dir.write("root/file.bin", payload), dir / "root")) {}

    // nginx's access log up to a request made now: with one worker, every earlier request
    // is written by the time this one is, so nothing rests on a guessed delay.
    std::vector<tavik_test::nginx_access_t> access_log_before_marker() {
        const std::string marker = "/file.bin?marker";
        // A context of its own keeps the marker request out of the byte counts and connections of
        // the test's own context.
        tavik_test::net_context_t run;
        run.make_fetcher()->get_as_buffer(upd::url_t("http://localhost:" + std::to_string(nginx.http_port()) + marker));
        // Polls until the last line is the marker.
        auto log = tavik_test::poll_until([&] { return nginx.access_log(); }, [&](const auto& lines) {
            return !lines.empty() && lines.back().request.find(marker) != std::string::npos;
        });
        EXPECT_FALSE(log.empty() || log.back().request.find(marker) == std::string::npos) << "no marker line";
        if (!log.empty())
            log.pop_back();
        return log;
    }

    // 300003 bytes; the different ending makes a cut or shifted body visible. It has to stay above
    // nginx, whose initialiser uses it.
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
        // this scheme's log lines alone.
        tavik_test::net_context_t run;
        auto fetcher = run.make_fetcher(5s, {{"User-Agent", "tavik test"}});
        const std::string url =
            std::string(kind.scheme) + "://localhost:" + std::to_string(kind.port) + "/file.bin";
        const auto path = dir / (std::string("got-") + kind.scheme);
        fetcher->get_to_file(upd::url_t(url), path);
        EXPECT_EQ(payload, tavik_test::read_file(path));
        EXPECT_EQ(payload, as_string(fetcher->get_as_buffer(upd::url_t(url))));

        // nginx writes its log after answering, so the lines are polled for until both downloads
        // are there. The filter by port drops the lines of the other scheme, which are in the same
        // log.
        const auto log = tavik_test::poll_until(
            [&] {
                std::vector<tavik_test::nginx_access_t> lines;
                for (const auto& a : nginx.access_log())
                    if (a.server_port == std::to_string(kind.port))
                        lines.push_back(a);
                return lines;
            },
            [](const auto& lines) { return lines.size() >= 2; });
        ASSERT_EQ(2u, log.size());
        std::uint64_t sent = 0, received = 0;
        for (const auto& a : log) {
            EXPECT_EQ("GET " + url + " HTTP/1.1", a.request);
            EXPECT_EQ(200, a.status);
            EXPECT_EQ("localhost:" + std::to_string(kind.port), a.host);
            sent += a.request_length;
            received += a.bytes_sent;
        }
        // The totals have to match for https too. nginx counts the HTTP bytes and not the TLS
        // records around them, so the fetcher's counts have to leave the encryption's overhead out
        // as well.
        EXPECT_EQ(received, run.progress.bytes_received());
        EXPECT_EQ(sent, run.progress.bytes_sent());
        // The pair is sent first and received second.
        const auto stat = run.stat_bytes();
        EXPECT_EQ(sent, stat.first);
        EXPECT_EQ(received, stat.second);
    }
}

TEST_F(NginxFetcherTest, many_files_of_a_run_share_one_connection_over_http_and_https) {
    for (const char* scheme : {"http", "https"}) {
        SCOPED_TRACE(scheme);
        const auto port = std::string(scheme) == "http" ? nginx.http_port() : nginx.https_port();
        const int files = 20;
        {
            // The block ends the run, and with it the fetcher and its connection, before the log
            // is read.
            tavik_test::net_context_t run;
            auto fetcher = run.make_fetcher();
            for (int i = 0; i < files; ++i) {
                const upd::url_t url(std::string(scheme) + "://localhost:" + std::to_string(port) + "/file.bin?" +
                                     std::to_string(i));
                // Alternates between buffer and file, so the connection has to be shared across
                // both ways and not only within one. The file downloads all go to the same path,
                // each replacing the one before.
                if (i % 2 == 0) {
                    EXPECT_EQ(payload, as_string(fetcher->get_as_buffer(url)));
                } else {
                    fetcher->get_to_file(url, dir / "got");
                    EXPECT_EQ(payload, tavik_test::read_file(dir / "got"));
                }
            }
        }
        std::vector<std::string> one_connection;
        for (int i = 1; i <= files; ++i)
            one_connection.push_back("1#" + std::to_string(i));
        EXPECT_EQ(one_connection, tavik_test::connection_uses(access_log_before_marker(), port));
    }
}

TEST_F(NginxFetcherTest, not_found_is_code_23_after_a_single_request) {
    auto fetcher = context.make_fetcher();
    const auto path = dir / "missing";
    const auto f = failure_of([&] {
        fetcher->get_to_file(upd::url_t("http://localhost:" + std::to_string(nginx.http_port()) + "/missing"), path);
    });
    EXPECT_EQ(kx::EC_NO_SUCH_ENTRY, f.code);
    // Pins the number behind the name, so that renumbering the error codes is noticed.
    EXPECT_EQ(23, static_cast<int>(f.code));
    EXPECT_FALSE(fs::exists(path));
    const auto log = access_log_before_marker();
    // The marker's own line is already removed, so one line means that the 404 was asked for once.
    ASSERT_EQ(1u, log.size());
    EXPECT_EQ(404, log[0].status);
}

TEST_F(NginxFetcherTest, wrong_host_name_fails_in_the_handshake) {
    auto fetcher = context.make_fetcher();
    const auto path = dir / "wrong";
    tavik_test::log_capture_t::instance().clear();
    // The certificate on this port does not match localhost, so the fetch must fail before any
    // HTTP is spoken.
    const auto f = failure_of([&] {
        fetcher->get_to_file(upd::url_t("https://localhost:" + std::to_string(nginx.wrong_name_port()) + "/file.bin"),
                             path);
    });
    // The one address fails in the handshake; none is left after it.
    EXPECT_EQ(kx::EC_NO_UPDATE_SERVERS, f.code) << f.text;
    const auto lines = tavik_test::log_capture_t::instance().starting_with("Debug: SSL handshake: ");
    // One line means the handshake was tried once and not retried.
    ASSERT_EQ(1u, lines.size());
    EXPECT_THAT(lines[0], ::testing::HasSubstr("localhost:" + std::to_string(nginx.wrong_name_port())));
    EXPECT_FALSE(fs::exists(path));
    // Nothing but the marker reached the access log, so no request was sent over the refused
    // connection.
    EXPECT_TRUE(access_log_before_marker().empty());
}

}  // namespace
