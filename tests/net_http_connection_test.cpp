// The HTTP connection against a scripted peer of our own: byte-level
// misbehaviour, per-step time-outs and the exact bytes of each request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/filesystem/operations.hpp>

#include "framework/errors.hpp"
#include "net/http_connection.hpp"
#include "net/http_response_parser.hpp"
#include "tests/net_test_context.hpp"
#include "tests/support/closed_port.hpp"
#include "tests/support/background_process.hpp"
#include "tests/support/scripted_peer.hpp"
#include "tests/support/test_pki.hpp"

namespace {

using namespace std::chrono_literals;
using tavik_test::scripted_peer_t;
using conn_t = scripted_peer_t::conn_t;

// Runs the HTTP connection against peers scripted in this same process and checks what it
// delivers, how it fails and what it leaves behind. The fixture's signal handlers gather statuses
// and body bytes into one shared result, which run() clears before it prepares and performs a
// request and turns any exception into a code and a text. Tests that need several attempts on one
// prepared connection, or control over its lifetime, call prepare and perform themselves. Peer
// counters are read after wait_finished, and descriptors in /proc/self/fd are counted before and
// after a batch of attempts.
std::size_t open_descriptors() {
    std::size_t n = 0;
    for (boost::filesystem::directory_iterator it("/proc/self/fd"), end; it != end; ++it)
        ++n;
    return n;
}

// What one run produced. Body, statuses and chunk counts are filled while the exchange is going
// on, so a failed run still shows what arrived before the failure.
struct outcome_t {
    bool ok = false;
    kx::ErrorCode code = kx::EC_OK;
    std::string text;
    std::vector<int> statuses;
    std::string body;
    int chunks = 0;
    std::size_t largest_chunk = 0;
    std::chrono::steady_clock::time_point ended;
};

class HttpConnectionTest : public ::testing::Test {
protected:
    // The handlers are connected once and write through the result member, so run() can replace
    // its contents between requests without connecting them again.
    HttpConnectionTest() {
        tavik_test::test_pki_t::instance().trust_in_this_process();
        connection.set_method("GET");
        connection.set_timeout(timeout);
        connection.response_received.connect(
            [this](const upd::http_response_t& r) { result.statuses.push_back(r.status()); });
        connection.data_received.connect([this](const std::vector<char>& d) {
            result.body.append(d.begin(), d.end());
            ++result.chunks;
            result.largest_chunk = std::max(result.largest_chunk, d.size());
        });
    }

    // Prepares and performs in one go and returns a copy of the result. Failures of prepare, such
    // as an unsupported scheme, end up in the outcome just like failures of perform.
    outcome_t run(const std::string& url) {
        result = outcome_t();
        try {
            connection.prepare(upd::url_t(url));
            connection.perform();
            result.ok = true;
        } catch (const upd::utils::synchronizer_t::thread_interrupted_t&) {
            // An interruption gets a fixed code and text here, so a cancelled run can be told from
            // a network failure.
            result.code = kx::EC_CANCELED;
            result.text = "interrupted";
        } catch (const std::exception& e) {
            result.code = exception_error_code(e);
            result.text = exception_message(e);
        }
        // Taken as soon as perform is over, so the durations that tests compute from it leave out
        // the peer's shutdown.
        result.ended = std::chrono::steady_clock::now();
        return result;
    }

    std::string url_of(const scripted_peer_t& peer, const char* scheme = "http") const {
        const std::string host = std::string(scheme) == "https" ? "localhost" : "127.0.0.1";
        return std::string(scheme) + "://" + host + ":" + std::to_string(peer.port()) + "/f";
    }

