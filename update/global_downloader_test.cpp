// The online downloader against real nginx and scripted peers: list fall-back
// from the packed to the plain list, servers dropped from the back (invalid
// lists included), proxy refusals, file URLs by content and by name, size
// limits and cancellation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "framework/errors.hpp"
#include "net/url_fetcher.hpp"
#include "tests/fixtures/bad_lists.hpp"
#include "tests/fixtures/lst_builder.hpp"
#include "tests/net_test_context.hpp"
#include "tests/support/failure.hpp"
#include "tests/support/lzma_fixture.hpp"
#include "tests/support/nginx_peer.hpp"
#include "tests/support/scripted_peer.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_pki.hpp"
#include "update/cooldown_store.hpp"
#include "update/global_downloader.hpp"
#include "update/lzma_unpack.hpp"
#include "update/replacement_file.hpp"
#include "utils/hash.hpp"
#include "utils/text.hpp"

namespace {

using namespace std::chrono_literals;
using tavik_test::scripted_peer_t;
using conn_t = scripted_peer_t::conn_t;
using ::testing::HasSubstr;
namespace fs = boost::filesystem;

using tavik_test::failure_of;
using tavik_test::failure_t;

// Reads the process-wide log capture, which gathers lines until someone calls clear(). A test that
// loops over cases therefore clears it at the start of a case, or it would count lines of the case
// before. An empty prefix matches every debug line, which is how a test shows that nothing at all
// was logged.
std::vector<std::string> debug_lines(const std::string& prefix) {
    return tavik_test::log_capture_t::instance().starting_with("Debug: " + prefix);
}

// Turns the access log into lines such as "GET /zone/a.bin HTTP/1.1 200", in the order nginx wrote
// them. Host and port are cut out because the port differs from one nginx peer to the next, so
// tests can compare whole lines with fixed text.
std::vector<std::string> requests_of(const tavik_test::nginx_peer_t& nginx) {
    std::vector<std::string> lines;
    // Requests come in absolute form; keep the method and the path.
    for (const auto& a : nginx.access_log()) {
        std::string request = a.request;
        const auto scheme = request.find("://");
        if (scheme != std::string::npos)
            request.erase(request.find(' ') + 1, request.find('/', scheme + 3) - request.find(' ') - 1);
        lines.push_back(request + " " + std::to_string(a.status));
    }
    return lines;
}

// Waits until nginx has logged `n` requests (it writes each one as it ends).
std::vector<std::string> wait_requests(const tavik_test::nginx_peer_t& nginx, std::size_t n) {
    // Gives up after 200 rounds of 10 ms, about two seconds, and does not fail by itself: the
    // caller gets what was logged so far and its comparison reports the shortfall. It stops at `n`
    // lines, so a request beyond those shows up only if it was already logged.
    for (int i = 0; i < 200 && nginx.access_log().size() < n; ++i)
        std::this_thread::sleep_for(10ms);
    return requests_of(nginx);
}

// Gives the raw digest bytes, not hex, since that is the form get_file() takes; stock_path() does
// the hex encoding itself.
std::string sha256(const std::string& bytes) {
    return sha256_digest(bytes.data(), bytes.size());
}

// The two lengths, 12 and 29 bytes, matter to the size tests: a listed size of 4 is too small for
// the first, and 100 leaves room for either.
const std::string content_a = "content of a";
const std::string content_b = "content of b, a little longer";

// The plain text of a valid list with timestamp 7 and two entries, the values that tests look for
// to know that this list, and not some other answer, was parsed. Tests pack it, cut it short or
// break its signature to get the bad variants.
std::string list_text() {
    return tavik_test::lst_builder_t(7).file("a.bin", content_a).file("b.bin", content_b).text();
}

// A peer that answers every request with `body`, as a captive portal does.
scripted_peer_t::script_t on_every_path(const std::string& body) {
    // The body is captured by value, as the script runs on after the caller's temporary string is
    // gone. A connection that closes without sending a request gets no answer.
    return [body](conn_t& c) {
        if (!c.read_request().empty())
            c.send(scripted_peer_t::response(200, "OK", body));
    };
}

// The path under which get_file() asks for a content: a directory named by the first digest byte,
// then the whole digest. A digest that starts with byte 0xab lies in "stock/ab/" under its 64 hex
// digits. It is built here separately from the downloader, so a change of the layout there makes
// the tests fail.
std::string stock_path(const std::string& content) {
    const std::string digest = sha256(content);
    return "stock/" + hex_encode(digest.substr(0, 1)) + "/" + hex_encode(digest);
}

// Shared set-up of the downloader tests: directories for what is served, what is downloaded and
// the pauses, a clock the test moves by hand, and one fetcher that make() creates when first
// needed. Downloaders hold plain pointers to that fetcher and to the pauses, so both must outlive
// them.
class GlobalDownloaderTest : public ::testing::Test {
protected:
    GlobalDownloaderTest() {
        tavik_test::test_pki_t::instance().trust_in_this_process();
        // The log capture outlives each test, so lines left by an earlier one are removed before
        // this one counts its own.
        tavik_test::log_capture_t::instance().clear();
    }

    std::string nginx_url(const tavik_test::nginx_peer_t& nginx, const std::string& path = "zone") {
        return "http://127.0.0.1:" + std::to_string(nginx.http_port()) + "/" + path;
    }
    static std::string peer_url(const scripted_peer_t& peer, const std::string& path = "zone") {
        return "http://127.0.0.1:" + std::to_string(peer.port()) + "/" + path;
    }

