// Server lists asked for again across runs: the online downloader with a list
// store against real nginx and a scripted peer (304s, changed lists, stored
// copies damaged on disk, a server that always answers 304), and whole runs
// of the real service, directly and through a caching squid.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "framework/errors.hpp"
#include "net/url_fetcher.hpp"
#include "tests/fixtures/bad_lists.hpp"
#include "tests/fixtures/server_tree.hpp"
#include "tests/net_test_context.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/failure.hpp"
#include "tests/support/nginx_peer.hpp"
#include "tests/support/poll.hpp"
#include "tests/support/scripted_peer.hpp"
#include "tests/support/squid_peer.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_pki.hpp"
#include "update/global_downloader.hpp"
#include "update/list_store.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = boost::filesystem;
using tavik_test::failure_of;
using tavik_test::scripted_peer_t;

// Both names under which a list can be served. The request logs expected below show the order the
// downloader follows: the packed name first, and the plain one after a 404.
const char* const list_names[] = {"version2.lst.lzma", "version2.lst"};

// Sets the time of the served lists of `dir`: nginx's validators and a
// cache's freshness follow it.
void date_lists(const fs::path& dir, std::time_t when) {
    // A tree may hold only one of the two names, and last_write_time throws on a missing path, so
    // absent names are passed over.
    for (const char* name : list_names)
        if (fs::exists(dir / name))
            fs::last_write_time(dir / name, when);
}

void flip_byte_near_the_end(const fs::path& path) {
    std::string bytes = tavik_test::read_file(path);
    // One bit changes and the length stays the same. The file must have at least 10 bytes, since
    // the unsigned subtraction would otherwise wrap round to an index far outside the string.
    bytes[bytes.size() - 10] ^= 1;
    // The temporary stream is closed at the end of this statement, so the damaged bytes are on
    // disk before the next download reads them.
    std::ofstream(path.string(), std::ios::binary | std::ios::trunc) << bytes;
}

// What nginx logged: "<file name> <status>", the request's If-None-Match, its
// Cache-Control.
struct seen_t {
    std::string request;
    bool validators = false;
    std::string cache_control;
};

// nginx writes each line as its request ends, which may be just after the
// client has what it asked for: the log is read until it has `at_least` lines.
std::vector<seen_t> seen_by(const tavik_test::nginx_peer_t& nginx, std::size_t at_least, std::size_t from = 0) {
    std::vector<seen_t> out;
    // `at_least` counts from the start of the log, not from `from`: a caller waiting for 3 lines
    // after the first 12 passes 15 and 12.
    const auto log = tavik_test::poll_until([&] { return nginx.access_log(); },
                                            [&](const auto& lines) { return lines.size() >= at_least; }, 30s);
    for (std::size_t i = from; i < log.size(); ++i) {
        const auto& a = log[i];
        // The protocol goes first because "HTTP/1.1" has a slash of its own. "GET
        // /bases/version2.lst.lzma HTTP/1.1" becomes "GET /bases/version2.lst.lzma", and what
        // follows its last slash is the file name.
        const auto path = a.request.substr(0, a.request.rfind(' '));
        // nginx logs "-" for a header the request did not have, so `validators` is true only if
        // If-None-Match and If-Modified-Since both came.
        out.push_back({path.substr(path.rfind('/') + 1) + " " + std::to_string(a.status),
                       a.if_none_match != "-" && a.if_modified_since != "-", a.cache_control});
    }
    return out;
}

std::vector<std::string> requests_of(const std::vector<seen_t>& seen) {
    std::vector<std::string> out;
    for (const auto& s : seen)
        out.push_back(s.request);
    return out;
}

// Each get_lst makes a new downloader, so what one call learns reaches the next through `lists`,
// the store on disk under `state`. The tests then compare the list returned, the requests nginx
// logged and the debug lines written.
class ListRevalidationTest : public ::testing::Test {
protected:
    // The captured log is one object for the whole process. Lines left by an earlier test would
    // upset the exact counts made through debug_lines.
    ListRevalidationTest() { tavik_test::log_capture_t::instance().clear(); }