    std::chrono::nanoseconds timeout = 500ms;
    // Declared before the connection, which is constructed from the context's loop, progress and
    // synchronizer. Members are destroyed in reverse order, so these outlive it.
    tavik_test::net_context_t context;
    upd::http_connection_t connection{context.worker_loop, context.progress, context.synchronizer};
    outcome_t result;
};

std::string ok_response(const std::string& body) {
    return scripted_peer_t::response(200, "OK", body);
}

// One row of the table below: what the peer does and how the run must end. An empty text matches
// any error text, as it is compared as a prefix, so such a row checks the code alone.
struct misbehaviour_t {
    const char* name;
    std::function<void(conn_t&)> script;
    bool ok;
    kx::ErrorCode code;
    const char* text;  // expected start of the error text
    std::string body;
    // The exchange as a whole outlasts one step's time-out (500 ms).
    bool outlasts_the_time_out = false;
};

TEST_F(HttpConnectionTest, misbehaving_peers_end_with_the_error_their_fault_calls_for) {
    std::string many_headers = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 101; ++i)
        many_headers += "X-" + std::to_string(i) + ": v\r\n";
    many_headers += "\r\nbody";
    // Three lines each inside the line limit, together past the head's cap.
    std::string long_head = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 3; ++i)
        long_head += "X-" + std::to_string(i) + ": " +
                     std::string(upd::http_response_parser_t::max_line_bytes - 8, 'v') + "\r\n";
    long_head += "\r\nbody";

    const std::vector<misbehaviour_t> cases = {
        {"header split at every byte", [](conn_t& c) { c.read_request(); c.send_bytewise(ok_response("hello"), 1ms); },
         true, kx::EC_OK, "", "hello"},
        {"close right after the header", [](conn_t& c) { c.read_request(); c.send("HTTP/1.1 200 OK\r\n\r\n"); },
         true, kx::EC_OK, "", ""},
        {"close before the header is complete",
         [](conn_t& c) { c.read_request(); c.send("HTTP/1.1 200 OK\r\nContent-Le"); }, false, kx::EC_NETWORK_ERROR,
         "Receive: End of file", ""},
        {"close before any byte", [](conn_t& c) { c.read_request(); }, false, kx::EC_NETWORK_ERROR,
         "Receive: End of file", ""},
        {"silence", [](conn_t& c) { c.read_request(); c.wait_close(3s); }, false, kx::EC_NETWORK_TIMEDOUT,
         "IO: Network operation timed out: 127.0.0.1:", ""},
        {"silence after the header",
         [](conn_t& c) { c.read_request(); c.send("HTTP/1.1 200 OK\r\n\r\nab"); c.wait_close(3s); }, false,
         kx::EC_NETWORK_TIMEDOUT, "IO: Network operation timed out: ", "ab"},
        {"one-byte drip within the time-out",
         [](conn_t& c) {
             c.read_request();
             c.send("HTTP/1.1 200 OK\r\n\r\n");
             c.send_bytewise("0123456789", 70ms);
         },
         // Ten drops 70 ms apart outlast the 500 ms step limit as a whole.
         true, kx::EC_OK, "", "0123456789", true},
        {"status line without a reason",
         [](conn_t& c) { c.read_request(); c.send("HTTP/1.1 200\r\nContent-Length: 3\r\n\r\nabc"); }, true, kx::EC_OK,
         "", "abc"},
        {"101 header fields", [many_headers](conn_t& c) { c.read_request(); c.send(many_headers); }, false,
         kx::EC_NETWORK_ERROR, "Invalid HTTP response header: 127.0.0.1:", ""},
        {"a head past its cap", [long_head](conn_t& c) { c.read_request(); c.send(long_head); }, false,
         kx::EC_NETWORK_ERROR, "Invalid HTTP response header: 127.0.0.1:", ""},
        {"a 0x80 byte in a header",
         [](conn_t& c) { c.read_request(); c.send("HTTP/1.1 200 OK\r\nX-A: \x80\r\n\r\nabc"); }, false,
         kx::EC_NETWORK_ERROR, "Invalid HTTP response header: ", ""},
        {"407 without a proxy",
         [](conn_t& c) {
             c.read_request();
             c.send(scripted_peer_t::response(407, "Proxy Authentication Required", "",
                                              "Proxy-Authenticate: Basic realm=\"x\"\r\n"));
         },
         false, kx::EC_PROXY_AUTH_ERROR, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scripted_peer_t peer(c.script);
        const auto start = std::chrono::steady_clock::now();
        const auto r = run("http://127.0.0.1:" + std::to_string(peer.port()) + "/f");
        EXPECT_EQ(c.ok, r.ok) << r.text;
        EXPECT_EQ(c.code, r.code) << r.text;
        EXPECT_THAT(r.text, ::testing::StartsWith(c.text));
        EXPECT_EQ(c.body, r.body);
        if (c.ok) {
            EXPECT_EQ(std::vector<int>{200}, r.statuses);
        }
        if (c.outlasts_the_time_out) {
            EXPECT_GT(std::chrono::steady_clock::now() - start, timeout);
        }
        peer.wait_finished(1);
        EXPECT_EQ(1, peer.connections());
    }
}

TEST_F(HttpConnectionTest, body_bytes_after_the_header_arrive_in_order) {
    scripted_peer_t peer([](conn_t& c) {
        c.read_request();
        // The first body bytes travel in the same write as the header, so whatever was read past
        // the blank line has to be handed on as body and not dropped.
        c.send("HTTP/1.1 200 OK\r\nX-A: 1\r\n\r\nfirst");
        std::this_thread::sleep_for(30ms);
        c.send("second");
        std::this_thread::sleep_for(30ms);
        c.send("third");
    });
    const auto r = run("http://127.0.0.1:" + std::to_string(peer.port()) + "/f");
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(std::vector<int>{200}, r.statuses);
    EXPECT_EQ("firstsecondthird", r.body);
    // The pauses keep the three writes apart, and each is expected to arrive as a chunk of its
    // own: the rest behind the header, then one per later write.
    EXPECT_EQ(3, r.chunks);
}

TEST_F(HttpConnectionTest, refused_connection_is_a_network_error_on_the_same_address_again) {
    const tavik_test::closed_port_t closed;
    const auto port = closed.port();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/f";
    for (int i = 0; i < 2; ++i) {
        const auto r = run(url);
        EXPECT_EQ(kx::EC_NETWORK_ERROR, r.code);
        EXPECT_EQ("Connect: Connection refused: 127.0.0.1:" + std::to_string(port) + " [127.0.0.1]", r.text);
    }
}

