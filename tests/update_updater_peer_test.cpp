// The per-zone updater against real peers: nginx serving signed server trees
// (two server roots for server rotation, HTTPS with the test CA), squid with
// Basic authentication, and the scripted peer for 404, 503, wrong and
// truncated bodies, stalls and invalid lists. Zone records come from the zone builders
// over an installation written by the server-tree fixture; the test
// thread plays the worker.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "framework/errors.hpp"
#include "schemas/update_config.pb.h"
#include "tests/fixtures/bad_lists.hpp"
#include "tests/fixtures/server_tree.hpp"
#include "tests/support/capture_log.hpp"
#include "tests/support/failure.hpp"
#include "tests/support/nginx_peer.hpp"
#include "tests/support/poll.hpp"
#include "tests/support/scripted_peer.hpp"
#include "tests/support/squid_peer.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_pki.hpp"
#include "tests/update_test_context.hpp"
#include "update/lzma_unpack.hpp"
#include "update/zone_info.hpp"
#include "utils/text.hpp"

namespace {

namespace fs = boost::filesystem;
using namespace std::chrono_literals;
using tavik_test::failure_of;
using tavik_test::fixture_zone_t;
using tavik_test::scripted_peer_t;
using upd::zone_info_t;

// The content address of a body as the server stores it: a directory named by the first two hex
// digits of its SHA-256, then the whole digest. A packed file is addressed by the digest of its
// packed bytes, so callers pass lzma_pack(content) for those and the content itself for plain
// files.
std::string stock_path(const std::string& bytes) {
    const std::string hex = tavik_test::hex_sha256(bytes);
    return "/stock/" + hex.substr(0, 2) + "/" + hex;
}

// The request paths nginx has logged, once it has logged `n` of them.
std::vector<std::string> request_paths(const tavik_test::nginx_peer_t& nginx, std::size_t n = 0) {
    // The log is polled because a response can reach the client before its line is in the access
    // log. With the default n of 0 the first reading is accepted, whatever it holds, so a test
    // that counts requests has to pass the number it waits for.
    const auto log = tavik_test::poll_until([&] { return nginx.access_log(); },
                                            [n](const auto& lines) { return lines.size() >= n; });
    std::vector<std::string> paths;
    for (const auto& a : log) {
        std::istringstream is(a.request);
        std::string method, target;
        is >> method >> target;
        // The request line is cut down to method and target for request_path, which works on
        // request text. An entry reads like "/bases/version2.lst 404", in the order of the log.
        paths.push_back(scripted_peer_t::request_path(method + " " + target) + " " + std::to_string(a.status));
    }
    return paths;
}

// The scripted peer answering by request path; unknown paths get 404.
scripted_peer_t::script_t by_path(std::map<std::string, std::function<void(scripted_peer_t::conn_t&)>> answers) {
    // The map is captured by value, so the script keeps its own copies of the handlers after the
    // caller's temporaries are gone.
    return [answers](scripted_peer_t::conn_t& conn) {
        // An empty header means that no request came on this connection, so there is nothing to
        // answer.
        const std::string header = conn.read_request();
        if (header.empty())
            return;
        const auto it = answers.find(scripted_peer_t::request_path(header));
        if (it != answers.end())
            it->second(conn);
        else
            conn.send(scripted_peer_t::response(404, "Not Found", "missing"));
        // One connection carries one request. Tests that count connections rely on this to count
        // attempts.
        conn.close();
    };
}

// The body is copied into the handler, so a temporary string may be passed.
std::function<void(scripted_peer_t::conn_t&)> serve(const std::string& body) {
    return [body](scripted_peer_t::conn_t& conn) { conn.send(scripted_peer_t::response(200, "OK", body)); };
}

// The files marked true have a packed copy on the server and are fetched packed; b.avc has none
// and is fetched plain. The list version, 20, comes back in the log line that compares the local
// list with the server's.
const fixture_zone_t base_zone{
    "BASE",
    20,
    {{"a.avc", std::string(70000, 'a') + "tail", true}, {"b.avc", "beta bytes"}, {"c.avc", "gamma", true}},
    {"*.avc"}};

// Gives each test a fresh installation, a configuration for it and an update context, and runs the
// updater on the test thread. Member order matters: dir comes before inst, which is built inside
// it, and fetcher comes after context, so that it is destroyed before the loop, the progress
// reporter and the synchronizer it was made with.
class UpdaterPeerTest : public ::testing::Test {
protected:
    UpdaterPeerTest() : log(tavik_test::capture_log_t::install()), inst(dir / "inst") {
        tavik_test::test_pki_t::instance().trust_in_this_process();
        inst.fill_config(config);
        config.mutable_excluded_files();
    }