    // Serves BASE with the time stamp `timestamp`, its lists dated `when`.
    fs::path publish(std::int64_t timestamp, std::time_t when, bool packed = true) {
        // The time stamp is also part of the file's content, so lists published with 7 and 8
        // differ in the digest of a.avc too.
        tavik_test::fixture_zone_t zone{"BASE", timestamp, {{"a.avc", "alpha " + std::to_string(timestamp), true}}, {}};
        tavik_test::server_options_t options;
        options.packed_lst = packed;
        const fs::path dir = tavik_test::write_server_root(root.path(), zone, options);
        // With the packed list gone, its name is answered with 404 and the downloader has to go on
        // to version2.lst. Removing a file that does not exist is no error.
        if (!packed)
            fs::remove(dir / "version2.lst.lzma");
        // This comes after all writing, since writing a file sets its time to now.
        date_lists(dir, when);
        return dir;
    }
    std::string server() const { return "http://127.0.0.1:" + std::to_string(nginx->http_port()) + "/bases/"; }

    // One zone's list through a fresh downloader over `url`, as each run makes.
    upd::lst_file_t get_lst(const std::string& url) {
        upd::global_downloader_t downloader(fetcher.get(), {upd::url_t(url)}, kx::UHM_NEVER, nullptr, &lists);
        return downloader.get_lst();
    }
    std::vector<std::string> debug_lines(const std::string& prefix) const {
        return tavik_test::log_capture_t::instance().starting_with("Debug: " + prefix);
    }
    std::vector<seen_t> wait_seen(std::size_t n) const { return seen_by(*nginx, n); }

    tavik_test::temp_dir_t root;
    tavik_test::temp_dir_t state;
    tavik_test::net_context_t context;
    std::unique_ptr<upd::url_fetcher_t> fetcher = context.make_fetcher(5s);
    upd::list_store_t lists{state.str()};
    // Declared after `root`, whose path it serves, so it is also destroyed before that directory
    // goes. `lists` stands after `state` and `fetcher` after `context` for the same reason.
    std::unique_ptr<tavik_test::nginx_peer_t> nginx = std::make_unique<tavik_test::nginx_peer_t>(root.path());
    const std::time_t day_ago = std::time(nullptr) - 24 * 60 * 60;
};