    // Builds a downloader over `urls`, which it tries from the last to the first. No list store is
    // passed, so get_lst() asks for lists without validators and each comes whole from the server.
    // Without `pauses` no server is skipped and a failed zone sets no hold.
    upd::global_downloader_t make(std::vector<std::string> urls, kx::UpdateHttpsMode mode = kx::UHM_NEVER,
                                  upd::cooldown_store_t* pauses = nullptr) {
        std::vector<upd::url_t> servers;
        for (const auto& u : urls)
            servers.emplace_back(u);
        // Kept if one is there, so a test that needs another time-out assigns `fetcher` before it
        // calls make(). The default of 300 ms keeps tests with a silent peer short; several
        // downloaders of one test share the fetcher.
        if (!fetcher)
            fetcher = context.make_fetcher(300ms);
        return upd::global_downloader_t(fetcher.get(), std::move(servers), mode, pauses);
    }

    // A run's pauses, read from the state directory on the test's clock.
    std::unique_ptr<upd::cooldown_store_t> open_pauses() {
        // Each call makes a new store over the same directory, which is how a test plays a later
        // run or a restart. The clock reads `now` through `this`, so moving it also takes effect
        // in stores that are already open.
        return std::make_unique<upd::cooldown_store_t>(state.str(), [this] { return now; });
    }

    // A served zone "zone" with its stock files.
    void publish_stock() {
        // Stock files go below the served root and not below "zone", because get_file() replaces
        // the server's whole path with the stock path. The lists are left to the tests, which
        // differ in what they publish.
        root.write(stock_path(content_a), content_a);
        root.write(stock_path(content_b), content_b);
    }