    // The installed BASE zone listing `servers` (the last is tried first).
    zone_info_t base(const std::vector<std::string>& servers) {
        // The server list has to be in the installation before the builder makes the zone record
        // from it. A later call rewrites that list, while records already returned are separate
        // values.
        inst.write_update_zsl("BASE", servers);
        return upd::make_base_zone(config);
    }

    // The path must end in a slash, because file names are appended to it directly: "bases/" and
    // "b.avc" give ".../bases/b.avc".
    std::string http_url(const tavik_test::nginx_peer_t& nginx, const std::string& path = "bases/") const {
        return "http://127.0.0.1:" + std::to_string(nginx.http_port()) + "/" + path;
    }
    static std::string peer_url(const scripted_peer_t& peer) {
        return "http://127.0.0.1:" + std::to_string(peer.port()) + "/bases/";
    }

    // Runs one update and returns the zones that failed, each with its exception; an error that
    // ends the whole run is thrown instead. The time-out, the proxy and the HTTPS mode are taken
    // up here, so a test must change the context's proxy or the config before the call.
    upd::updater_t::failed_zones_t run(upd::updater_t& updater, std::vector<zone_info_t> zones,
                                       std::chrono::nanoseconds timeout = 5s, bool in_place = false) {
        // Kept in the fixture because the delegate holds only a raw pointer to it. The next run
        // replaces it, so an updater must not be using the old one by then.
        fetcher = context.make_fetcher(timeout);
        tavik_test::plain_delegate_t delegate(fetcher.get(), config.use_https());
        return updater.update_zone(config, std::move(zones), delegate, in_place);
    }

    // What ConfigD would do with the staged files.
    static void install(const upd::updater_t& updater) {
        // An entry whose source is already its destination needs no copy. For the others an older
        // file may be in the way, hence the overwrite.
        for (const auto& placed : updater.to_place())
            if (placed.source != placed.destination)
                fs::copy_file(placed.source, placed.destination, fs::copy_options::overwrite_existing);
    }

    std::shared_ptr<tavik_test::capture_log_t> log;
    tavik_test::temp_dir_t dir;
    tavik_test::installation_t inst;
    kx::UpdateConfig config;
    tavik_test::update_context_t context;
    std::unique_ptr<upd::url_fetcher_t> fetcher;
};

TEST_F(UpdaterPeerTest, a_first_update_fetches_by_content_address_packed_first_and_a_second_run_fetches_nothing) {
    tavik_test::write_server_root(dir / "root", base_zone);
    tavik_test::nginx_peer_t nginx(dir / "root");
    auto updater = context.make_updater();
    // An empty result means that no zone failed.
    EXPECT_TRUE(run(updater, {base({http_url(nginx)})}).empty());

    const auto& files = base_zone.files;
    // The list comes first, packed, then the files in the zone's order. The addresses of a.avc and
    // c.avc are digests of their packed bytes, that of b.avc of its plain bytes; the exact
    // comparison also shows that no file was asked for twice.
    EXPECT_EQ((std::vector<std::string>{
                  "/bases/version2.lst.lzma 200", stock_path(tavik_test::lzma_pack(files[0].content)) + " 200",
                  stock_path(files[1].content) + " 200", stock_path(tavik_test::lzma_pack(files[2].content)) + " 200"}),
              request_paths(nginx, 4));
    // Three files and the list, with the list last, at index 3.
    ASSERT_EQ(4u, updater.to_place().size());
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& placed = updater.to_place()[i];
        // The destination is in the installation and the source in the staging directory. The
        // staged file is already unpacked, and the recorded digest is that of the unpacked
        // content, not the one in the request path.
        EXPECT_EQ((inst.local_dir("BASE") / files[i].name).string(), placed.destination);
        EXPECT_EQ((inst.update_dir() / "bases" / files[i].name).string(), placed.source);
        EXPECT_EQ(files[i].content, tavik_test::read_file(placed.source));
        EXPECT_EQ(tavik_test::raw_sha256(files[i].content), placed.sha256);
    }
    EXPECT_EQ((inst.update_dir() / "version2.lst.BASE").string(), updater.to_place()[3].source);
    // Only the final names are left, with no packed copy or temporary beside them.
    EXPECT_EQ((std::vector<std::string>{"a.avc", "b.avc", "c.avc"}),
              tavik_test::entries_of(inst.update_dir() / "bases"));
    // The size logged is that of the packed list, as it was transferred.
    EXPECT_EQ(1u, log->count("Debug: Downloaded version2.lst.lzma (" +
                             std::to_string(tavik_test::lzma_pack(base_zone.lst_text()).size()) + " bytes)"));