TEST_F(HttpConnectionTest, connect_that_never_completes_times_out) {
    // A listener that never accepts, with its backlog filled: further SYNs go
    // unanswered, so the connect hangs.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so bind lets the kernel choose a free one; getsockname below writes it
    // back into the same structure for the connects and the URL.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
    ASSERT_EQ(0, ::listen(fd, 0));
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        // Non-blocking, so that a connect the kernel leaves unanswered returns at once instead of
        // hanging the test before the real attempt starts.
        const int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(f, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        fillers.push_back(f);
    }
    // Gives the kernel time to settle the fillers, so the queue is occupied before the connection
    // under test sends its own SYN.
    std::this_thread::sleep_for(50ms);
    const auto r = run("http://127.0.0.1:" + std::to_string(ntohs(sa.sin_port)) + "/f");
    for (int f : fillers)
        ::close(f);
    ::close(fd);
    if (r.code == kx::EC_NETWORK_ERROR || r.ok)
        GTEST_SKIP() << "this kernel completes connects beyond the backlog: " << r.text;
    EXPECT_EQ(kx::EC_NETWORK_TIMEDOUT, r.code);
    // The prefix tells the phase: a time-out while connecting says Connect, whereas one after the
    // connection is up says IO.
    EXPECT_THAT(r.text, ::testing::StartsWith("Connect: Network operation timed out: 127.0.0.1:"));
}

TEST_F(HttpConnectionTest, tls_body_ends_at_close_with_or_without_close_notify) {
    // Peers differ in whether they send the TLS closing alert before they drop the connection.
    // Both endings must give a complete body and no error.
    for (bool notify : {false, true}) {
        SCOPED_TRACE(notify ? "close_notify" : "no close_notify");
        scripted_peer_t::options_t options;
        options.tls = true;
        scripted_peer_t peer(
            [notify](conn_t& c) {
                c.read_request();
                c.send(ok_response("secret body"));
                if (notify)
                    c.close_with_notify();
            },
            options);
        const auto r = run("https://localhost:" + std::to_string(peer.port()) + "/f");
        EXPECT_TRUE(r.ok) << r.text;
        EXPECT_EQ("secret body", r.body);
    }
}

TEST_F(HttpConnectionTest, each_attempt_gets_a_fresh_tls_stream) {
    // The first attempt's handshake is cut off; the second on the same
    // prepared connection must start a new TLS session, not reuse a dead one.
    int attempt = 0;
    scripted_peer_t::options_t options;
    options.tls = true;
    scripted_peer_t peer([&](conn_t& c) {
        c.read_request();
        if (attempt++ == 0)
            return;  // closes before any response
        c.send(ok_response("second"));
    }, options);
    // Prepared once and performed twice, so the second perform has to build its TLS session from
    // the prepared state alone.
    connection.prepare(upd::url_t("https://localhost:" + std::to_string(peer.port()) + "/f"));
    EXPECT_THROW(connection.perform(), cf_proto_exception_t);
    // The direct perform calls bypass run(), so the result is cleared by hand to keep anything
    // from the failed attempt out of the comparison.
    result = outcome_t();
    connection.perform();
    EXPECT_EQ("second", result.body);
    EXPECT_EQ(2, peer.connections());
}

TEST_F(HttpConnectionTest, unsupported_scheme_is_refused_and_upper_case_accepted) {
    EXPECT_EQ("Unsupported protocol ftp", run("ftp://127.0.0.1/f").text);
    scripted_peer_t peer([](conn_t& c) { c.read_request(); c.send(ok_response("x")); });
    EXPECT_TRUE(run("HTTP://127.0.0.1:" + std::to_string(peer.port()) + "/f").ok);
}

TEST_F(HttpConnectionTest, largest_time_out_saturates_instead_of_wrapping) {
    scripted_peer_t peer([](conn_t& c) {
        c.read_request();
        c.send(ok_response("patient"));
    });
    // Adding this value to the current time exceeds the clock's range. A wrapped deadline would
    // lie in the past and expire at once, so success shows that the sum is capped.
    connection.set_timeout(std::chrono::nanoseconds::max());
    const auto r = run("http://127.0.0.1:" + std::to_string(peer.port()) + "/f");
    EXPECT_TRUE(r.ok) << r.text;
    EXPECT_EQ("patient", r.body);
}

TEST_F(HttpConnectionTest, byte_reports_match_what_the_peer_saw) {
    scripted_peer_t peer([](conn_t& c) {
        c.read_request();
        c.send(ok_response(std::string(100000, 'z')));
    });
    const auto r = run("http://127.0.0.1:" + std::to_string(peer.port()) + "/f");
    ASSERT_TRUE(r.ok) << r.text;
    // The peer's counters are compared only after its script has ended, when they no longer
    // change.
    peer.wait_finished(1);
    EXPECT_EQ(100000u, r.body.size());
    EXPECT_EQ(peer.bytes_sent(), context.progress.bytes_received());
    EXPECT_EQ(peer.bytes_received(), context.progress.bytes_sent());
    const auto stat = context.stat_bytes();
    // The pair holds bytes sent, then bytes received, as the client sees them. It is therefore
    // compared crosswise with the peer: what the peer received is what the client sent.
    EXPECT_EQ(peer.bytes_received(), stat.first);
    EXPECT_EQ(peer.bytes_sent(), stat.second);
}

