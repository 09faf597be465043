// Resuming a cut large download: the URL fetcher against real nginx (ranges,
// strong ETag) and a scripted server that cuts, refuses or misanswers ranges,
// and the run's clean-up of kept partials.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "framework/errors.hpp"
#include "net/http_response.hpp"
#include "net/partial_download.hpp"
#include "net/url_fetcher.hpp"
#include "tests/net_test_context.hpp"
#include "tests/support/failure.hpp"
#include "tests/support/nginx_peer.hpp"
#include "tests/support/poll.hpp"
#include "tests/support/scripted_peer.hpp"
#include "tests/support/temp_dir.hpp"
#include "utils/hash.hpp"
#include "utils/text.hpp"

namespace {

using namespace std::chrono_literals;
using tavik_test::failure_of;
using tavik_test::scripted_peer_t;
using conn_t = scripted_peer_t::conn_t;
namespace fs = boost::filesystem;

// Above the threshold, and not the same byte everywhere, so that a
// misplaced range shows in the digest.
std::string large_body(char salt = 'a') {
    // The body is 1,573,641 bytes long, so a cut after 1,048,581 bytes leaves a sizeable rest to
    // ask for.
    std::string body(3 * 512 * 1024 + 777, 'x');
    // The letters repeat every 23 bytes within a 4096-byte block, and i / 4096 shifts the pattern
    // by one from block to block. At i = 4096 the sum is 28672 + 1, which is 15 modulo 23 and
    // gives 'p' where the unshifted pattern has 'o'. With salt 'b' each byte is one higher than
    // with 'a', so the two bodies have the same length and differ everywhere.
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>(salt + (i * 7 + i / 4096) % 23);
    return body;
}

// A header that was not sent reads as an empty string, which is how the tests check that a request
// had no Range.
std::string header_of(const std::string& request, const std::string& name) {
    return scripted_peer_t::header_value(request, name);
}

// A server of `body` under `etag` (see ranged_response). With `cut` > 0 it
// stops after that many bytes of the body and, with `reset`, resets the
// connection; else it stays silent until the client gives up.
void serve_ranges(conn_t& c, const std::string& body, const std::string& etag, std::size_t cut = 0,
                  bool reset = false) {
    const std::string request = c.read_request();
    // Zero means "no cut", so a cut before the first body byte cannot be expressed here.
    if (cut == 0) {
        c.send(scripted_peer_t::ranged_response(request, body, etag));
        return;
    }
    c.send(scripted_peer_t::ranged_response(request, body, etag, cut));
    // The two endings differ for the client: a reset fails the transfer at once and may discard
    // bytes it has not read yet, while silence lets it read up to the cut and then run into its
    // own timeout.
    if (reset)
        c.reset();
    else
        c.wait_close(30s);
}

class ResumeTest : public ::testing::Test {
protected:
    upd::url_fetcher_t::listed_file_t listed(const std::string& body) const {
        return {body.size(), sha256_digest(body.data(), body.size())};
    }
    // Built from the same directory, URL, size and digest as the download, so the tests need not
    // know how partials are named.
    fs::path partial_path(const std::string& url, const std::string& body) const {
        const auto l = listed(body);
        return upd::partial_download_t(dir.path(), url, l.size, l.sha256).path();
    }
    // Leaves `bytes` as the kept partial of `url`, sent under `validator`.
    void plant_partial(const std::string& url, const std::string& body, const std::string& bytes,
                       const std::string& validator) const {
        const auto l = listed(body);
        upd::partial_download_t partial(dir.path(), url, l.size, l.sha256);
        // The calls follow the order of a real transfer: open at offset 0, start with the response
        // that carries the validator, write, close. The bytes go straight to the descriptor, so a
        // case can plant wrong bytes or more than the listed size.
        partial.open(0);
        upd::http_response_t response;
        response.set_status(200);
        response.headers().add("ETag", validator);
        partial.start(response);
        // A failed ASSERT returns from this helper only, and the calling test goes on.
        ASSERT_EQ(bytes.size(), static_cast<std::size_t>(::write(partial.fd(), bytes.data(), bytes.size())));
        partial.close();
    }
    static std::string peer_url(const scripted_peer_t& peer) {
        return "http://127.0.0.1:" + std::to_string(peer.port()) + "/big";
    }
    // Fetches `body` from `peer` as a listed file and checks what arrived.
    void fetch_listed(const scripted_peer_t& peer, const std::string& body, std::chrono::seconds timeout = 5s) {
        auto fetcher = context.make_fetcher(timeout);
        const auto path = dir / "got";
        const auto f = failure_of([&] { fetcher->get_to_file(upd::url_t(peer_url(peer)), path, listed(body)); });
        ASSERT_EQ(kx::EC_OK, f.code) << f.text;
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing two bodies of 1.5 MB each.
        EXPECT_TRUE(tavik_test::read_file(path) == body);
        fs::remove(path);
    }
    // Looks at the top level of the directory only, where both the targets and the partials lie.
    // One kept partial can account for more than one name: the stop test expects two.
    std::vector<std::string> partial_entries() const {
        std::vector<std::string> names;
        for (fs::directory_iterator it(dir.path()), end; it != end; ++it)
            if (upd::partial_download_t::is_partial_name(it->path().filename().string()))
                names.push_back(it->path().filename().string());
        return names;
    }