    // Installed: nothing changed on the server, nothing is fetched.
    install(updater);
    log->clear();
    auto second = context.make_updater();
    EXPECT_TRUE(run(second, {base({http_url(nginx)})}).empty());
    // The access log still holds the four requests of the first run, so one more makes five.
    EXPECT_EQ(5u, request_paths(nginx, 5).size());  // the list only
    EXPECT_TRUE(second.to_place().empty());
    EXPECT_EQ(4u, second.up_to_date().size());  // three files and the list
    // Both sides have version 20: on a tie the local list is used.
    EXPECT_EQ(1u, log->count("Debug: Using local LST as it is newer (20 >= 20)"));
}

TEST_F(UpdaterPeerTest, a_file_missing_from_the_content_store_is_fetched_by_name) {
    tavik_test::server_options_t options;
    // Without the content store the digest address gives 404, and the updater has to turn to the
    // file's name under the zone's URL.
    options.stock = false;
    const fixture_zone_t zone{"BASE", 3, {{"b.avc", "beta bytes"}}, {}};
    tavik_test::write_server_root(dir / "root", zone, options);
    tavik_test::nginx_peer_t nginx(dir / "root");
    auto updater = context.make_updater();
    EXPECT_TRUE(run(updater, {base({http_url(nginx)})}).empty());
    const std::string content_url = "http://127.0.0.1:" + std::to_string(nginx.http_port()) + stock_path("beta bytes");
    // Only the beginning and the end of the line are compared; the error text between them is left
    // open.
    const auto lines = tavik_test::lines_starting_with(*log, "Debug: Cannot fetch " + content_url + ": ");
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("; falling back to " + http_url(nginx) + "b.avc")) << lines[0];
    EXPECT_EQ("beta bytes", tavik_test::read_file(inst.update_dir() / "bases" / "b.avc"));
}

TEST_F(UpdaterPeerTest, a_server_that_cannot_give_the_list_is_dropped_and_the_next_serves_every_file) {
    tavik_test::write_server_root(dir / "good", base_zone);
    // nginx needs an existing root, even one with nothing in it.
    fs::create_directories(dir / "empty");
    tavik_test::nginx_peer_t good(dir / "good");
    tavik_test::nginx_peer_t empty(dir / "empty");
    auto updater = context.make_updater();
    // The empty server stands last in the list and so is tried first.
    EXPECT_TRUE(run(updater, {base({http_url(good), http_url(empty)})}).empty());
    // A 404 for the packed list leads to a request for the plain one on the same server. Only
    // after both are missing is the next server tried, and the dropped one is not asked for any
    // file.
    EXPECT_EQ((std::vector<std::string>{"/bases/version2.lst.lzma 404", "/bases/version2.lst 404"}),
              request_paths(empty, 2));
    EXPECT_EQ(4u, request_paths(good, 4).size());
    EXPECT_EQ(1u, tavik_test::lines_starting_with(*log, "Debug: Download LST: ").size());
    EXPECT_EQ(4u, updater.to_place().size());
}

TEST_F(UpdaterPeerTest, a_zone_whose_servers_all_fail_fails_alone) {
    tavik_test::write_server_root(dir / "root", base_zone);
    const fixture_zone_t kxs{"KXS", 4, {{"k.dat", "kappa"}}, {}};
    tavik_test::write_server_root(dir / "root", kxs);
    tavik_test::nginx_peer_t nginx(dir / "root");
    // With an empty map every request gets 404, both forms of the list included.
    scripted_peer_t refusing(by_path({}));
    inst.write_update_zsl("KXS", {http_url(nginx, "kxs/")});
    const auto kxs_zone = upd::make_kxs_zone(config);
    auto updater = context.make_updater();
    // The failing zone goes first, so the run has to carry on past it to reach KXS.
    const auto failed = run(updater, {base({peer_url(refusing)}), kxs_zone});
    ASSERT_EQ(1u, failed.count("BASE"));
    EXPECT_EQ(1u, failed.size());
    EXPECT_EQ(1u, log->count("Warning: Cannot obtain latest lst for zone BASE: No update servers available "
                             "[kx.Error:94]"));
    // Only the list of KXS was obtained; BASE leaves no entry.
    ASSERT_EQ(1u, updater.lsts().size());
    EXPECT_EQ("kappa", tavik_test::read_file(inst.update_dir() / "kxs" / "k.dat"));
}