TEST_F(HttpConnectionTest, tls_time_outs_leave_nothing_behind_that_a_later_run_of_the_loop_trips_over) {
    // A time-out leaves a cancelled TLS operation queued on the run's loop;
    // it still works on its stream when it runs, after the next attempt has
    // made a new stream, or after the connection itself is gone.
    scripted_peer_t no_handshake([](conn_t& c) { c.wait_close(3s); });
    scripted_peer_t::options_t options;
    options.tls = true;
    scripted_peer_t silent_after_request([](conn_t& c) {
        c.read_request();
        c.wait_close(3s);
    }, options);
    scripted_peer_t served([](conn_t& c) {
        c.read_request();
        c.send(ok_response("served"));
    }, options);
    auto own = std::make_unique<upd::http_connection_t>(context.worker_loop, context.progress, context.synchronizer);
    own->set_method("GET");
    // Long enough for the served peer's handshake on a busy machine.
    own->set_timeout(400ms);
    std::string body;
    own->data_received.connect([&](const std::vector<char>& d) { body.append(d.begin(), d.end()); });
    auto time_out = [&](const scripted_peer_t& peer, int times) {
        own->prepare(upd::url_t("https://localhost:" + std::to_string(peer.port()) + "/f"));
        for (int i = 0; i < times; ++i) {
            try {
                own->perform();
                ADD_FAILURE() << "a silent peer delivered";
            } catch (const std::exception& e) {
                EXPECT_EQ(kx::EC_NETWORK_TIMEDOUT, exception_error_code(e));
                EXPECT_THAT(exception_message(e), ::testing::StartsWith("IO: Network operation timed out: localhost:"));
            }
        }
    };
    time_out(no_handshake, 2);
    time_out(silent_after_request, 2);
    own->prepare(upd::url_t("https://localhost:" + std::to_string(served.port()) + "/f"));
    own->perform();
    EXPECT_EQ("served", body);

    // The worker runs the loop again after its fetchers are gone, or
    // destroys it with the cancelled operations still queued.
    for (bool run_loop : {true, false}) {
        time_out(silent_after_request, 1);
        own = std::make_unique<upd::http_connection_t>(context.worker_loop, context.progress, context.synchronizer);
        own->set_method("GET");
        own->set_timeout(400ms);
        if (run_loop) {
            context.worker_loop.restart();
            context.worker_loop.poll();
        }
    }
    own.reset();
}

TEST_F(HttpConnectionTest, expiry_queued_behind_the_last_read_does_nothing_later) {
    // A handler that holds the loop past the time-out lets the final read
    // (end of file) and the expiry become ready together; the read ends the
    // exchange and the expiry stays queued for whoever runs the loop next.
    scripted_peer_t peer([](conn_t& c) {
        // The script sends its answer and closes about 30 ms later, far inside the 200 ms limit,
        // so the end of file is waiting long before the held loop looks again.
        c.read_request();
        c.send(ok_response("done"));
        std::this_thread::sleep_for(30ms);  // the read is under way when the close comes
    });
    connection.set_timeout(200ms);
    bool held = false;
    connection.response_received.connect([&](const upd::http_response_t&) {
        // The 450 ms sleep runs on the loop itself, so neither the read nor the 200 ms timer can
        // be handled meanwhile. The flag keeps it to a single hold.
        if (!held)
            boost::asio::post(context.worker_loop, [] { std::this_thread::sleep_for(450ms); });
        held = true;
    });
    const auto r = run("http://127.0.0.1:" + std::to_string(peer.port()) + "/f");
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ("done", r.body);
    context.worker_loop.restart();
    // Runs the expiry that stayed behind. It belongs to a finished exchange, so it must neither
    // throw nor touch anything.
    EXPECT_NO_THROW(context.worker_loop.poll());
}

TEST_F(HttpConnectionTest, attempts_leave_no_descriptor_open) {
    scripted_peer_t::options_t options;
    options.tls = true;
    scripted_peer_t tls_peer([](conn_t& c) {
        if (c.index() % 2 == 0) {
            c.read_request();
            c.send(ok_response("tls"));
        } else {
            c.read_request();
            c.wait_close(3s);
        }
    }, options);
    scripted_peer_t plain_peer([](conn_t& c) {
        c.read_request();
        if (c.index() % 2 == 0)
            c.send(ok_response("plain"));
        else
            c.send("HTTP/1.1 200 OK\r\nX-Cut");
    });
    const tavik_test::closed_port_t closed;
    const std::string refused = "http://127.0.0.1:" + std::to_string(closed.port()) + "/f";
    // The first TLS attempt loads the trust store and whatever OpenSSL keeps
    // open for the process; count from after it. The peers run in this
    // process too: count only once they have closed their ends.
    run("https://localhost:" + std::to_string(tls_peer.port()) + "/f");
    tls_peer.wait_finished(1);
    connection.set_timeout(150ms);
    const auto before = open_descriptors();
    for (int i = 0; i < 3; ++i) {
        run("https://localhost:" + std::to_string(tls_peer.port()) + "/f");
        run("http://127.0.0.1:" + std::to_string(plain_peer.port()) + "/f");
        run(refused);
    }
    tls_peer.wait_finished(4);
    plain_peer.wait_finished(3);
    EXPECT_EQ(before, open_descriptors());
}