    tavik_test::temp_dir_t root;
    tavik_test::temp_dir_t out;
    tavik_test::temp_dir_t state;
    // 2027-01-03 06:00:00 UTC, a Sunday.
    std::time_t now = 1798956000;
    tavik_test::net_context_t context;
    // Declared after `context`, which creates it, so that it is destroyed first.
    std::unique_ptr<upd::url_fetcher_t> fetcher;
};

// The plain path: one request, one log line, and the server stays in the list because get_lst()
// drops a server only when it gives no list. No plain list is published, so a needless fall-back
// would show as a failure.
TEST_F(GlobalDownloaderTest, packed_list_is_fetched_and_unpacked) {
    const std::string packed = tavik_test::lzma_pack(list_text());
    root.write("zone/version2.lst.lzma", packed);
    tavik_test::nginx_peer_t nginx(root.path());
    auto downloader = make({nginx_url(nginx)});
    const auto lst = downloader.get_lst();
    EXPECT_EQ(7, lst.timestamp);
    EXPECT_EQ(2u, lst.entries.size());
    EXPECT_EQ(1u, downloader.server_list().size());
    EXPECT_EQ(std::vector<std::string>{"Debug: Downloaded version2.lst.lzma (" + std::to_string(packed.size()) +
                                       " bytes)"},
              debug_lines("Downloaded"));
    EXPECT_EQ(std::vector<std::string>{"GET /zone/version2.lst.lzma HTTP/1.1 200"}, wait_requests(nginx, 1));
}

// A packed list that is absent or does not unpack is no reason to leave the server. list_text()
// handles both errors itself and asks the same server for the plain list, so get_lst() never sees
// a failure.
TEST_F(GlobalDownloaderTest, plain_list_of_the_same_server_when_the_packed_one_is_missing_or_broken) {
    struct case_t {
        const char* name;
        std::function<void(const tavik_test::temp_dir_t&)> publish_packed;
        int packed_status;
    };
    const std::vector<case_t> cases = {
        {"missing", [](const tavik_test::temp_dir_t&) {}, 404},
        {"not lzma", [](const tavik_test::temp_dir_t& r) { r.write("zone/version2.lst.lzma", "garbage bytes"); },
         200},
        {"truncated",
         [](const tavik_test::temp_dir_t& r) {
             r.write("zone/version2.lst.lzma", tavik_test::lzma_pack(list_text()).substr(0, 20));
         },
         200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tavik_test::log_capture_t::instance().clear();
        // A directory and an nginx of its own for each case, so the broken packed list of one case
        // is not served in the next and the request log starts empty.
        tavik_test::temp_dir_t r;
        c.publish_packed(r);
        const std::string text = list_text();
        r.write("zone/version2.lst", text);
        tavik_test::nginx_peer_t nginx(r.path());
        auto downloader = make({nginx_url(nginx)});
        const auto lst = downloader.get_lst();
        EXPECT_TRUE(lst.contains("a.bin"));
        EXPECT_EQ(1u, downloader.server_list().size());
        // The last line is taken because a packed list that arrives but does not unpack is logged
        // as downloaded too: the size is logged before unpacking. With "missing" there is one such
        // line, with the other two cases there are two.
        EXPECT_EQ("Debug: Downloaded version2.lst (" + std::to_string(text.size()) + " bytes)",
                  debug_lines("Downloaded").back());
        // server_list() writes this line for a fetch that failed for good, which a handled
        // fall-back must not look like.
        EXPECT_TRUE(debug_lines("Download LST").empty());
        EXPECT_EQ((std::vector<std::string>{"GET /zone/version2.lst.lzma HTTP/1.1 " + std::to_string(c.packed_status),
                                            "GET /zone/version2.lst HTTP/1.1 200"}),
                  wait_requests(nginx, 2));
    }
}

// Covers the order of trial and what follows from it for files: the silent server at the back is
// tried first and dropped, nginx becomes the last one and get_file() then uses it. The server at
// the front must not see a connection.
TEST_F(GlobalDownloaderTest, failing_servers_are_dropped_from_the_back_and_the_next_serves_list_and_files) {
    scripted_peer_t untouched([](conn_t& c) {
        c.read_request();
        c.send(scripted_peer_t::response(500, "No", ""));
    });
    scripted_peer_t silent([](conn_t& c) {
        c.read_request();
        // Holds the connection open for longer than the fetcher's 300 ms, so each attempt ends by
        // the client's time-out and not by the peer closing.
        c.wait_close(3s);
    });
    root.write("zone/version2.lst.lzma", tavik_test::lzma_pack(list_text()));
    publish_stock();
    tavik_test::nginx_peer_t nginx(root.path());

    auto downloader = make({peer_url(untouched), nginx_url(nginx), peer_url(silent)});
    const auto lst = downloader.get_lst();
    EXPECT_EQ(2u, lst.entries.size());
    ASSERT_EQ(2u, downloader.server_list().size());
    EXPECT_EQ(nginx_url(nginx), downloader.server_list().back().to_string());
    // The fetcher reports the time-out on the only address as no server left.
    EXPECT_EQ(std::vector<std::string>{"Debug: Download LST: No update servers available [kx.Error:94]"},
              debug_lines("Download LST: "));
    // Three attempts: the time-out is tried again twice.
    EXPECT_EQ(3, silent.connections());

    for (const auto& name : lst.names()) {
        downloader.get_file(name, lst.get_sha256(name), lst.get_size(name), out / name);
    }
    EXPECT_EQ(content_a, tavik_test::read_file(out / "a.bin"));
    EXPECT_EQ(content_b, tavik_test::read_file(out / "b.bin"));
    EXPECT_EQ(0, untouched.connections());
    // One request for the packed list and one for each of the two files: both files came from
    // their content URLs, without a by-name request.
    EXPECT_EQ(3u, wait_requests(nginx, 3).size());
    EXPECT_EQ(2u, downloader.server_list().size());
}

// An HTTP 500 is not among the errors that lead to the plain list, so each server is asked for its
// packed list alone. No server gave an invalid list either, which leaves the general error to be
// thrown.
TEST_F(GlobalDownloaderTest, every_server_failing_ends_with_no_update_servers) {
    scripted_peer_t refusing([](conn_t& c) {
        c.read_request();
        c.send(scripted_peer_t::response(500, "No", ""));
    });
    // Two URLs on one peer count as two servers to the downloader, so a single connection count
    // covers both: three attempts each make six.
    auto downloader = make({peer_url(refusing, "one"), peer_url(refusing, "two")});
    const auto f = failure_of([&] { downloader.get_lst(); });
    EXPECT_EQ(kx::EC_NO_UPDATE_SERVERS, f.code);
    EXPECT_EQ("No update servers available [kx.Error:94]", f.text);
    EXPECT_TRUE(downloader.server_list().empty());
    // Each list request is tried three times.
    refusing.wait_finished(6);
    EXPECT_EQ(6, refusing.connections());
    EXPECT_EQ(2u, debug_lines("Download LST: Server returned HTTP status 500").size());
}

// A plain list may be no larger than a packed one may unpack to, so that every
// list the service accepts reads back once it is installed.
TEST_F(GlobalDownloaderTest, a_plain_list_over_the_unpacked_list_cap_drops_the_server) {
    scripted_peer_t big([](conn_t& c) {
        const std::string request = c.read_request();
        if (request.find("version2.lst.lzma") != std::string::npos) {
            c.send(scripted_peer_t::response(404, "Not Found", ""));
            return;
        }
        // Only the header is sent, one byte over the cap, and no body follows. The refusal must
        // therefore come from the declared length, before anything is read into memory.
        c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(lzma_max_unpacked_size + 1) + "\r\n\r\n");
        c.wait_close(10s);
    });
    auto downloader = make({peer_url(big)});
    const auto f = failure_of([&] { downloader.get_lst(); });
    EXPECT_EQ(kx::EC_NO_UPDATE_SERVERS, f.code);
    EXPECT_EQ(std::vector<std::string>{"Debug: Download LST: Invalid data size"}, debug_lines("Download LST"));
}

TEST_F(GlobalDownloaderTest, empty_server_list_fails_before_any_request) {
    auto downloader = make({});
    const auto f = failure_of([&] { downloader.get_lst(); });
    EXPECT_EQ(kx::EC_NO_UPDATE_SERVERS, f.code);
    EXPECT_EQ("No update servers available [kx.Error:94]", f.text);
    // With an empty prefix this covers every debug line: the loop in get_lst() sees the empty list
    // first and throws before it would log or fetch anything.
    EXPECT_TRUE(debug_lines("").empty());
}

// A proxy that refuses the credentials would refuse them for the next server too, so this one
// error is thrown on by server_list() and no server is dropped. Dropping them would hide the cause
// behind a general "no servers" error.
TEST_F(GlobalDownloaderTest, proxy_refusing_credentials_ends_the_list_fetch_with_servers_unchanged) {
    scripted_peer_t proxy([](conn_t& c) {
        c.read_request();
        c.send("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"x\"\r\n"
               "Content-Length: 0\r\n\r\n");
    });
    context.use_proxy("127.0.0.1", proxy.port(), "u", "wrong");
    // Names under "invalid" never resolve, so the requests can only have gone out through the
    // proxy, which gets the host name in the request line.
    auto downloader = make({"http://first.invalid/z", "http://last.invalid/z"});
    const auto f = failure_of([&] { downloader.get_lst(); });
    EXPECT_EQ(kx::EC_PROXY_AUTH_ERROR, f.code);
    EXPECT_EQ(2u, downloader.server_list().size());
    // Both connections carry the packed list's URL of the last server: neither the plain list nor
    // the other server is tried after the refusal.
    proxy.wait_finished(2);
    EXPECT_EQ(2, proxy.connections());
    for (const auto& request : proxy.requests())
        EXPECT_THAT(request, ::testing::StartsWith("GET http://last.invalid/z/version2.lst.lzma HTTP/1.1\r\n"));
    EXPECT_EQ(1u, debug_lines("Download LST: ").size());
}

// A captive portal, a packed list that unpacks past the cap and a list whose
// signature fails are the server's fault: the next server gives the list.
TEST_F(GlobalDownloaderTest, a_server_with_an_invalid_list_is_dropped_and_the_next_gives_the_list) {
    root.write("zone/version2.lst.lzma", tavik_test::lzma_pack(list_text()));
    // No packed list is published here, so the 404 leads to the plain one, and that one fails at
    // its signature and not at its structure.
    root.write("forged/version2.lst", tavik_test::with_broken_signature(list_text()));
    tavik_test::nginx_peer_t nginx(root.path());
    const scripted_peer_t portal(on_every_path(tavik_test::captive_portal_page()));
    // The peer gives the same packed bytes for the plain list's URL. They are too large once
    // unpacked, so the fall-back asks for the plain list and gets bytes that are no list text,
    // hence the structure error expected below.
    const scripted_peer_t bomb(on_every_path(tavik_test::lzma_bomb(lzma_max_unpacked_size + 1)));
    struct case_t {
        const char* name;
        std::string server;
        std::string reason;  // the parser's text
    };
    const case_t cases[] = {
        {"captive portal", peer_url(portal), "Invalid LST-file structure"},
        {"packed list past its cap", peer_url(bomb), "Invalid LST-file structure"},
        {"broken signature", nginx_url(nginx, "forged"), "Invalid LST-file signature"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tavik_test::log_capture_t::instance().clear();
        // The bad server stands last and is tried first; the good nginx is reached only once the
        // bad one has been dropped.
        auto downloader = make({nginx_url(nginx), c.server});
        const auto lst = downloader.get_lst();
        EXPECT_EQ(7, lst.timestamp);
        ASSERT_EQ(1u, downloader.server_list().size());
        EXPECT_EQ(nginx_url(nginx), downloader.server_list().back().to_string());
        EXPECT_EQ(std::vector<std::string>{"Debug: Dropping server " + c.server + ": invalid list: " + c.reason},
                  debug_lines("Dropping server "));
        // A list that came but is invalid is logged as a dropped server, not as a failed download,
        // so the two causes can be told apart in the log.
        EXPECT_TRUE(debug_lines("Download LST").empty());
    }
    // The portal and the bomb were each asked for the packed and the plain list.
    EXPECT_EQ(2, portal.connections());
    EXPECT_EQ(2, bomb.connections());
}

// With no server left the zone fails with the last invalid list's error, the
// one that a single bad list has always ended the run with.
TEST_F(GlobalDownloaderTest, every_server_failing_with_an_invalid_list_among_them_ends_with_the_last_list_error) {
    // Only the plain list exists under "forged"; its signature does not verify.
    root.write("forged/version2.lst", tavik_test::with_broken_signature(list_text()));
    tavik_test::nginx_peer_t nginx(root.path());
    const scripted_peer_t portal(on_every_path(tavik_test::captive_portal_page()));
    const scripted_peer_t refusing([](conn_t& c) {
        c.read_request();
        c.send(scripted_peer_t::response(500, "No", ""));
    });
    // Tried from the back: the portal, the forged list, the refusing server.
    auto downloader = make({peer_url(refusing), nginx_url(nginx, "forged"), peer_url(portal)});
    // Caught by its own type, since get_lst() must rethrow the stored error unchanged. The
    // portal's error is stored first, the forged list's replaces it, and the refusing server's
    // HTTP 500 leaves it alone: the text names the forged server although it was not the last one
    // tried.
    try {
        downloader.get_lst();
        ADD_FAILURE() << "a list was returned";
    } catch (const upd::bad_list_error_t& e) {
        EXPECT_EQ(kx::EC_BAD_LST_FILE, e.code());
        EXPECT_EQ("Cannot parse LST file " + nginx_url(nginx, "forged") + ": Invalid LST-file signature",
                  std::string(e.what()));
    }
    EXPECT_TRUE(downloader.server_list().empty());
    EXPECT_EQ(2u, debug_lines("Dropping server ").size());
    EXPECT_EQ(1u, debug_lines("Download LST: Server returned HTTP status 500").size());
}

// For files, UHM_ALWAYS means HTTPS and the other modes plain HTTP, whatever scheme the server URL
// has. Each case gives the opposite scheme with the port of the expected one, so a scheme that was
// not replaced would reach the wrong port.
TEST_F(GlobalDownloaderTest, file_scheme_follows_the_https_mode_and_the_path_is_the_content_path) {
    publish_stock();
    tavik_test::nginx_peer_t nginx(root.path());
    const std::string http_port = std::to_string(nginx.http_port());
    const std::string https_port = std::to_string(nginx.https_port());
    struct case_t {
        kx::UpdateHttpsMode mode;
        std::string server;  // the scheme here is overridden by the mode
        std::string port;
    };
    const std::vector<case_t> cases = {
        {kx::UHM_ALWAYS, "http://localhost:" + https_port + "/zone/sub", https_port},
        {kx::UHM_RESLISTONLY, "https://127.0.0.1:" + http_port + "/zone", http_port},
        {kx::UHM_NEVER, "https://127.0.0.1:" + http_port + "/zone", http_port},
    };
    // One nginx serves all cases and its log keeps growing, so each case waits for one request
    // more than were there before and looks at the last line.
    std::size_t seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        auto downloader = make({c.server}, c.mode);
        // A file name of its own for each mode, so the content check cannot pass on a file an
        // earlier case left.
        const auto path = out / ("a-" + std::to_string(c.mode));
        downloader.get_file("a.bin", sha256(content_a), content_a.size(), path);
        EXPECT_EQ(content_a, tavik_test::read_file(path));
        const auto requests = wait_requests(nginx, seen + 1);
        ASSERT_EQ(seen + 1, requests.size());
        const auto log = nginx.access_log();
        EXPECT_EQ("GET /" + stock_path(content_a) + " HTTP/1.1 200", requests.back());
        EXPECT_THAT(log.back().request, ::testing::StartsWith(c.mode == kx::UHM_ALWAYS ? "GET https:" : "GET http:"));
        EXPECT_EQ(c.port, log.back().server_port);
        seen = log.size();
        // A fall-back to the by-name URL would write this line; without it the file is known to
        // have come from the first request.
        EXPECT_TRUE(debug_lines("Cannot fetch").empty());
    }
}

// Pins the exact URL text, written out and not built by stock_path(). The server's own path
// "base/dir" must be gone from it.
TEST_F(GlobalDownloaderTest, content_url_names_the_first_digest_byte_and_the_whole_digest) {
    scripted_peer_t peer([](conn_t& c) {
        c.read_request();
        c.send(scripted_peer_t::response(200, "OK", "x"));
    });
    // Every byte is the same, so the directory is "ab" and the file name 64 hex digits. It is not
    // the digest of the body "x"; the test looks at the URL alone.
    const std::string digest(32, '\xab');
    auto downloader = make({peer_url(peer, "base/dir")});
    downloader.get_file("x.bin", digest, 1, out / "x");
    peer.wait_finished(1);
    EXPECT_THAT(peer.requests().at(0),
                ::testing::StartsWith("GET http://127.0.0.1:" + std::to_string(peer.port()) + "/stock/ab/" +
                                      "abababababababababababababababababababababababababababababababab" +
                                      " HTTP/1.1\r\n"));
}

TEST_F(GlobalDownloaderTest, missing_content_falls_back_to_the_name_url) {
    // Published by name only, so the content URL gives 404. The second path is the server's path
    // with the file name added, "zone/sub/a.bin".
    root.write("zone/sub/a.bin", content_a);
    tavik_test::nginx_peer_t nginx(root.path());
    auto downloader = make({nginx_url(nginx, "zone/sub")});
    downloader.get_file("a.bin", sha256(content_a), content_a.size(), out / "a");
    EXPECT_EQ(content_a, tavik_test::read_file(out / "a"));
    const std::string base = "http://127.0.0.1:" + std::to_string(nginx.http_port()) + "/";
    EXPECT_EQ(std::vector<std::string>{"Debug: Cannot fetch " + base + stock_path(content_a) +
                                       ": No such file or directory [kx.Error:23]; falling back to " + base +
                                       "zone/sub/a.bin"},
              debug_lines("Cannot fetch"));
    EXPECT_EQ((std::vector<std::string>{"GET /" + stock_path(content_a) + " HTTP/1.1 404",
                                        "GET /zone/sub/a.bin HTTP/1.1 200"}),
              wait_requests(nginx, 2));

    // When the name URL fails too, its failure reaches the caller.
    const auto f = failure_of([&] { downloader.get_file("b.bin", sha256(content_b), 10, out / "b"); });
    EXPECT_EQ(kx::EC_NO_SUCH_ENTRY, f.code);
    EXPECT_FALSE(fs::exists(out / "b"));
}

// Into an open file, as the updater downloads: the by-name request after a
// content URL that sent too much starts from an empty file, and the digest
// returned is that of what the file then holds.
TEST_F(GlobalDownloaderTest, a_fall_back_into_an_open_file_holds_and_digests_only_the_name_urls_body) {
    // Declared before the peer, whose script refers to it, so that it is still there while the
    // peer runs.
    const std::string good(3000, 'g');
    scripted_peer_t peer([&](conn_t& c) {
        const std::string request = c.read_request();
        if (request.find("/stock/") == std::string::npos) {
            c.send(scripted_peer_t::response(200, "OK", good));
            return;
        }
        // Two reads: the first fits the listed size and is written, the second does not.
        c.send("HTTP/1.1 200 OK\r\n\r\n");
        // The answer above has no Content-Length, so the excess shows only while reading. The
        // first 2000 bytes are within the listed 3000, the next bring the total to 4000 and the
        // request fails with 2000 bytes already written. The 50 ms gap keeps the pieces in
        // separate reads.
        c.send_in_pieces(std::string(4000, 'x'), 2000, 50ms);
    });
    auto downloader = make({peer_url(peer, "zone")});
    upd::replacement_file_t file(out / "a");
    std::string digest;
    const auto f = failure_of([&] { digest = downloader.get_file("a.bin", sha256(good), good.size(), file.sink()); });
    ASSERT_EQ(kx::EC_OK, f.code) << f.text;
    // Had the 2000 bytes of the failed request stayed in the file or in the running digest, this
    // or the size check after it would fail: 5000 bytes instead of 3000.
    EXPECT_EQ(hex_encode(sha256(good)), hex_encode(digest));
    EXPECT_EQ(good.size(), file.sink().size());
    file.commit();
    EXPECT_EQ(good, tavik_test::read_file(out / "a"));
    EXPECT_EQ(1u, debug_lines("Cannot fetch").size());
}

// The content has 12 bytes and the list says 4, so the limit applies to the content URL and to the
// by-name URL alike. Both are published, so a 404 cannot be what makes the requests fail.
TEST_F(GlobalDownloaderTest, listed_size_limits_what_a_server_may_write) {
    publish_stock();
    root.write("zone/a.bin", content_a);
    tavik_test::nginx_peer_t nginx(root.path());
    auto downloader = make({nginx_url(nginx)});
    const auto f = failure_of([&] { downloader.get_file("a.bin", sha256(content_a), 4, out / "a"); });
    EXPECT_NE(kx::EC_OK, f.code);
    EXPECT_FALSE(fs::exists(out / "a"));
    // Both URLs were tried and both refused the body.
    EXPECT_EQ(2u, wait_requests(nginx, 2).size());
    // One line for two failures: the first is logged with the fall-back, the second is thrown to
    // the caller without a log line.
    EXPECT_EQ(1u, debug_lines("Cannot fetch").size());
}

// An interrupted request says nothing about the server. Each catch of interrupted_t stands before
// the general one, so that a cancelled run drops no server, starts no by-name request and logs no
// download failure.
TEST_F(GlobalDownloaderTest, cancellation_is_no_server_failure) {
    scripted_peer_t untouched([](conn_t& c) { c.read_request(); });
    {
        scripted_peer_t cancelling([this](conn_t& c) {
            c.read_request();
            context.cancel();
            c.wait_close(3s);
        });
        // Set before make(), which would otherwise create a fetcher with 300 ms. With 5 s the
        // time-out cannot come before the peer's cancellation takes effect and be mistaken for it.
        fetcher = context.make_fetcher(5s);
        auto downloader = make({peer_url(untouched), peer_url(cancelling)});
        EXPECT_TRUE(failure_of([&] { downloader.get_lst(); }).interrupted);
        EXPECT_EQ(2u, downloader.server_list().size());
        EXPECT_TRUE(debug_lines("Download LST").empty());
    }
    {
        // A context of its own, because the fixture's is already cancelled and would stop the file
        // request before it reached the peer. It stands before the peer, whose script refers to
        // it.
        tavik_test::net_context_t run;
        scripted_peer_t cancelling([&run](conn_t& c) {
            c.read_request();
            run.cancel();
            c.wait_close(3s);
        });
        auto run_fetcher = run.make_fetcher(5s);
        upd::global_downloader_t downloader(run_fetcher.get(), {upd::url_t(peer_url(cancelling))}, kx::UHM_NEVER);
        EXPECT_TRUE(failure_of([&] { downloader.get_file("a.bin", sha256(content_a), 1, out / "a"); }).interrupted);
        EXPECT_TRUE(debug_lines("Cannot fetch").empty());
        cancelling.wait_finished(1);
        // A single connection: the content request was cut off and the by-name request was not
        // made.
        EXPECT_EQ(1, cancelling.connections());
    }
    EXPECT_EQ(0, untouched.connections());
}

// File names come from a list and become part of the by-name URL's path. get_file() checks the
// name before anything else, so a bad one fails with the list's error code even though the content
// URL does not use the name.
TEST_F(GlobalDownloaderTest, name_that_would_leave_the_server_path_is_refused_without_a_request) {
    scripted_peer_t peer([](conn_t& c) { c.read_request(); });
    auto downloader = make({peer_url(peer)});
    for (const std::string name : {"../x", "..", "a/b", ""}) {
        SCOPED_TRACE(name);
        const auto f = failure_of([&] { downloader.get_file(name, sha256("x"), 1, out / "x"); });
        EXPECT_EQ(kx::EC_BAD_LST_FILE, f.code);
    }
    EXPECT_EQ(0, peer.connections());
}

}  // namespace