    tavik_test::temp_dir_t dir;
    tavik_test::net_context_t context;
};

class NginxResumeTest : public ResumeTest {
protected:
    // The comma expression writes the served file before nginx starts on its root. It reads
    // `body`, so that member has to be declared before `nginx`; `dir` belongs to the base class
    // and is ready by then.
    NginxResumeTest() : nginx((dir.write("root/file.bin", body), dir / "root")) {
        struct stat st {};
        ::stat((dir.path() / "root/file.bin").c_str(), &st);
        char text[64];
        // Rebuilds the ETag nginx gives a static file: modification time and size in hex, within
        // quotes. For this body the second part is 180309. It must match exactly, or a planted
        // partial would count as one of another version and be replaced.
        std::snprintf(text, sizeof text, "\"%llx-%llx\"", static_cast<unsigned long long>(st.st_mtime),
                      static_cast<unsigned long long>(st.st_size));
        etag = text;
    }

    // The access log up to a marker request made now (nginx writes each line
    // when its request ends).
    std::vector<tavik_test::nginx_access_t> access_log() {
        const std::string marker = "/file.bin?marker";
        // The marker is fetched through a context of its own, so its bytes are not counted in the
        // test's `context`.
        tavik_test::net_context_t run;
        run.make_fetcher()->get_as_buffer(upd::url_t(url_of(marker)), 8 * 1024 * 1024);
        auto log =
            tavik_test::poll_until([&] { return nginx.access_log(); },
                                   [&](const auto& lines) {
                                       return !lines.empty() && lines.back().request.find(marker) != std::string::npos;
                                   });
        // Only the newest marker is dropped. Those of earlier calls stay in the list, so callers
        // have to skip them.
        if (!log.empty())
            log.pop_back();
        return log;
    }
    std::string url_of(const std::string& path) const {
        return "http://localhost:" + std::to_string(nginx.http_port()) + path;
    }

    // Members are initialised in this order, and the constructor needs `body` before `nginx`.
    std::string body = large_body();
    tavik_test::nginx_peer_t nginx;
    std::string etag;
};

TEST_F(NginxResumeTest, a_kept_partial_is_continued_or_replaced_as_the_server_and_the_digest_decide) {
    // 1,416,276 of the 1,573,641 bytes are kept, which leaves a rest of 157,365.
    const std::size_t kept = body.size() * 9 / 10;
    struct case_t {
        const char* name;
        std::function<void(const std::string& url)> plant;
        std::vector<int> statuses;  // of the requests, in order
        std::uint64_t most_body_bytes;  // that may cross the wire
    };
    const std::uint64_t whole = body.size();
    const std::uint64_t rest = body.size() - kept;
    // A 206 alone means the partial was continued. The zero-filled one is continued too, since its
    // length and validator fit; the digest then fails and a second, whole request follows. A
    // partial that is too long or has an outdated validator costs one 200, and a complete one
    // needs no request at all.
    const std::vector<case_t> cases = {
        {"valid partial",
         [&](const std::string& url) { plant_partial(url, body, body.substr(0, kept), etag); },
         {206},
         rest},
        {"zero-filled partial",
         [&](const std::string& url) { plant_partial(url, body, std::string(kept, '\0'), etag); },
         {206, 200},
         rest + whole},
        {"partial longer than the file",
         [&](const std::string& url) { plant_partial(url, body, body + "more", etag); },
         {200},
         whole},
        {"changed validator",
         [&](const std::string& url) { plant_partial(url, body, body.substr(0, kept), "\"0-0\""); },
         {200},
         whole},
        {"complete file as partial", [&](const std::string& url) { plant_partial(url, body, body, etag); }, {}, 0},
        {"no partial", [](const std::string&) {}, {200}, whole},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A URL of its own per case, so that each case's log lines are its own.
        const std::string url = url_of("/file.bin?case=" + std::to_string(round++));
        c.plant(url);
        // Taken after planting and before the download. The count leaves out the marker this call
        // has just made, so that marker becomes the first line after the cut below.
        const auto before = access_log().size();
        auto fetcher = context.make_fetcher(5s);
        const auto path = dir / "got";
        const auto f = failure_of([&] { fetcher->get_to_file(upd::url_t(url), path, listed(body)); });
        ASSERT_EQ(kx::EC_OK, f.code) << f.text;
        EXPECT_TRUE(tavik_test::read_file(path) == body);
        EXPECT_TRUE(partial_entries().empty());
        auto log = access_log();
        log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(before));
        std::vector<int> statuses;
        std::uint64_t sent = 0;
        for (const auto& a : log) {
            // For the first case the list is the earlier marker followed by the 206; without this
            // check the marker's own status and bytes would be added to the case.
            if (a.request.find("marker") != std::string::npos)
                continue;
            statuses.push_back(a.status);
            sent += a.bytes_sent;
        }
        EXPECT_EQ(c.statuses, statuses);
        // Allows 1024 bytes of headers per response. The valid partial may thus cost 158,389 bytes
        // at most, about a tenth of the file, so a silent full download would fail here.
        EXPECT_LE(sent, c.most_body_bytes + 1024 * statuses.size());
        fs::remove(path);
    }
}