TEST_F(HttpConnectionTest, a_failed_prepare_leaves_the_connection_unprepared) {
    // Never prepared: refused, not run with whatever the members hold.
    EXPECT_THROW(connection.perform(), std::logic_error);

    scripted_peer_t peer([](conn_t& c) {
        c.read_request();
        c.send(ok_response("plain"));
    });
    ASSERT_TRUE(run(url_of(peer)).ok);
    // An https URL whose host cannot be resolved, after an http one: nothing
    // of the new URL may stay behind, and the old transport is gone too.
    EXPECT_ANY_THROW(connection.prepare(upd::url_t("https://unresolvable.test/f")));
    // The logic_error marks a call without a successful prepare, as opposed to a network failure.
    // Had the earlier http state survived, this call would have reached the first peer again.
    EXPECT_THROW(connection.perform(), std::logic_error);
    EXPECT_THROW(connection.prepare(upd::url_t("ftp://127.0.0.1/f")), std::runtime_error);
    EXPECT_THROW(connection.perform(), std::logic_error);
    // A later successful prepare makes it usable again.
    EXPECT_TRUE(run(url_of(peer)).ok);
    EXPECT_EQ("plain", result.body);
    // Only the two successful runs reached the peer; the failed prepares and refused performs in
    // between opened no connection to it.
    EXPECT_EQ(2, peer.connections());
}

TEST_F(HttpConnectionTest, body_and_byte_counts_are_the_same_under_every_split) {
    struct split_t {
        const char* scheme;
        std::size_t body_size;
        std::size_t piece;
        std::chrono::milliseconds gap;
    };
    // The sizes are derived from the connection's own buffer, so the splits one byte below, at and
    // above it stay on the boundary if the buffer size changes.
    const std::size_t buffer = upd::http_connection_t::receive_buffer_size;
    const std::vector<split_t> splits = {
        {"http", 600, 1, 0ms},
        {"http", 40, 1, 1ms},
        {"http", 50000, 7, 0ms},
        {"http", 700000, 4096, 0ms},
        {"http", 700000, 65536, 1ms},
        {"http", 3 * buffer, buffer - 1, 2ms},
        {"http", 3 * buffer, buffer, 2ms},
        {"http", 3 * buffer, buffer + 1, 2ms},
        {"http", 3 * buffer + 5, 3 * buffer + 5, 0ms},
        {"https", 50000, 7, 0ms},
        {"https", 700000, 16384, 0ms},
        {"https", 3 * buffer, buffer + 1, 2ms},
        {"https", 2 * buffer, 2 * buffer, 0ms},
    };
    connection.set_timeout(5s);
    for (const auto& split : splits) {
        SCOPED_TRACE(std::string(split.scheme) + ": " + std::to_string(split.body_size) + " bytes in pieces of " +
                     std::to_string(split.piece));
        // The pattern steps by 7 letters and shifts by one more every 251 bytes, so it does not
        // simply repeat every 26 and a lost or swapped piece shows. Index 0 gives a, index 1 gives
        // h, and index 251 gives q where the plain step would give p.
        std::string body(split.body_size, '\0');
        for (std::size_t i = 0; i < body.size(); ++i)
            body[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
        scripted_peer_t::options_t options;
        options.tls = std::string(split.scheme) == "https";
        scripted_peer_t peer(
            [&](conn_t& c) {
                c.read_request();
                c.send("HTTP/1.1 200 OK\r\n\r\n");
                c.send_in_pieces(body, split.piece, split.gap);
            },
            options);
        // All splits share one context whose counters keep growing, so each round compares
        // differences from the values noted here.
        const auto sent_before = context.progress.bytes_sent();
        const auto received_before = context.progress.bytes_received();
        const auto main_before = context.stat_bytes();
        const auto r = run(url_of(peer, split.scheme));
        ASSERT_TRUE(r.ok) << r.text;
        peer.wait_finished(1);
        // Compared as a boolean because a failed EXPECT_EQ would print both bodies, which can be
        // 700000 bytes long.
        EXPECT_TRUE(r.body == body) << "body differs";
        EXPECT_LE(r.largest_chunk, buffer);
        // The division rounds up to the fewest chunks that can carry the body. With three buffers'
        // worth of bytes it gives (4 * buffer - 1) / buffer = 3; smaller reads only raise the
        // number.
        EXPECT_GE(static_cast<std::size_t>(r.chunks), (body.size() + buffer - 1) / buffer);
        // Over TLS both sides count the bytes inside the records.
        EXPECT_EQ(peer.bytes_sent(), context.progress.bytes_received() - received_before);
        EXPECT_EQ(peer.bytes_received(), context.progress.bytes_sent() - sent_before);
        const auto main_after = context.stat_bytes();
        // The totals from stat_bytes must grow by the same amounts as the progress counters, so no
        // report is lost or counted twice between the two.
        EXPECT_EQ(context.progress.bytes_sent() - sent_before, main_after.first - main_before.first);
        EXPECT_EQ(context.progress.bytes_received() - received_before, main_after.second - main_before.second);
    }
}

TEST_F(HttpConnectionTest, a_drip_feed_within_the_time_out_never_times_out) {
    struct drip_t {
        std::chrono::milliseconds timeout;
        std::chrono::milliseconds gap;
        int drops;
    };
    // Several windows long: one drop late in each window, and many drops per
    // window. Each gap leaves the peer a few hundred ms of its window, so a
    // busy machine that wakes it late cannot turn the drip into silence.
    const std::vector<drip_t> drips = {{1000ms, 600ms, 6}, {400ms, 10ms, 150}, {500ms, 250ms, 8}};
    for (const auto& drip : drips) {
        SCOPED_TRACE(std::to_string(drip.gap.count()) + " ms between drops, time-out " +
                     std::to_string(drip.timeout.count()) + " ms");
        const std::string body(static_cast<std::size_t>(drip.drops), 'd');
        scripted_peer_t peer([&](conn_t& c) {
            c.read_request();
            std::this_thread::sleep_for(drip.gap);
            c.send("HTTP/1.1 200 OK\r\n\r\n");
            c.send_in_pieces(body, 1, drip.gap);
        });
        connection.set_timeout(drip.timeout);
        const auto start = std::chrono::steady_clock::now();
        const auto r = run(url_of(peer));
        EXPECT_TRUE(r.ok) << r.text;
        EXPECT_EQ(body, r.body);
        EXPECT_GT(r.ended - start, 3 * drip.timeout);
    }
}

TEST_F(HttpConnectionTest, silence_times_out_within_the_time_out_after_the_last_byte) {
    // Measured from the peer's last write: the whole time-out must pass, and
    // no second window may be added. Less than a window is allowed for the
    // loop and the clock, so a late wake-up on a busy machine is not a
    // second window.
    struct silence_t {
        const char* name;
        int drops_before;  // body bytes dripped before the silence
        std::chrono::milliseconds gap;
    };
    const std::vector<silence_t> cases = {
        {"after the request", -1, 0ms},
        {"after the header", 0, 0ms},
        {"after a drip that re-armed the window", 4, 250ms},
        {"after drops that each came late in the window", 3, 350ms},
    };
    const auto timeout = 500ms;
    connection.set_timeout(timeout);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<std::int64_t> last_write{0};
        const auto note = [&] { last_write = std::chrono::steady_clock::now().time_since_epoch().count(); };
        scripted_peer_t peer([&](conn_t& conn) {
            conn.read_request();
            note();
            if (c.drops_before >= 0) {
                conn.send("HTTP/1.1 200 OK\r\n\r\n");
                note();
            }
            for (int i = 0; i < c.drops_before; ++i) {
                std::this_thread::sleep_for(c.gap);
                conn.send("x");
                note();
            }
            conn.wait_close(3s);
        });
        const auto r = run(url_of(peer));
        EXPECT_EQ(kx::EC_NETWORK_TIMEDOUT, r.code) << r.text;
        EXPECT_THAT(r.text, ::testing::StartsWith("IO: Network operation timed out: 127.0.0.1:"));
        EXPECT_EQ(std::string(static_cast<std::size_t>(std::max(c.drops_before, 0)), 'x'), r.body);
        const auto silent_for = r.ended - std::chrono::steady_clock::time_point(
                                              std::chrono::steady_clock::duration(last_write.load()));
        EXPECT_GE(silent_for, timeout - 5ms);
        EXPECT_LE(silent_for, timeout + 300ms);
    }
}