namespace pause_cases {

// A peer that gives every request the same answer.
scripted_peer_t::script_t answering(const std::string& answer) {
    // Unlike on_every_path(), this sends a complete answer, so the caller chooses the status and
    // headers too.
    return [answer](conn_t& c) {
        if (!c.read_request().empty())
            c.send(answer);
    };
}

// An answer with a Retry-After header and an empty body. The value is passed on as text, so a test
// can give seconds, an HTTP date or something that is neither.
std::string asking(int status, const std::string& retry_after) {
    return scripted_peer_t::response(status, status == 429 ? "Too Many Requests" : "Service Unavailable", "",
                                     "Retry-After: " + retry_after + "\r\n");
}

}  // namespace pause_cases

// Follows one pause through its life: set by the first zone, kept for another zone of the run,
// read back from disk by a later run, and over at its last second. The third case asks for 604800
// seconds, seven days, and gets the cap of 86400.
TEST_F(GlobalDownloaderTest, a_server_that_asks_for_a_pause_is_skipped_for_the_run_and_the_next_until_it_ends) {
    struct case_t {
        const char* name;
        int status;
        const char* retry_after;
        std::time_t pause;  // seconds
        const char* until;
    };
    const std::vector<case_t> cases = {
        {"429 with seconds", 429, "120", 120, "2027-01-03 06:02:00 UTC"},
        {"503 with an HTTP date", 503, "Sun, 03 Jan 2027 07:00:00 GMT", 3600, "2027-01-03 07:00:00 UTC"},
        {"429 beyond a day", 429, "604800", 86400, "2027-01-04 06:00:00 UTC"},
    };
    root.write("zone/version2.lst.lzma", tavik_test::lzma_pack(list_text()));
    publish_stock();
    tavik_test::nginx_peer_t nginx(root.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tavik_test::log_capture_t::instance().clear();
        // Each case has its own state directory, so a pause written by one case cannot be read by
        // the next.
        tavik_test::temp_dir_t own_state;
        auto open = [&] { return std::make_unique<upd::cooldown_store_t>(own_state.str(), [this] { return now; }); };
        // The case before moved the clock forward, and the expected end times are counted from
        // this moment.
        now = 1798956000;
        scripted_peer_t pausing(pause_cases::answering(pause_cases::asking(c.status, c.retry_after)));
        // Without a path, because the notice names the server itself and a pause covers all zones
        // on it; the zone "other" below is skipped for that reason.
        const std::string server = "http://127.0.0.1:" + std::to_string(pausing.port());

        auto pauses = open();
        auto first = make({nginx_url(nginx), peer_url(pausing)}, kx::UHM_NEVER, pauses.get());
        EXPECT_EQ(2u, first.get_lst().entries.size());
        EXPECT_EQ(nginx_url(nginx), first.server_list().back().to_string());
        // Asked once: a server that names its pause is not tried again at once.
        EXPECT_EQ(1, pausing.connections());
        EXPECT_EQ(std::vector<std::string>{"Notice: Server " + server + " asked for a pause until " + c.until},
                  tavik_test::log_capture_t::instance().starting_with("Notice: "));

        // Another zone of the same run with the server, a new run, a restart
        // a second before the pause ends: none asks it.
        auto same_run = make({nginx_url(nginx, "zone"), peer_url(pausing, "other")}, kx::UHM_NEVER, pauses.get());
        EXPECT_EQ(2u, same_run.get_lst().entries.size());
        // For the first case this moves the clock by 119 of 120 seconds. The store opened next
        // must read the pause from the directory, as it has seen no answer itself.
        now += c.pause - 1;
        auto next = open();
        auto next_run = make({nginx_url(nginx), peer_url(pausing)}, kx::UHM_NEVER, next.get());
        EXPECT_EQ(2u, next_run.get_lst().entries.size());
        EXPECT_EQ(1, pausing.connections());
        // One line from the other zone of the same run and one from the later run. The first
        // downloader wrote none: it asked the server and got the pause.
        EXPECT_EQ(2u, debug_lines("Skipping server " + server + "/").size());

        // Once it ended, the server is asked again.
        now += 1;
        auto later = open();
        auto later_run = make({nginx_url(nginx), peer_url(pausing)}, kx::UHM_NEVER, later.get());
        later_run.get_lst();
        // The pause ends exactly at its end time, not a second later. The server is asked again
        // and fails again, and nginx gives the list.
        EXPECT_EQ(2, pausing.connections());
    }
}