// Servers that give an invalid list instead of the zone's: a captive portal,
// a packed list past the unpacked cap (on every path, so the plain list is
// no better) and a list whose signature fails (no packed copy).
class UpdaterBadListTest : public UpdaterPeerTest {
protected:
    // The two scripted peers answer from the start, while forged is set only in the body, since
    // its tree has to be written and spoilt before nginx serves it. The bomb unpacks to a single
    // byte more than the cap allows.
    UpdaterBadListTest()
        : portal(serve_any(tavik_test::captive_portal_page())),
          bomb(serve_any(tavik_test::lzma_bomb(lzma_max_unpacked_size + 1))) {
        tavik_test::server_options_t options;
        // The packed list is asked for first. If a packed copy were there, it would be valid and
        // the spoilt plain list would not be read at all.
        options.packed_lst = false;
        const fs::path zone = tavik_test::write_server_root(dir / "forged", base_zone, options);
        tavik_test::write_bytes(zone / "version2.lst",
                                tavik_test::with_broken_signature(tavik_test::read_file(zone / "version2.lst")));
        forged = std::make_unique<tavik_test::nginx_peer_t>(dir / "forged");
    }

    // Gives the same 200 answer on whatever path is asked, so the packed and the plain list are
    // equally bad. Static, so that the constructor's initialisers can call it before the object is
    // complete.
    static scripted_peer_t::script_t serve_any(const std::string& body) {
        return [body](scripted_peer_t::conn_t& conn) {
            if (!conn.read_request().empty())
                conn.send(scripted_peer_t::response(200, "OK", body));
        };
    }

    scripted_peer_t portal;
    scripted_peer_t bomb;
    std::unique_ptr<tavik_test::nginx_peer_t> forged;
};

TEST_F(UpdaterBadListTest, a_server_with_an_invalid_list_is_dropped_and_the_next_serves_every_file) {
    tavik_test::write_server_root(dir / "good", base_zone);
    tavik_test::nginx_peer_t good(dir / "good");
    const std::pair<const char*, std::string> bad[] = {
        {"captive portal", peer_url(portal)},
        {"packed list past its cap", peer_url(bomb)},
        {"broken signature", http_url(*forged)},
    };
    // All cases share one good server whose log keeps growing, so the expected total is 4, then 8,
    // then 12.
    std::size_t served = 0;
    for (const auto& [name, server] : bad) {
        SCOPED_TRACE(name);
        log->clear();
        // A new staging directory for each case: files staged by the case before would otherwise
        // be there to use, and the good server would see fewer than four more requests.
        tavik_test::temp_dir_t scratch;
        config.set_update_dir(scratch.str());
        auto updater = context.make_updater();
        // The bad server is last in the list, so it is tried before the good one.
        EXPECT_TRUE(run(updater, {base({http_url(good), server})}).empty());
        EXPECT_EQ(4u, updater.to_place().size());
        EXPECT_EQ(
            1u, tavik_test::lines_starting_with(*log, "Debug: Dropping server " + server + ": invalid list: ").size());
        served += 4;
        EXPECT_EQ(served, request_paths(good, served).size()) << "the list and three files";
    }
}