TEST_F(HttpConnectionTest, cancellation_during_a_slow_download_ends_within_one_read) {
    // A cancelled run never runs again: each case gets a run of its own. On
    // a kept connection the slow answer is the second one.
    for (const char* scheme : {"http", "https"}) {
        for (bool kept : {false, true}) {
            SCOPED_TRACE(std::string(scheme) + (kept ? " on a kept connection" : ""));
            scripted_peer_t::options_t options;
            options.tls = std::string(scheme) == "https";
            scripted_peer_t peer(
                [&](conn_t& c) {
                    c.read_request();
                    if (kept) {
                        c.send(scripted_peer_t::kept_response("quick"));
                        c.read_request();
                    }
                    c.send("HTTP/1.1 200 OK\r\n\r\n");
                    c.send_in_pieces(std::string(200 * 1000, 's'), 1000, 20ms);
                },
                options);
            tavik_test::net_context_t run_context;
            upd::http_connection_t own(run_context.worker_loop, run_context.progress, run_context.synchronizer);
            own.set_method("GET");
            own.set_timeout(5s);
            std::atomic<int> chunks{0};
            std::atomic<int> chunks_at_cancel{-1};
            own.prepare(upd::url_t(url_of(peer, scheme)));
            if (kept)
                own.perform();
            own.data_received.connect([&](const std::vector<char>&) { ++chunks; });
            std::thread canceller([&] {
                while (chunks < 3)
                    std::this_thread::sleep_for(1ms);
                chunks_at_cancel = chunks.load();
                run_context.cancel();
            });
            EXPECT_THROW(own.perform(), upd::utils::synchronizer_t::thread_interrupted_t);
            canceller.join();
            EXPECT_LE(chunks - chunks_at_cancel, 1);
            EXPECT_LT(chunks, 10);
            EXPECT_EQ(1, peer.connections());
        }
    }
}

struct reuse_case_t {
    const char* name;
    std::string answer;  // to the first request
    bool kept;           // the second request goes on the same connection
    std::string body;    // of the first answer, as the listeners see it
    int status;
};