// A pause needs both a fitting status and a time still to come. Each answer here lacks one of
// them, so the server is merely dropped for this zone and the next run asks it again.
TEST_F(GlobalDownloaderTest, answers_that_name_no_valid_pause_never_silence_a_server) {
    struct case_t {
        const char* name;
        std::string answer;
        // Two for the 404, because the packed list's absence leads to a request for the plain one,
        // which gets the same 404; one for the others, which do not lead to the plain list.
        int requests;  // per list fetch, as without pauses
    };
    const std::vector<case_t> cases = {
        {"403 with Retry-After", scripted_peer_t::response(403, "Forbidden", "", "Retry-After: 120\r\n"), 1},
        {"404 with Retry-After", scripted_peer_t::response(404, "Not Found", "", "Retry-After: 120\r\n"), 2},
        {"429 without Retry-After", scripted_peer_t::response(429, "Too Many Requests", ""), 1},
        {"429 with a value that is no time", pause_cases::asking(429, "soon"), 1},
        {"503 with a date gone by", pause_cases::asking(503, "Sat, 02 Jan 2027 07:00:00 GMT"), 1},
        // Not tried again (it names a pause), yet no pause: only 429 and 503 ask for one.
        {"500 with Retry-After", scripted_peer_t::response(500, "No", "", "Retry-After: 120\r\n"), 1},
    };
    root.write("zone/version2.lst.lzma", tavik_test::lzma_pack(list_text()));
    tavik_test::nginx_peer_t nginx(root.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tavik_test::log_capture_t::instance().clear();
        scripted_peer_t peer(pause_cases::answering(c.answer));
        // The second round opens a new store over the same directory. If the first had recorded a
        // pause, the server would be skipped and the count would stay at `c.requests` instead of
        // doubling.
        for (int run = 1; run <= 2; ++run) {
            auto pauses = open_pauses();
            auto downloader = make({nginx_url(nginx), peer_url(peer)}, kx::UHM_NEVER, pauses.get());
            downloader.get_lst();
            peer.wait_finished(run * c.requests);
            EXPECT_EQ(run * c.requests, peer.connections());
        }
        EXPECT_TRUE(tavik_test::log_capture_t::instance().starting_with("Notice: ").empty());
        // Without a pause the store has written no file at all, which also means that no case
        // leaves anything for the next.
        EXPECT_FALSE(fs::exists(state / upd::cooldown_store_t::file_name));
    }
}