TEST_F(UpdaterBadListTest, a_zone_whose_servers_all_give_invalid_lists_fails_alone_with_the_last_list_error) {
    const fixture_zone_t kxs{"KXS", 4, {{"k.dat", "kappa"}}, {}};
    tavik_test::write_server_root(dir / "root", kxs);
    tavik_test::nginx_peer_t nginx(dir / "root");
    inst.write_update_zsl("KXS", {http_url(nginx, "kxs/")});
    const auto kxs_zone = upd::make_kxs_zone(config);
    auto updater = context.make_updater();
    // Tried from the back: the bomb, the portal, the forged list.
    const auto failed = run(updater, {base({http_url(*forged), peer_url(portal), peer_url(bomb)}), kxs_zone});
    ASSERT_EQ(1u, failed.count("BASE"));
    EXPECT_EQ(1u, failed.size());
    // The zone's error is kept as an exception pointer and has to be thrown again before its code
    // and text can be read.
    const auto f = failure_of([&] { std::rethrow_exception(failed.at("BASE")); });
    // The forged server is first in the list and so is tried last, which makes its signature error
    // the one reported for the zone, rather than that of the portal or the bomb.
    const std::string text = "Cannot parse LST file " + http_url(*forged) + ": Invalid LST-file signature";
    EXPECT_EQ(kx::EC_BAD_LST_FILE, f.code);
    EXPECT_EQ(text, f.text);
    EXPECT_EQ(1u, log->count("Warning: Cannot obtain latest lst for zone BASE: " + text));
    // One line for each of the three servers.
    EXPECT_EQ(3u, tavik_test::lines_starting_with(*log, "Debug: Dropping server ").size());
    ASSERT_EQ(1u, updater.lsts().size());
    EXPECT_EQ("kappa", tavik_test::read_file(inst.update_dir() / "kxs" / "k.dat"));
}