TEST_F(HttpConnectionTest, only_an_answer_that_ends_by_its_length_leaves_its_connection_for_the_next_request) {
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    const std::vector<reuse_case_t> cases = {
        {"length", ok + "Content-Length: 5\r\n\r\nfirst", true, "first", 200},
        {"length 0", ok + "Content-Length: 0\r\n\r\n", true, "", 200},
        {"keep-alive named", ok + "Connection: keep-alive\r\nContent-Length: 2\r\n\r\nok", true, "ok", 200},
        {"204 with a length it has no body for", "HTTP/1.1 204 No Content\r\nContent-Length: 7\r\n\r\n", true, "",
         204},
        {"304 with the length of what it stands for", "HTTP/1.1 304 Not Modified\r\nContent-Length: 100\r\n\r\n",
         true, "", 304},
        // The peer ends each of these by closing.
        {"no length", ok + "\r\nuntil the close", false, "until the close", 200},
        {"chunked", ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n0\r\n\r\n", false,
         "5\r\nfirst\r\n0\r\n\r\n", 200},
        {"chunked with a length", ok + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n0\r\n\r\n",
         false, "5\r\nfirst\r\n0\r\n\r\n", 200},
        {"close among other tokens", ok + "Content-Length: 5\r\nConnection: Keep-Alive, CLOSE\r\n\r\nfirst", false,
         "first", 200},
        {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nfirst", false, "first", 200},
        {"two lengths", ok + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nfirst", false, "first", 200},
        {"a length with a sign", ok + "Content-Length: +5\r\n\r\nfirst", false, "first", 200},
        {"a length beyond 64 bits", ok + "Content-Length: 18446744073709551616\r\n\r\nfirst", false, "first", 200},
        // What follows the length in the same read is not taken as the end.
        {"bytes beyond the length", ok + "Content-Length: 3\r\n\r\nfirst", false, "first", 200},
        {"a 204 with a body", "HTTP/1.1 204 No Content\r\n\r\nfirst", false, "first", 204},
    };
    auto& log = tavik_test::log_capture_t::instance();
    for (const char* scheme : {"http", "https"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(scheme) + ": " + c.name);
            scripted_peer_t::options_t options;
            options.tls = std::string(scheme) == "https";
            scripted_peer_t peer(
                [&](conn_t& conn) {
                    for (int n = 0; !conn.read_request().empty(); ++n) {
                        if (conn.index() > 0 || n > 0) {
                            conn.send(scripted_peer_t::kept_response("second"));
                            continue;
                        }
                        // A single write: the answer arrives in one read.
                        conn.send(c.answer);
                        if (!c.kept)
                            return;
                    }
                },
                options);
            log.clear();
            // A kept answer completes without the peer's close; waiting for
            // it would end in the step's time-out.
            const auto first = run(url_of(peer, scheme));
            EXPECT_TRUE(first.ok) << first.text;
            EXPECT_EQ(c.body, first.body);
            EXPECT_EQ(std::vector<int>{c.status}, first.statuses);
            const auto second = run(url_of(peer, scheme));
            EXPECT_TRUE(second.ok) << second.text;
            EXPECT_EQ("second", second.body);
            EXPECT_EQ(c.kept ? 1 : 2, peer.connections());
            EXPECT_EQ(c.kept ? 1u : 2u, log.starting_with("Debug: Connected ").size());
            EXPECT_EQ(c.kept ? 1u : 0u, log.starting_with("Debug: Reusing connection to 127.0.0.1:").size() +
                                            log.starting_with("Debug: Reusing connection to localhost:").size());
            // A connection not kept is closed at once, not found dead later.
            EXPECT_TRUE(log.starting_with("Debug: Kept connection").empty());
        }
    }
}

TEST_F(HttpConnectionTest, a_kept_connection_serves_only_urls_that_go_the_same_way) {
    const auto serve = [](conn_t& conn) {
        while (!conn.read_request().empty())
            conn.send(scripted_peer_t::kept_response("kept"));
    };
    scripted_peer_t one(serve);
    scripted_peer_t other(serve);
    scripted_peer_t::options_t options;
    options.tls = true;
    scripted_peer_t secure(serve, options);
    const std::string one_url = url_of(one);
    struct step_t {
        std::string url;
        int one, other, secure;  // connections each peer has seen after the step
    };
    const std::vector<step_t> steps = {
        {one_url, 1, 0, 0},
        {"http://127.0.0.1:" + std::to_string(one.port()) + "/other/path?q", 1, 0, 0},
        {url_of(other), 1, 1, 0},
        {one_url, 2, 1, 0},
        {url_of(secure, "https"), 2, 1, 1},
        {url_of(secure, "https") + "/more", 2, 1, 1},
        {one_url, 3, 1, 1},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(steps[i].url + " (step " + std::to_string(i) + ")");
        const auto r = run(steps[i].url);
        EXPECT_TRUE(r.ok) << r.text;
        EXPECT_EQ("kept", r.body);
        EXPECT_EQ(steps[i].one, one.connections());
        EXPECT_EQ(steps[i].other, other.connections());
        EXPECT_EQ(steps[i].secure, secure.connections());
    }
    // Dropping the endpoint ends the connection with it: the peer sees the close.
    connection.drop_endpoint();
    one.wait_finished(3);
    EXPECT_EQ(3u, one.requests_by_connection().size());
}

TEST_F(HttpConnectionTest, a_cancelled_run_resolves_no_further_host) {
    tavik_test::failing_lookup_t lookup;
    tavik_test::net_context_t run_context;
    upd::http_connection_t own(run_context.worker_loop, run_context.progress, run_context.synchronizer);
    // Cancelled before prepare starts, so prepare has to notice it ahead of the name lookup. The
    // lookup counter staying at 0 proves the order.
    run_context.cancel();
    EXPECT_THROW(own.prepare(upd::url_t("http://next-server.test/f")), upd::utils::synchronizer_t::thread_interrupted_t);
    EXPECT_EQ(0, lookup.lookups);
    // The interrupted prepare counts as a failed one, so perform reports a missing prepare and not
    // the interruption.
    EXPECT_THROW(own.perform(), std::logic_error);
}

}  // namespace

