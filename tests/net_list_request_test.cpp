// The URL fetcher's list requests against a scripted peer: the request that a
// shared cache must revalidate, the validators of a held copy, and what a 304
// means with and without them.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "framework/errors.hpp"
#include "net/url_fetcher.hpp"
#include "tests/net_test_context.hpp"
#include "tests/support/failure.hpp"
#include "tests/support/scripted_peer.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using tavik_test::failure_of;
using tavik_test::scripted_peer_t;
using conn_t = scripted_peer_t::conn_t;
using validators_t = upd::url_fetcher_t::validators_t;

const std::string etag = "\"5f3a-1c\"";
const std::string last_modified = "Sun, 03 Jan 2027 06:00:00 GMT";

// Answers every request with `answer`.
scripted_peer_t::script_t answering(const std::string& answer) {
    return [answer](conn_t& c) {
        if (!c.read_request().empty())
            c.send(answer);
    };
}

bool has_line(const std::string& request, const std::string& line) {
    return request.find("\r\n" + line + "\r\n") != std::string::npos;
}

class UrlFetcherListTest : public ::testing::Test {
protected:
    upd::url_t url_of(const scripted_peer_t& peer) const {
        return upd::url_t("http://127.0.0.1:" + std::to_string(peer.port()) + "/zone/version2.lst");
    }

    tavik_test::temp_dir_t dir;
    tavik_test::net_context_t context;
};

TEST_F(UrlFetcherListTest, list_requests_ask_a_shared_cache_to_revalidate_and_file_requests_do_not) {
    struct case_t {
        const char* name;
        std::function<void(upd::url_fetcher_t&, const upd::url_t&)> fetch;
        bool revalidated;
    };
    const upd::url_fetcher_t::listed_file_t listed{4, ""};
    const case_t cases[] = {
        {"into a buffer", [](upd::url_fetcher_t& f, const upd::url_t& u) { f.get_as_buffer(u); }, true},
        {"if modified, holding nothing", [](upd::url_fetcher_t& f, const upd::url_t& u) { f.get_if_modified(u, {}); },
         true},
        {"if modified, holding a copy",
         [](upd::url_fetcher_t& f, const upd::url_t& u) {
             f.get_if_modified(u, {etag, ""});
         },
         true},
        {"into a file", [this](upd::url_fetcher_t& f, const upd::url_t& u) { f.get_to_file(u, dir / "f", 4); }, false},
        {"a listed file", [&](upd::url_fetcher_t& f, const upd::url_t& u) { f.get_to_file(u, dir / "g", listed); },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scripted_peer_t peer(answering(scripted_peer_t::response(200, "OK", "list")));
        auto fetcher = context.make_fetcher();
        c.fetch(*fetcher, url_of(peer));
        // The header goes with the one request only.
        fetcher->get_to_file(url_of(peer), dir / "after", 4);
        peer.wait_finished(2);
        ASSERT_EQ(peer.requests().size(), 2u);
        EXPECT_EQ(has_line(peer.requests()[0], "Cache-Control: max-age=0"), c.revalidated) << peer.requests()[0];
        EXPECT_EQ(peer.requests()[1].find("Cache-Control"), std::string::npos) << peer.requests()[1];
    }
}

TEST_F(UrlFetcherListTest, the_held_copys_validators_go_with_the_request_and_the_answers_come_back) {
    struct case_t {
        const char* name;
        validators_t held;
    };
    const case_t cases[] = {
        {"none", {"", ""}},
        {"an ETag", {etag, ""}},
        {"a Last-Modified", {"", last_modified}},
        {"both", {etag, last_modified}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scripted_peer_t peer(answering(scripted_peer_t::response(
            200, "OK", "new list", "ETag: \"6000-2\"\r\nLast-Modified: Mon, 04 Jan 2027 06:00:00 GMT\r\n")));
        auto fetcher = context.make_fetcher();
        const auto answer = fetcher->get_if_modified(url_of(peer), c.held);
        EXPECT_FALSE(answer.not_modified);
        EXPECT_EQ(std::string(answer.body.begin(), answer.body.end()), "new list");
        EXPECT_EQ(answer.validators.etag, "\"6000-2\"");
        EXPECT_EQ(answer.validators.last_modified, "Mon, 04 Jan 2027 06:00:00 GMT");
        // The next request of the fetcher holds nothing.
        fetcher->get_as_buffer(url_of(peer));
        peer.wait_finished(2);
        ASSERT_EQ(peer.requests().size(), 2u);
        const std::string request = peer.requests()[0];
        EXPECT_EQ(has_line(request, "If-None-Match: " + etag), !c.held.etag.empty()) << request;
        EXPECT_EQ(has_line(request, "If-Modified-Since: " + last_modified), !c.held.last_modified.empty()) << request;
        EXPECT_EQ(request.find("If-None-Match") == std::string::npos, c.held.etag.empty()) << request;
        EXPECT_EQ(request.find("If-Modified-Since") == std::string::npos, c.held.last_modified.empty()) << request;
        EXPECT_EQ(peer.requests()[1].find("If-"), std::string::npos) << peer.requests()[1];
    }
}

TEST_F(UrlFetcherListTest, a_304_to_a_request_with_validators_leaves_the_held_copy_standing_whatever_length_it_names) {
    struct case_t {
        const char* name;
        std::string answer;
    };
    const case_t cases[] = {
        {"no length", scripted_peer_t::response(304, "Not Modified", "", "ETag: " + etag + "\r\n", false)},
        {"a length of 0", scripted_peer_t::response(304, "Not Modified", "", "ETag: " + etag + "\r\n")},
        // The length of the body a 200 would have had.
        {"the list's length, no body",
         scripted_peer_t::response(304, "Not Modified", "", "Content-Length: 4096\r\nETag: " + etag + "\r\n", false)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scripted_peer_t peer(answering(c.answer));
        auto fetcher = context.make_fetcher();
        const auto answer = fetcher->get_if_modified(url_of(peer), {etag, last_modified});
        EXPECT_TRUE(answer.not_modified);
        EXPECT_TRUE(answer.body.empty());
        EXPECT_EQ(peer.connections(), 1);
    }
}

TEST_F(UrlFetcherListTest, a_304_to_a_request_without_validators_fails_like_any_other_status) {
    struct case_t {
        const char* name;
        std::function<void(upd::url_fetcher_t&, const upd::url_t&)> fetch;
    };
    const case_t cases[] = {
        {"into a buffer", [](upd::url_fetcher_t& f, const upd::url_t& u) { f.get_as_buffer(u); }},
        {"if modified, holding nothing", [](upd::url_fetcher_t& f, const upd::url_t& u) { f.get_if_modified(u, {}); }},
        {"into a file", [this](upd::url_fetcher_t& f, const upd::url_t& u) { f.get_to_file(u, dir / "f", 4); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scripted_peer_t peer(answering(scripted_peer_t::response(304, "Not Modified", "", "", false)));
        auto fetcher = context.make_fetcher();
        const auto f = failure_of([&] { c.fetch(*fetcher, url_of(peer)); });
        EXPECT_EQ(f.code, kx::EC_UNEXPECTED_ERROR);
        EXPECT_EQ(f.text, "Server returned HTTP status 304");
        EXPECT_EQ(peer.connections(), 1);
    }
}

}  // namespace