// Each case lets the list through and varies only the answer at the file's content address. There
// are three outcomes: the file arrives, the run throws, or the run returns with the zone marked as
// failed. In the last two the staging directory must be empty.
TEST_F(UpdaterPeerTest, scripted_misbehaviour_of_a_file_fails_the_run_or_the_zone_and_leaves_no_file) {
    const fixture_zone_t zone{"BASE", 3, {{"b.avc", "beta bytes"}}, {}};
    const std::string lst = zone.lst_text();
    const std::string stock = stock_path("beta bytes");
    // The two spaces after the colon belong to the expected message.
    const std::string mismatch = "SHA256 sum mismatch:  expected " + tavik_test::hex_sha256("beta bytes") + ", got ";
    struct case_t {
        const char* name;
        std::function<void(scripted_peer_t::conn_t&)> answer;
        std::chrono::nanoseconds timeout;
        kx::ErrorCode run_code;  // what ends the run; EC_OK: it returns
        bool zone_failed;
        std::string text;  // the end of the run's text, when it fails
    };
    const std::vector<case_t> cases = {
        {"wrong body", serve("beta bytez"), 5s, kx::EC_BAD_CHECKSUM, false,
         mismatch + tavik_test::hex_sha256("beta bytez")},
        // A body cut short of its Content-Length is caught by its digest.
        {"truncated body",
         [](scripted_peer_t::conn_t& c) {
             // Ten bytes are announced, the length of "beta bytes", but four are sent before the
             // connection closes. The digest in the expected text is therefore that of "beta".
             c.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\nbeta");
         },
         5s, kx::EC_BAD_CHECKSUM, false, mismatch + tavik_test::hex_sha256("beta")},
        // The content address fails, the name is missing (404) on the same server.
        {"503", [](scripted_peer_t::conn_t& c) { c.send(scripted_peer_t::response(503, "Busy", "busy")); }, 5s,
         kx::EC_NO_SUCH_ENTRY, false, ""},
        {"stall within the time-out",
         [](scripted_peer_t::conn_t& c) {
             // The header goes out at once and the whole body follows in pieces. The 150 ms pause
             // stays below this case's time-out of 1 s, so slowness alone must not fail the
             // download.
             c.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\n");
             c.send_in_pieces("beta bytes", 2, 150ms);
         },
         1s, kx::EC_OK, false, ""},
        // Every address of the server timed out: the zone has no server left.
        {"stall beyond the time-out",
         [](scripted_peer_t::conn_t& c) {
             // Two of the ten bytes arrive, then the connection is held open for up to 2 s, well
             // past the 300 ms time-out.
             c.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\nbe");
             c.wait_close(2s);
         },
         300ms, kx::EC_OK, true, ""},
        // The server's one address survives a reset: the retry brings the file.
        {"reset half-way once",
         [resets = std::make_shared<std::atomic<int>>(0)](scripted_peer_t::conn_t& c) {
             if ((*resets)++ == 0) {
                 c.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\nbe");
                 c.reset();
                 return;
             }
             c.send(scripted_peer_t::response(200, "OK", "beta bytes"));
         },
         5s, kx::EC_OK, false, ""},
        // Reset every time: after three attempts the address is used up, and
        // the file's name on the same server finds no address.
        {"reset on every attempt", [](scripted_peer_t::conn_t& c) { c.reset(); }, 5s, kx::EC_OK, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log->clear();
        tavik_test::temp_dir_t scratch;
        config.set_update_dir(scratch.str());
        // Only the plain list and the content address are known to this peer. The packed list gets
        // 404 and the updater goes on to the plain one; the file's own name gets 404 too, which
        // decides the outcome of the 503 case.
        scripted_peer_t peer(by_path({{"/bases/version2.lst", serve(lst)}, {stock, c.answer}}));
        auto updater = context.make_updater();
        upd::updater_t::failed_zones_t failed;
        // When the run throws, the assignment does not happen and failed stays empty. That is why
        // the cases with an error code expect zone_failed to be false.
        const auto failure = failure_of([&] { failed = run(updater, {base({peer_url(peer)})}, c.timeout); });
        EXPECT_EQ(c.run_code, failure.code) << failure.text;
        EXPECT_EQ(c.zone_failed, failed.count("BASE") == 1);
        // An empty text means that the message is not checked; the 503 case compares its code
        // only.
        if (!c.text.empty()) {
            EXPECT_EQ((scratch / "bases" / "b.avc").string() + ": " + c.text, failure.text);
        }
        // The directory itself has to exist even after a failure, because listing a missing one
        // would throw.
        if (failure.code != kx::EC_OK || c.zone_failed) {
            EXPECT_TRUE(tavik_test::entries_of(scratch / "bases").empty());
        } else {
            EXPECT_EQ("beta bytes", tavik_test::read_file(scratch / "bases" / "b.avc"));
        }
    }
}

TEST_F(UpdaterPeerTest, a_list_answered_with_503_or_a_stall_drops_the_server) {
    tavik_test::write_server_root(dir / "root", base_zone);
    tavik_test::nginx_peer_t nginx(dir / "root");
    const std::vector<std::pair<const char*, std::function<void(scripted_peer_t::conn_t&)>>> answers = {
        {"503", [](scripted_peer_t::conn_t& c) { c.send(scripted_peer_t::response(503, "Busy", "busy")); }},
        {"stall", [](scripted_peer_t::conn_t& c) { c.wait_close(2s); }},
    };
    for (const auto& a : answers) {
        SCOPED_TRACE(a.first);
        tavik_test::temp_dir_t scratch;
        config.set_update_dir(scratch.str());
        scripted_peer_t peer(by_path({{"/bases/version2.lst.lzma", a.second}}));
        auto updater = context.make_updater();
        EXPECT_TRUE(run(updater, {base({http_url(nginx), peer_url(peer)})}, 300ms).empty());
        EXPECT_EQ(4u, updater.to_place().size());
        // Tried three times, then dropped.
        EXPECT_EQ(3, peer.connections());
    }
}

TEST_F(UpdaterPeerTest, over_https_with_the_test_ca) {
    tavik_test::write_server_root(dir / "root", base_zone);
    tavik_test::nginx_peer_t nginx(dir / "root");
    // Set before the run, because run() hands the mode to the delegate that makes the downloader.
    // The test CA is already trusted through the fixture's constructor.
    config.set_use_https(kx::UHM_ALWAYS);
    auto updater = context.make_updater();
    const std::string url = "https://localhost:" + std::to_string(nginx.https_port()) + "/bases/";
    EXPECT_TRUE(run(updater, {base({url})}).empty());
    EXPECT_EQ(4u, updater.to_place().size());
    // The port on which nginx took a request tells its listeners apart, so a request sent over
    // plain HTTP would show here.
    for (const auto& a : nginx.access_log())
        EXPECT_EQ(std::to_string(nginx.https_port()), a.server_port);
}

TEST_F(UpdaterPeerTest, through_squid_with_basic_and_a_wrong_password_ending_the_run) {
    tavik_test::write_server_root(dir / "root", base_zone);
    tavik_test::nginx_peer_t nginx(dir / "root");
    tavik_test::squid_peer_t squid(tavik_test::squid_peer_t::auth_t::basic, "tavik", "s3cret", nginx.https_port());
    // The proxy settings reach a fetcher when run() makes it, so they are changed before each run.
    context.use_proxy("127.0.0.1", squid.port(), "tavik", "s3cret");
    auto updater = context.make_updater();
    EXPECT_TRUE(run(updater, {base({http_url(nginx)})}).empty());
    EXPECT_EQ(4u, updater.to_place().size());

    // Nothing was installed after the first run, and a new staging directory keeps its staged
    // files out of the second.
    tavik_test::temp_dir_t scratch;
    config.set_update_dir(scratch.str());
    context.use_proxy("127.0.0.1", squid.port(), "tavik", "wrong");
    auto refused = context.make_updater();
    // The same server is listed twice, so going on to the next entry would leave a second
    // "Download LST:" line. The log is not cleared between the runs; the first one succeeded and
    // adds no such line.
    const auto failure = failure_of([&] { run(refused, {base({http_url(nginx), http_url(nginx)})}); });
    EXPECT_EQ(kx::EC_PROXY_AUTH_ERROR, failure.code) << failure.text;
    // One refusal ends the list fetch: the other server is not tried.
    EXPECT_EQ(1u, tavik_test::lines_starting_with(*log, "Debug: Download LST: ").size());
}

TEST_F(UpdaterPeerTest, a_cancel_during_a_stalled_download_ends_within_one_read_leaving_no_partial_file) {
    const fixture_zone_t zone{"BASE", 3, {{"b.avc", "beta bytes"}}, {}};
    std::promise<void> stalled;
    auto stalled_future = stalled.get_future();
    scripted_peer_t peer(by_path({{"/bases/version2.lst", serve(zone.lst_text())},
                                  {stock_path("beta bytes"), [&](scripted_peer_t::conn_t& c) {
                                       // Four of ten bytes are sent and the connection stays open,
                                       // so the updater is left waiting in the middle of the body.
                                       c.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nbeta");
                                       // A promise can be set only once, so this handler counts on
                                       // a single request for the file.
                                       stalled.set_value();
                                       c.wait_close(30s);
                                   }}}));
    // The cancel needs a thread of its own, because the test thread is blocked inside run() as the
    // worker.
    std::thread canceller([&] {
        stalled_future.wait();
        // The partial body has been written by the time the peer stalls.
        tavik_test::poll_until([&] { return tavik_test::entries_of(inst.update_dir() / "bases").size(); },
                               [](std::size_t n) { return n > 0; });
        context.cancel();
    });
    auto updater = context.make_updater();
    const auto started = std::chrono::steady_clock::now();
    // With a time-out of 60 s the stall cannot end the run by itself within the limit checked
    // below. failure_of catches what run() throws, so the join is still reached; destroying a
    // thread that was not joined would end the process.
    const auto failure = failure_of([&] { run(updater, {base({peer_url(peer)})}, 60s); });
    const auto took = std::chrono::steady_clock::now() - started;
    canceller.join();
    EXPECT_TRUE(failure.interrupted) << failure.text;
    EXPECT_LT(took, 30s);  // far below the 60 s time-out
    EXPECT_TRUE(tavik_test::entries_of(inst.update_dir() / "bases").empty());
}

TEST_F(UpdaterPeerTest, a_large_file_cut_by_a_stop_is_resumed_by_the_next_run_for_its_rest_only) {
    std::string big(3 * 1024 * 1024 + 11, 'b');
    // Marks the start of each 4096-byte block with a letter from a to z in turn, so that a rest
    // joined at a wrong offset is likely to show. The cut at 2097152 begins block 512, and 512 %
    // 26 = 18 gives 's'.
    for (std::size_t i = 0; i < big.size(); i += 4096)
        big[i] = static_cast<char>('a' + i / 4096 % 26);
    const fixture_zone_t zone{"BASE", 3, {{"big.avc", big}}, {}};
    const std::size_t cut = 2 * 1024 * 1024;
    std::promise<void> stalled;
    auto stalled_future = stalled.get_future();
    std::atomic<int> file_requests{0};
    // Filled by the peer's script and not locked, so the test reads it only after wait_finished.
    std::vector<std::string> ranges;  // the Range header of each file request
    scripted_peer_t peer([&](scripted_peer_t::conn_t& c) {
        const std::string request = c.read_request();
        if (scripted_peer_t::request_path(request) == "/bases/version2.lst") {
            c.send(scripted_peer_t::response(200, "OK", zone.lst_text()));
            return;
        }
        if (scripted_peer_t::request_path(request) != stock_path(big)) {
            c.send(scripted_peer_t::response(404, "Not Found", "missing"));
            return;
        }
        ranges.push_back(scripted_peer_t::header_value(request, "Range"));
        if (file_requests++ == 0) {
            // The first request gets the body up to the cut and then silence. Later ones are
            // answered in full for the range they ask for.
            c.send(scripted_peer_t::ranged_response(request, big, "\"1\"", cut));
            stalled.set_value();
            c.wait_close(30s);
            return;
        }
        c.send(scripted_peer_t::ranged_response(request, big, "\"1\""));
    });
    const fs::path bases = inst.update_dir() / "bases";
    std::thread canceller([&] {
        stalled_future.wait();
        // Waits until the largest staged file holds exactly the 2097152 bytes sent. Cancelling
        // sooner could leave fewer on disk, and the offset the next run asks for would then not be
        // known.
        tavik_test::poll_until(
            [&] {
                std::uint64_t most = 0;
                for (const auto& name : tavik_test::entries_of(bases)) {
                    // A file may be renamed or removed between the listing and this call; the
                    // error code turns that into a skipped entry instead of an exception on this
                    // thread.
                    boost::system::error_code ec;
                    const auto size = fs::file_size(bases / name, ec);
                    if (!ec && size > most)
                        most = size;
                }
                return most;
            },
            [&](std::uint64_t most) { return most == cut; });
        context.cancel();
    });
    auto updater = context.make_updater();
    const auto failure = failure_of([&] { run(updater, {base({peer_url(peer)})}, 60s); });
    canceller.join();
    EXPECT_TRUE(failure.interrupted) << failure.text;
    // What a killed run would leave besides: the temporary of the listed name.
    tavik_test::write_bytes(bases / ".big.avc.0123456789abcdef", "");
    // The count of bytes sent is read only once the peer is done with its connections, so that
    // nothing of the first run is added to the second.
    peer.wait_finished(peer.connections());
    // The second run may add 3145739 - 2097152 = 1048587 bytes of the file, the list, and 2048
    // bytes for what else the answers hold. Sending the file again from its start would go far
    // past that.
    const auto sent_before = peer.bytes_sent();

    // The fixture's synchronizer was interrupted by the cancel, so the second run gets a context
    // of its own, as a new process would. The config is unchanged, and with it the staging
    // directory where the partial file waits.
    tavik_test::update_context_t next;
    auto next_fetcher = next.make_fetcher(5s);
    tavik_test::plain_delegate_t delegate(next_fetcher.get(), config.use_https());
    auto second = next.make_updater();
    EXPECT_TRUE(second.update_zone(config, {base({peer_url(peer)})}, delegate, false).empty());
    EXPECT_EQ(big, tavik_test::read_file(bases / "big.avc"));
    peer.wait_finished(peer.connections());
    // The first request carried no Range header; the second asks for everything from byte 2097152
    // on.
    EXPECT_EQ((std::vector<std::string>{"", "bytes=" + std::to_string(cut) + "-"}), ranges);
    // The list and the rest of the file, nothing of the first part again.
    EXPECT_LE(peer.bytes_sent() - sent_before, big.size() - cut + zone.lst_text().size() + 2048);
    // The partial file has become the finished one, and the planted temporary is gone.
    EXPECT_EQ((std::vector<std::string>{"big.avc"}), tavik_test::entries_of(bases));
}

TEST_F(UpdaterPeerTest, an_offline_source_tree_serves_the_same_zone_packed_first) {
    tavik_test::write_offline_tree(dir / "offline", inst.offline_dir("BASE"), base_zone);
    // Made without a fetcher, so the delegate gives out offline downloaders over this root joined
    // with the zone's offline directory. run() would make an online one.
    tavik_test::plain_delegate_t delegate(dir / "offline", &context.synchronizer);
    auto updater = context.make_updater();
    // The zone still needs a server list to be built, but no request goes to this URL.
    EXPECT_TRUE(updater.update_zone(config, {base({"http://127.0.0.1:1/unused/"})}, delegate, false).empty());
    ASSERT_EQ(4u, updater.to_place().size());
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(base_zone.files[i].content, tavik_test::read_file(updater.to_place()[i].source));
    // The packed copy is taken where there is one, and its packed size is logged. b.avc has none
    // and is logged under its own name with its 10 bytes.
    EXPECT_EQ(1u, log->count("Notice: Downloaded a.avc.lzma (" +
                             std::to_string(tavik_test::lzma_pack(base_zone.files[0].content).size()) + " bytes)"));
    EXPECT_EQ(1u, log->count("Notice: Downloaded b.avc (10 bytes)"));
}

}  // namespace