// The rate floor at test scale: a 2 s window at 500 bytes/s, so a window must
// bring 1000 bytes. Drops come 250 ms apart, well inside the 1.5 s step
// time-out even when a busy machine wakes the peer late.
class HttpConnectionRateFloorTest : public HttpConnectionTest {
protected:
    HttpConnectionRateFloorTest() {
        connection.set_timeout(step_timeout);
        connection.set_rate_floor(window, 500);
    }

    // Sends `bytes` in `piece`-byte writes on a fixed schedule, `gap` apart from
    // the first: a peer woken late catches up instead of slowing down for good.
    static void send_paced(conn_t& c, const std::string& bytes, std::size_t piece, std::chrono::milliseconds gap) {
        auto next = std::chrono::steady_clock::now();
        for (std::size_t at = 0; at < bytes.size(); at += piece) {
            next += gap;
            std::this_thread::sleep_until(next);
            if (!c.send(bytes.substr(at, piece)))
                return;
        }
    }

    const std::chrono::milliseconds step_timeout = 1500ms;
    const std::chrono::milliseconds window = 2s;
    const std::chrono::milliseconds drop_gap = 250ms;
};

TEST_F(HttpConnectionRateFloorTest, a_trickle_inside_every_step_time_out_ends_after_a_window_as_a_time_out) {
    struct trickle_t {
        const char* name;
        bool tls;
        bool via_proxy;
        // What the peer drips after the request, a byte every 250 ms; before
        // that it sends `head` at once.
        std::string head;
        std::string drip;
        const char* text;  // expected start of the error text
        bool below_floor;
    };
    const std::string forty(40, 'd');
    const std::vector<trickle_t> cases = {
        {"body", false, false, "HTTP/1.1 200 OK\r\n\r\n", forty, "IO: Network operation timed out: 127.0.0.1:", true},
        {"header", false, false, "", "HTTP/1.1 200 OK\r\nX-Slow: " + forty + "\r\n\r\n",
         "IO: Network operation timed out: 127.0.0.1:", true},
        {"body over TLS", true, false, "HTTP/1.1 200 OK\r\n\r\n", forty,
         "IO: Network operation timed out: localhost:", true},
        {"a proxy's answer to CONNECT", false, true, "", "HTTP/1.1 200 Connection established\r\n\r\n",
         "IO: Network operation timed out: 127.0.0.1:", true},
        // Silence is the step's own time-out, told apart from the floor's.
        {"silence after the header", false, false, "HTTP/1.1 200 OK\r\n\r\n", "",
         "IO: Network operation timed out: 127.0.0.1:", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scripted_peer_t::options_t options;
        options.tls = c.tls;
        scripted_peer_t peer(
            [&](conn_t& conn) {
                conn.read_request();
                conn.send(c.head);
                send_paced(conn, c.drip, 1, drop_gap);
                conn.wait_close(5s);
            },
            options);
        kx::Proxy proxy;
        proxy.set_type(kx::Proxy::PROXY_TYPE_NONE);
        if (c.via_proxy) {
            proxy.set_type(kx::Proxy::PROXY_TYPE_HTTP);
            proxy.set_host("127.0.0.1");
            proxy.set_port(peer.port());
        }
        connection.set_proxy(proxy);
        tavik_test::log_capture_t::instance().clear();
        const auto start = std::chrono::steady_clock::now();
        const auto r = run(c.via_proxy ? std::string("https://localhost:1/f") : url_of(peer, c.tls ? "https" : "http"));
        peer.wait_finished(1);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(kx::EC_NETWORK_TIMEDOUT, r.code) << r.text;
        EXPECT_THAT(r.text, ::testing::StartsWith(c.text));
        EXPECT_EQ(c.below_floor, connection.fell_below_rate_floor());
        const auto debug = tavik_test::log_capture_t::instance().starting_with(
            "Debug: Transfer rate fell below 500 bytes/s over 2 s: ");
        EXPECT_EQ(c.below_floor ? 1u : 0u, debug.size());
        // Never before the first window is full, and long before the drip
        // would have ended: a bound in bytes, not in time.
        EXPECT_GE(r.ended - start, c.below_floor ? window : step_timeout);
        EXPECT_LE(peer.bytes_sent(), c.head.size() + c.drip.size() / 2);
    }
}

TEST_F(HttpConnectionRateFloorTest, twice_the_floor_runs_to_the_end) {
    // Three windows at 1000 bytes/s: each window holds twice what it must,
    // so a second's delay of either side still leaves it above the floor.
    std::string body(6000, '\0');
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>('a' + i % 26);
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        scripted_peer_t::options_t options;
        options.tls = tls;
        scripted_peer_t peer(
            [&](conn_t& c) {
                c.read_request();
                c.send("HTTP/1.1 200 OK\r\n\r\n");
                send_paced(c, body, 100, 100ms);
            },
            options);
        const auto start = std::chrono::steady_clock::now();
        const auto r = run(url_of(peer, tls ? "https" : "http"));
        EXPECT_TRUE(r.ok) << r.text;
        EXPECT_FALSE(connection.fell_below_rate_floor());
        EXPECT_TRUE(r.body == body) << r.body.size() << " bytes";
        EXPECT_GT(r.ended - start, 2 * window);
    }
}