// When the last server is gone, no_servers_left() hands the zone's full list to the store, as
// `servers_` is empty by then. The error is the same as for servers that fail otherwise; what
// differs is the hold.
TEST_F(GlobalDownloaderTest, a_zone_whose_every_server_pauses_fails_as_one_without_servers_and_sets_the_hold) {
    scripted_peer_t longer(pause_cases::answering(pause_cases::asking(503, "600")));
    scripted_peer_t shorter(pause_cases::answering(pause_cases::asking(429, "300")));
    auto pauses = open_pauses();
    auto downloader = make({peer_url(longer), peer_url(shorter)}, kx::UHM_NEVER, pauses.get());
    const auto f = failure_of([&] { downloader.get_lst(); });
    EXPECT_EQ(kx::EC_NO_UPDATE_SERVERS, f.code);
    EXPECT_EQ("No update servers available [kx.Error:94]", f.text);
    // The hold ends with the shorter pause, 300 and not 600 seconds, since from then on one server
    // can be asked again.
    EXPECT_EQ(now + 300, pauses->hold_until());

    // The next run fails the same way without a request.
    now += 299;
    auto next = open_pauses();
    auto again = make({peer_url(longer), peer_url(shorter)}, kx::UHM_NEVER, next.get());
    EXPECT_EQ(kx::EC_NO_UPDATE_SERVERS, failure_of([&] { again.get_lst(); }).code);
    // The clock moved by 299 of the 300 seconds, so one second is left. The hold still ends when
    // it did before: a run that finds all servers paused does not extend it.
    EXPECT_EQ(now + 1, next->hold_until());
    EXPECT_EQ(1, longer.connections());
    EXPECT_EQ(1, shorter.connections());
}