TEST_F(ResumeTest, a_transfer_cut_by_a_reset_is_resumed_by_the_retry) {
    const std::string body = large_body();
    const std::size_t cut = 1024 * 1024 + 5;
    // Only the first connection is cut; the retry gets whatever it asks for.
    scripted_peer_t peer([&](conn_t& c) { serve_ranges(c, body, "\"v1\"", c.index() == 0 ? cut : 0, true); });
    fetch_listed(peer, body);
    peer.wait_finished(2);
    const auto requests = peer.requests();
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ("", header_of(requests[0], "Range"));
    EXPECT_EQ("", header_of(requests[0], "If-Range"));
    const std::string range = header_of(requests[1], "Range");
    ASSERT_THAT(range, ::testing::StartsWith("bytes="));
    // The 6 skips "bytes=". The offset is not fixed, because a reset can throw away bytes that
    // were sent but not yet read; it lies anywhere above 0 and up to the cut. Formatting it again
    // below proves that the range is open-ended and has nothing after the dash.
    const std::size_t from = std::stoul(range.substr(6));
    EXPECT_GT(from, 0u);
    EXPECT_LE(from, cut);
    EXPECT_EQ("bytes=" + std::to_string(from) + "-", range);
    // If-Range ties the rest to the version already kept: had the file changed, the server would
    // send all of it with a 200.
    EXPECT_EQ("\"v1\"", header_of(requests[1], "If-Range"));
    // The rest only, once: both bodies together are the file and the cut part.
    EXPECT_LE(peer.bytes_sent(), body.size() + cut + 1024);
    EXPECT_TRUE(partial_entries().empty());
}