TEST_F(ListRevalidationTest, an_unchanged_list_is_asked_for_by_its_validators_and_the_stored_copy_used_on_304) {
    struct case_t {
        const char* name;
        bool packed;
        std::vector<std::string> first, second;
    };
    const case_t cases[] = {
        {"packed", true, {"version2.lst.lzma 200"}, {"version2.lst.lzma 304"}},
        {"plain only",
         false,
         {"version2.lst.lzma 404", "version2.lst 200"},
         {"version2.lst.lzma 404", "version2.lst 304"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new peer for each case starts with an empty access log, so the requests counted below
        // belong to this case alone. It is up before the assignment destroys the old one.
        nginx = std::make_unique<tavik_test::nginx_peer_t>(root.path());
        fs::remove_all(root.path() / "bases");
        publish(7, day_ago, c.packed);
        const auto first = get_lst(server());
        const auto second = get_lst(server());
        EXPECT_EQ(second.timestamp, 7);
        EXPECT_EQ(second.get_sha256("a.avc"), first.get_sha256("a.avc"));
        ASSERT_EQ(second.entries.size(), 1u);

        // Two requests for the packed case, four for the plain one, where each of the two calls
        // first gets a 404 for the packed name.
        auto seen = wait_seen(c.first.size() + c.second.size());
        std::vector<std::string> expected = c.first;
        expected.insert(expected.end(), c.second.begin(), c.second.end());
        EXPECT_EQ(requests_of(seen), expected);
        // The 304 went to a request that carried both validators; every list
        // request asked a cache to revalidate.
        EXPECT_TRUE(seen.back().validators);
        // The last request of the first call, index 0 when packed and 1 when plain. It is the one
        // answered with 200, and nothing was stored yet for it to send.
        EXPECT_FALSE(seen[c.first.size() - 1].validators);
        for (const auto& s : seen)
            EXPECT_EQ(s.cache_control, "max-age=0") << s.request;
        // The text after the name keeps the plain prefix from also matching lines about
        // version2.lst.lzma.
        EXPECT_EQ(debug_lines(std::string(c.packed ? "version2.lst.lzma" : "version2.lst") +
                              " not modified; using the stored copy (")
                      .size(),
                  1u);
        tavik_test::log_capture_t::instance().clear();
    }
}

TEST_F(ListRevalidationTest, a_changed_list_comes_whole_is_used_and_becomes_the_stored_copy) {
    publish(7, day_ago);
    EXPECT_EQ(get_lst(server()).timestamp, 7);
    // The later time changes both validators: nginx builds its ETag from modification time and
    // size, and the two lists may well be equally long.
    publish(8, day_ago + 600);
    EXPECT_EQ(get_lst(server()).timestamp, 8);
    // The third call shows which copy the store holds. Had list 7 stayed there, its old validators
    // would have brought another 200 instead of the 304 expected below.
    EXPECT_EQ(get_lst(server()).timestamp, 8);
    const auto seen = wait_seen(3);
    EXPECT_EQ(requests_of(seen),
              (std::vector<std::string>{"version2.lst.lzma 200", "version2.lst.lzma 200", "version2.lst.lzma 304"}));
    EXPECT_TRUE(seen[1].validators);
}

TEST_F(ListRevalidationTest, a_stored_copy_damaged_on_disk_is_dropped_and_the_list_fetched_once_without_validators) {
    for (bool packed : {true, false}) {
        SCOPED_TRACE(packed ? "packed" : "plain only");
        nginx = std::make_unique<tavik_test::nginx_peer_t>(root.path());
        fs::remove_all(root.path() / "bases");
        // Without this, a copy left by the previous case could still be in the store. The store
        // object lives on and has to create its directory again when it next keeps a list.
        fs::remove_all(lists.dir());
        publish(7, day_ago, packed);
        get_lst(server());
        const upd::url_t url(server() + (packed ? "version2.lst.lzma" : "version2.lst"));
        const fs::path entry = lists.dir() / upd::list_store_t::entry_name(url);
        const std::string kept = tavik_test::read_file(entry);
        // The damage does not stop the validators from being sent, as the 304 expected first
        // shows. It comes to light only when the stored list is verified after that answer.
        flip_byte_near_the_end(entry);

        EXPECT_EQ(get_lst(server()).timestamp, 7);

        // The second attempt starts again from the packed name, so the plain case has a 404 before
        // both the 304 and the 200.
        const std::vector<std::string> again =
            packed ? std::vector<std::string>{"version2.lst.lzma 304", "version2.lst.lzma 200"}
                   : std::vector<std::string>{"version2.lst.lzma 404", "version2.lst 304", "version2.lst.lzma 404",
                                              "version2.lst 200"};
        auto seen = wait_seen(again.size() + (packed ? 1 : 2));
        // Drops the requests of the first, undamaged download: one when packed, two when plain.
        seen.erase(seen.begin(), seen.begin() + (packed ? 1 : 2));
        EXPECT_EQ(requests_of(seen), again);
        // Had the repeated request carried the validators again, nginx would have answered 304
        // again and no whole list would have come.
        EXPECT_FALSE(seen.back().validators);
        EXPECT_EQ(debug_lines("Dropping the stored copy of " + url.to_string() + ": ").size(), 1u);
        // The list that verified is kept again as it came.
        EXPECT_EQ(tavik_test::read_file(entry), kept);
        tavik_test::log_capture_t::instance().clear();
    }
}

TEST_F(ListRevalidationTest, a_server_that_answers_every_request_with_304_is_asked_at_most_twice_per_list) {
    const fs::path served = publish(7, day_ago);
    const std::string packed_list = tavik_test::read_file(served / "version2.lst.lzma");
    struct case_t {
        const char* name;
        std::string stored;  // empty: none
        // The single request in the first case also shows that a 304, unlike a 404, does not send
        // the downloader on to the plain name.
        int requests;
        kx::ErrorCode code;
    };
    std::string damaged = packed_list;
    damaged[damaged.size() - 10] ^= 1;
    const case_t cases[] = {
        {"nothing stored: a 304 to a plain request is a failure", "", 1, kx::EC_NO_UPDATE_SERVERS},
        {"a stored copy that verifies is used", packed_list, 1, kx::EC_OK},
        {"a stored copy that fails: one request without validators", damaged, 2, kx::EC_NO_UPDATE_SERVERS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The handler answers one request and returns, which lets the number of connections stand
        // for the number of requests. An empty read means that no request came, and gets no
        // answer.
        scripted_peer_t peer([](scripted_peer_t::conn_t& conn) {
            if (!conn.read_request().empty())
                conn.send(scripted_peer_t::response(304, "Not Modified", "", "ETag: \"e\"\r\n", false));
        });
        const std::string url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/bases/";
        // The copy is filed under this peer's own URL, port included, with the ETag the peer
        // sends. The Last-Modified value is left empty.
        if (!c.stored.empty())
            lists.keep(upd::url_t(url + "version2.lst.lzma"), {c.stored.begin(), c.stored.end()}, {"\"e\"", ""});
        const auto f = failure_of([&] { get_lst(url); });
        EXPECT_EQ(f.code, c.code) << f.text;
        EXPECT_EQ(peer.connections(), c.requests);
    }
}

TEST_F(ListRevalidationTest, a_list_without_validators_or_one_that_does_not_verify_is_never_stored) {
    const fs::path served = publish(7, day_ago);
    const std::string good = tavik_test::read_file(served / "version2.lst");
    scripted_peer_t bare([&](scripted_peer_t::conn_t& conn) {
        const std::string request = conn.read_request();
        // The space after the name keeps "version2.lst.lzma" from matching. The packed name thus
        // gets a 404 and the plain list is the one used.
        if (request.find("version2.lst ") != std::string::npos)
            conn.send(scripted_peer_t::response(200, "OK", good));
        else if (!request.empty())
            conn.send(scripted_peer_t::response(404, "Not Found", ""));
    });
    EXPECT_EQ(get_lst("http://127.0.0.1:" + std::to_string(bare.port()) + "/bases/").timestamp, 7);

    // Only the plain list is left, so the one with the broken signature is what gets fetched.
    // nginx sends validators with it, which leaves the failed verification as the reason not to
    // store it.
    fs::remove(served / "version2.lst.lzma");
    tavik_test::write_bytes(served / "version2.lst", tavik_test::with_broken_signature(good));
    EXPECT_EQ(failure_of([&] { get_lst(server()); }).code, kx::EC_BAD_LST_FILE);

    // The directory need not exist if nothing was ever kept, and is_empty throws on a missing
    // path, so existence is tested first.
    EXPECT_TRUE(!fs::exists(lists.dir()) || fs::is_empty(lists.dir()));
}

// The real service under the runner, against nginx serving the demo tree of
// three zones with three files each.
class ListRevalidationRunTest : public ::testing::Test {
protected:
    void make_tree(std::uint16_t port) {
        auto result = tavik_test::run_child(tavik_test::built_program("tools/tavik_demo_tree"),
                                            {"init", tmp_.str(), std::to_string(port), "--files", "3"});
        // A failed ASSERT leaves only this helper, not the test that called it, and the lists then
        // keep the times they were written with.
        ASSERT_EQ(result.exit_status, 0) << result.err;
        date_served_lists(day_ago);
    }
    void change_tree() {
        auto result = tavik_test::run_child(tavik_test::built_program("tools/tavik_demo_tree"),
                                            {"change", tmp_.str(), "--changed", "1"});
        ASSERT_EQ(result.exit_status, 0) << result.err;
        // Still old enough that a cache's heuristic holds it fresh for hours.
        date_served_lists(day_ago + 600);
    }
    void date_served_lists(std::time_t when) {
        for (const char* dir : {"bases", "kxs", "antispam"})
            date_lists(tmp_ / "server" / dir, when);
    }
    void use_proxy(std::uint16_t port) {
        // Appended, so the settings already in the file stay. make_tree has to come first.
        std::ofstream((tmp_ / "install-1.conf").string(), std::ios::app)
            << "proxy { type: PROXY_TYPE_HTTP host: \"127.0.0.1\" port: " << port << " }\n";
    }

    struct run_t {
        tavik_test::child_result_t result;
        // Both stay 0 if the run printed no usage line, which is why the first test also expects
        // `received` to be above 0.
        std::uint64_t sent = 0, received = 0;  // "Network usage" of the run
    };
    run_t run_update() {
        tavik_test::child_options_t options;
        // Longer than the 60 seconds passed to the tool below, so the tool's own limit runs out
        // first and it can still report.
        options.timeout = std::chrono::seconds(90);
        options.env["SSL_CERT_FILE"] = tavik_test::test_pki_t::instance().ca_file().string();
        options.env["SSL_CERT_DIR"] = std::nullopt;
        run_t run;
        run.result = tavik_test::run_child(tavik_test::built_program("tools/tavik_configd"),
                                           {"--program", tavik_test::built_program("service/tavik-update"), "--timeout",
                                            "60", "--log-level", "debug", (tmp_ / "install-1.conf").string()},
                                           options);
        std::smatch m;
        static const std::regex usage("Network usage: sent ([0-9]+), received ([0-9]+) bytes");
        if (std::regex_search(run.result.err, m, usage)) {
            run.sent = std::stoull(m[1]);
            run.received = std::stoull(m[2]);
        }
        return run;
    }
    static bool has(const tavik_test::child_result_t& result, const std::string& text) {
        return result.out.find(text) != std::string::npos;
    }

    tavik_test::temp_dir_t tmp_;
    const std::time_t day_ago = std::time(nullptr) - 24 * 60 * 60;
};

TEST_F(ListRevalidationRunTest, a_second_run_with_nothing_changed_gets_304_for_every_list_and_is_up_to_date) {
    tavik_test::nginx_peer_t nginx(tmp_ / "server");
    make_tree(nginx.http_port());
    const run_t first = run_update();
    ASSERT_EQ(first.result.exit_status, 0) << first.result.out << first.result.err;
    // Three lists and nine files.
    const std::size_t before = seen_by(nginx, 12).size();

    const run_t second = run_update();

    ASSERT_EQ(second.result.exit_status, 0) << second.result.out << second.result.err;
    EXPECT_TRUE(has(second.result, "Result: success\n")) << second.result.out;
    EXPECT_TRUE(has(second.result, "Up to date: 12\n")) << second.result.out;
    EXPECT_TRUE(has(second.result, "Placed: 0")) << second.result.out;
    // Waits for 15 lines if the first run left 12, and looks at those from index 12 on. A request
    // for one of the files would show up here as a different name.
    const auto seen = seen_by(nginx, before + 3, before);
    EXPECT_EQ(requests_of(seen), std::vector<std::string>(3, "version2.lst.lzma 304"));
    for (const auto& s : seen)
        EXPECT_TRUE(s.validators) << s.request;
    EXPECT_GT(second.received, 0u);
    EXPECT_LT(second.received, first.received);
    std::cout << "network usage: first run sent " << first.sent << ", received " << first.received
              << " bytes; nothing-changed run sent " << second.sent << ", received " << second.received << " bytes\n";
}

TEST_F(ListRevalidationRunTest, through_a_caching_proxy_the_run_after_a_change_on_the_origin_sees_the_change) {
    tavik_test::nginx_peer_t nginx(tmp_ / "server");
    tavik_test::squid_peer_t squid(tavik_test::squid_peer_t::auth_t::none, "", "", nginx.https_port(),
                                   tavik_test::squid_peer_t::cache_t::on);
    // The tree needs nginx's port, so the server is started before there is anything for it to
    // serve.
    make_tree(nginx.http_port());
    use_proxy(squid.port());
    const run_t first = run_update();
    ASSERT_EQ(first.result.exit_status, 0) << first.result.out << first.result.err;
    ASSERT_TRUE(has(first.result, "Downloaded: 9 files")) << first.result.out;

    change_tree();
    // The proxy may still count its copies of the old lists as fresh. The "max-age=0" sent with
    // list requests makes it ask the origin again, and so the change is seen.
    const run_t second = run_update();

    ASSERT_EQ(second.result.exit_status, 0) << second.result.out << second.result.err;
    // One changed file in each of the three zones; the other six are not downloaded again.
    EXPECT_TRUE(has(second.result, "Downloaded: 3 files")) << second.result.out;
    auto verify =
        tavik_test::run_child(tavik_test::built_program("tools/tavik_demo_tree"), {"verify", tmp_.str(), "install-1"});
    EXPECT_EQ(verify.exit_status, 0) << verify.out << verify.err;
}

}  // namespace