// A pause can come on either of the two file requests. On the content URL it stops the fall-back,
// as that would ask the same server; on the by-name URL it turns the failure into the "no servers"
// error.
TEST_F(GlobalDownloaderTest, a_file_server_that_asks_for_a_pause_gets_no_by_name_request_and_no_further_file) {
    struct case_t {
        const char* name;
        std::string content_answer;
        int requests;
    };
    const std::vector<case_t> cases = {
        {"content URL", pause_cases::asking(429, "120"), 1},
        {"by-name URL after a missing content URL", scripted_peer_t::response(404, "Not Found", ""), 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tavik_test::temp_dir_t own_state;
        upd::cooldown_store_t pauses(own_state.str(), [this] { return now; });
        // Copied because the script's own parameter is also called `c` and hides the case inside
        // the lambda.
        const std::string content_answer = c.content_answer;
        scripted_peer_t peer([content_answer](conn_t& c) {
            const std::string request = c.read_request();
            if (request.empty())
                return;
            const std::string path = scripted_peer_t::request_path(request);
            // Content URLs get the case's answer, by-name URLs a 503 with a pause. In the first
            // case the second kind must never be asked for, in the other it is what sets the
            // pause.
            c.send(path.find("/stock/") != std::string::npos ? content_answer : pause_cases::asking(503, "120"));
        });
        auto downloader = make({peer_url(peer)}, kx::UHM_NEVER, &pauses);
        const auto f = failure_of([&] { downloader.get_file("a.bin", sha256(content_a), 100, out / "a"); });
        EXPECT_EQ(kx::EC_NO_UPDATE_SERVERS, f.code);
        EXPECT_FALSE(fs::exists(out / "a"));
        EXPECT_TRUE(pauses.paused_until(upd::url_t(peer_url(peer))));
        // Both cases ask for 120 seconds, and the zone has one server, so its pause is also the
        // zone's hold.
        EXPECT_EQ(now + 120, pauses.hold_until());
        // The zone's next file is not asked for either.
        EXPECT_EQ(kx::EC_NO_UPDATE_SERVERS,
                  failure_of([&] { downloader.get_file("b.bin", sha256(content_b), 100, out / "b"); }).code);
        peer.wait_finished(c.requests);
        // Still one and two requests after the second file: skips_for_pause() stopped that one
        // before it reached the network.
        EXPECT_EQ(c.requests, peer.connections());
    }
}