TEST_F(ResumeTest, ranged_answers_that_do_not_continue_the_partial_start_over_once) {
    const std::string body = large_body();
    // Same length as `body` but with other bytes, so neither size nor range can tell them apart.
    const std::string other = large_body('b');
    const std::size_t cut = 1024 * 1024 + 5;
    struct case_t {
        const char* name;
        // How the server answers the ranged request of the second connection.
        std::function<void(conn_t&)> second;
        // Two when the second answer is itself a usable 200, three when it has to be dropped and
        // the file asked for again.
        int connections;
    };
    const std::vector<case_t> cases = {
        {"no ranges: 200 to a ranged request",
         [&](conn_t& c) {
             c.read_request();
             c.send(scripted_peer_t::response(200, "OK", body, "ETag: \"v1\"\r\n"));
         },
         2},
        {"changed validator", [&](conn_t& c) { serve_ranges(c, body, "\"v2\""); }, 2},
        {"416",
         [&](conn_t& c) {
             c.read_request();
             c.send(scripted_peer_t::response(416, "Range Not Satisfiable", "",
                                              "Content-Range: bytes */" + std::to_string(body.size()) + "\r\n"));
         },
         3},
        {"206 of another range",
         [&](conn_t& c) {
             c.read_request();
             // The answer starts at byte 0 although 1,048,581 was asked for; appending it to the
             // partial would misplace every byte.
             c.send("HTTP/1.1 206 Partial Content\r\nETag: \"v1\"\r\nContent-Range: bytes 0-" +
                    std::to_string(body.size() - 1) + "/" + std::to_string(body.size()) + "\r\n\r\n" + body);
         },
         3},
        {"206 under another validator",
         [&](conn_t& c) {
             // Range and bytes are the right ones here, and only the ETag differs from that of the
             // partial.
             const std::string request = c.read_request();
             const std::size_t from = std::stoul(header_of(request, "Range").substr(6));
             c.send("HTTP/1.1 206 Partial Content\r\nETag: \"v2\"\r\nContent-Range: bytes " + std::to_string(from) +
                    "-" + std::to_string(body.size() - 1) + "/" + std::to_string(body.size()) + "\r\n\r\n" +
                    body.substr(from));
         },
         3},
        {"foreign bytes under the same validator: the digest decides",
         [&](conn_t& c) { serve_ranges(c, other, "\"v1\""); }, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scripted_peer_t peer([&](conn_t& conn) {
            if (conn.index() == 0)
                serve_ranges(conn, body, "\"v1\"", cut);
            else if (conn.index() == 1)
                c.second(conn);
            else
                serve_ranges(conn, body, "\"v1\"");
        });
        // The first connection goes silent after the cut, so this timeout is what ends it; one
        // second keeps each case short.
        fetch_listed(peer, body, 1s);
        peer.wait_finished(c.connections);
        const auto requests = peer.requests();
        ASSERT_EQ(static_cast<std::size_t>(c.connections), requests.size());
        // The offset is exact here, unlike after a reset: the client had time to read everything
        // sent before it gave up.
        EXPECT_EQ("bytes=" + std::to_string(cut) + "-", header_of(requests[1], "Range"));
        // A start over is one request for the whole file; a 200 needs none.
        if (c.connections == 3) {
            EXPECT_EQ("", header_of(requests.back(), "Range"));
        }
        EXPECT_TRUE(partial_entries().empty());
    }
}

TEST_F(ResumeTest, a_stop_keeps_the_partial_and_the_next_call_asks_for_the_rest_only) {
    const std::string body = large_body();
    const std::size_t cut = 1024 * 1024 + 5;
    scripted_peer_t peer([&](conn_t& c) { serve_ranges(c, body, "\"v1\"", c.index() == 0 ? cut : 0); });
    const std::string url = peer_url(peer);
    const auto path = dir / "got";
    {
        // The long timeout leaves the cancel as the only thing to end the silent transfer, so the
        // error code is that of the stop.
        auto fetcher = context.make_fetcher(30s);
        const auto partial = partial_path(url, body);
        // get_to_file blocks the test thread, so the cancel has to come from another one. It waits
        // until the partial holds all the bytes sent, which makes the offset of the later request
        // predictable.
        auto stopper = std::async(std::launch::async, [&] {
            tavik_test::poll_until(
                [&] {
                    // With an error code, a partial that does not exist yet counts as size 0
                    // instead of throwing.
                    boost::system::error_code ec;
                    const auto size = fs::file_size(partial, ec);
                    return ec ? std::uint64_t(0) : std::uint64_t(size);
                },
                [&](std::uint64_t size) { return size == cut; });
            context.cancel();
        });
        const auto f = failure_of([&] { fetcher->get_to_file(upd::url_t(url), path, listed(body)); });
        // Joined before the block ends, since the task refers to locals of this block.
        stopper.get();
        EXPECT_EQ(kx::EC_CANCELED, f.code) << f.text;
        EXPECT_EQ(2u, partial_entries().size());
    }
    // The first context stays interrupted, so the second call gets a new one, as a new run would.
    tavik_test::net_context_t next;
    auto fetcher = next.make_fetcher(5s);
    const auto f = failure_of([&] { fetcher->get_to_file(upd::url_t(url), path, listed(body)); });
    ASSERT_EQ(kx::EC_OK, f.code) << f.text;
    EXPECT_TRUE(tavik_test::read_file(path) == body);
    peer.wait_finished(2);
    const auto requests = peer.requests();
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ("bytes=" + std::to_string(cut) + "-", header_of(requests[1], "Range"));
    // The cut part and the rest: the file's bytes once, and two headers.
    EXPECT_LE(peer.bytes_sent(), body.size() + 1024);
}

// Into an open file, as the updater downloads: the digest returned covers the
// whole file, the kept bytes included, and the file's descriptor reads what
// the path now holds.
TEST_F(ResumeTest, a_download_into_an_open_file_returns_the_digest_of_the_whole_file_however_it_came) {
    const std::string body = large_body();
    const std::size_t kept = body.size() * 2 / 3;
    const std::size_t cut = 1024 * 1024 + 5;
    struct case_t {
        const char* name;
        std::string planted;  // the kept partial, if any, under "v1"
        std::size_t cut;  // of the first connection's body, then a reset
        std::vector<std::string> ranges;  // the requests' "Range" headers
    };
    // `ranges` has one entry per expected request: an empty string stands for a request without
    // Range, an empty list for no request at all. The foreign partial is made of 'z', a letter the
    // body never contains. After a reset the offset varies, so that case gives only the prefix
    // "bytes=".
    const std::vector<case_t> cases = {
        {"whole", "", 0, {""}},
        {"kept partial continued", body.substr(0, kept), 0, {"bytes=" + std::to_string(kept) + "-"}},
        {"complete partial", body, 0, {}},
        {"foreign partial, then whole", std::string(kept, 'z'), 0, {"bytes=" + std::to_string(kept) + "-", ""}},
        {"cut by a reset and resumed", "", cut, {"", "bytes="}},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scripted_peer_t peer(
            [&](conn_t& conn) { serve_ranges(conn, body, "\"v1\"", conn.index() == 0 ? c.cut : 0, true); });
        const std::string url = peer_url(peer);
        if (!c.planted.empty())
            plant_partial(url, body, c.planted, "\"v1\"");
        auto fetcher = context.make_fetcher(5s);
        // Each round needs a new name, because open_sink creates the file exclusively and fails if
        // it exists.
        const auto sink = tavik_test::open_sink(dir / ("open-" + std::to_string(round++)));
        std::string digest;
        const auto f = failure_of([&] { digest = fetcher->get_to_file(upd::url_t(url), *sink, listed(body)); });
        ASSERT_EQ(kx::EC_OK, f.code) << f.text;
        EXPECT_EQ(hex_encode(listed(body).sha256), hex_encode(digest));
        EXPECT_EQ(hex_encode(listed(body).sha256), hex_encode(sink->sha256()));
        EXPECT_EQ(body.size(), sink->size());
        // Read through the descriptor and through the path: had the path been replaced by a
        // rename, the descriptor would still show the old file.
        EXPECT_TRUE(tavik_test::read_sink(*sink) == body);
        EXPECT_TRUE(tavik_test::read_file(sink->path()) == body);
        EXPECT_TRUE(partial_entries().empty());
        if (!c.ranges.empty())
            peer.wait_finished(static_cast<int>(c.ranges.size()));
        const auto requests = peer.requests();
        // Has to stop the test on a mismatch, as the loop below indexes `c.ranges` by request.
        ASSERT_EQ(c.ranges.size(), requests.size());
        for (std::size_t i = 0; i < requests.size(); ++i) {
            if (c.ranges[i].empty())
                EXPECT_EQ("", header_of(requests[i], "Range")) << i;
            else
                EXPECT_THAT(header_of(requests[i], "Range"), ::testing::StartsWith(c.ranges[i])) << i;
        }
    }
}

TEST_F(ResumeTest, a_partial_whose_ranged_request_is_refused_with_404_is_not_kept) {
    const std::string body = large_body();
    scripted_peer_t peer([&](conn_t& c) {
        if (c.index() == 0) {
            serve_ranges(c, body, "\"v1\"", 1024 * 1024 + 5);
            return;
        }
        c.read_request();
        c.send(scripted_peer_t::response(404, "Not Found", ""));
    });
    auto fetcher = context.make_fetcher(1s);
    const auto f = failure_of([&] { fetcher->get_to_file(upd::url_t(peer_url(peer)), dir / "got", listed(body)); });
    // The 404 is final: it is reported to the caller, with no third connection for the whole file,
    // and the partial goes as well.
    EXPECT_EQ(kx::EC_NO_SUCH_ENTRY, f.code) << f.text;
    peer.wait_finished(2);
    EXPECT_EQ(2, peer.connections());
    EXPECT_TRUE(partial_entries().empty());
}

TEST_F(ResumeTest, files_up_to_the_threshold_keep_nothing_and_retry_whole) {
    // Exactly the threshold, the largest size for which no partial is kept; a limit off by one
    // would show as a Range header in the retry.
    const std::string body(upd::partial_download_t::threshold, 's');
    scripted_peer_t peer([&](conn_t& c) { serve_ranges(c, body, "\"v1\"", c.index() == 0 ? 4096 : 0, true); });
    fetch_listed(peer, body);
    peer.wait_finished(2);
    for (const auto& request : peer.requests())
        EXPECT_EQ("", header_of(request, "Range"));
    EXPECT_TRUE(partial_entries().empty());
}

}  // namespace
