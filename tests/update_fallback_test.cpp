// The fall-back of failed zones against a real fall-back host (nginx), squid
// refusing the credentials and the scripted peer: zone.ini first, then
// update.zsl, what is staged and only after the signature check, the new
// server list in the zone store's next record, the failure texts and codes,
// the caps on what is held in memory, planted links and cancellation.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "framework/errors.hpp"
#include "schemas/update_config.pb.h"
#include "service/zone_store.hpp"
#include "tests/fixtures/server_tree.hpp"
#include "tests/support/capture_log.hpp"
#include "tests/support/failure.hpp"
#include "tests/support/nginx_peer.hpp"
#include "tests/support/scripted_peer.hpp"
#include "tests/support/squid_peer.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_pki.hpp"
#include "tests/update_test_context.hpp"
#include "update/fallback.hpp"

namespace {

namespace fs = boost::filesystem;
using namespace std::chrono_literals;
using tavik_test::failure_of;
using tavik_test::fixture_zone_t;
using tavik_test::scripted_peer_t;
using upd::zone_info_t;

// The prefix has no colon, so it matches both the "Fallback update from zone ... is planned" line
// and the "Fallback update: ..." failure lines; the counts in the tests include the planned line.
std::vector<std::string> debug_fallback_lines(tavik_test::capture_log_t& log) {
    return tavik_test::lines_starting_with(log, "Debug: Fallback update");
}

const fixture_zone_t served_zone{"BASE", 30, {{"a.avc", "alpha"}}, {}};

// Gives each test an installation in its own directory, a zone store over its configuration and
// the means to make updaters and fetchers. The order of the members matters: inst is built below
// dir, store is handed the address of config, and fetcher comes after the context that made it, so
// it is destroyed first.
class FallbackTest : public ::testing::Test {
protected:
    FallbackTest() : log(tavik_test::capture_log_t::install()), inst(dir / "inst") {
        tavik_test::test_pki_t::instance().trust_in_this_process();
        inst.fill_config(config);
        store.set_config(&config);
    }

    // The slash after the port is added here, so `path` starts without one; the tests end it with
    // a slash because the file name is appended to it.
    std::string url(const tavik_test::nginx_peer_t& nginx, const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(nginx.http_port()) + "/" + path;
    }
    static std::string url(const scripted_peer_t& peer, const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(peer.port()) + "/" + path;
    }

    // The installed zone: its own servers refuse (a closed port), its
    // fall-back URLs are `fallbacks` in this order.
    zone_info_t failing_zone(const std::string& kind, const std::vector<std::string>& fallbacks) {
        // Both installed files name the dead server, so neither can supply a working address by
        // accident. The loop works on a copy of the store's record, so what a test changes in the
        // result stays out of the store, and a later call for another zone leaves it as it is.
        inst.write_zone_ini(kind, dead_url(), fallbacks);
        inst.write_update_zsl(kind, {dead_url()});
        store.update_zones();
        for (auto z : store.zones())
            if (z.name == kind) {
                z.fallback_urls.clear();  // the store shuffles them; the tests want their order
                for (const auto& f : fallbacks)
                    z.fallback_urls.emplace_back(f);
                // As the run that failed the zone left it.
                fs::create_directories(z.download_dir);
                return z;
            }
        throw std::runtime_error("no zone " + kind);
    }

    // The port does accept connections, but the script closes each one without reading or
    // answering, so the exchange fails. The peer is started on first use and shared by all zones
    // of the test; it lives as long as the fixture, which keeps its port from being taken by
    // another server.
    std::string dead_url() {
        if (!dead_)
            dead_ = std::make_unique<scripted_peer_t>([](scripted_peer_t::conn_t& c) { c.close(); });
        return "http://127.0.0.1:" + std::to_string(dead_->port()) + "/dead/";
    }

    // Stands in for the map update_zone() returns, for tests that skip the failing run. The error
    // put in here is the one quoted in the "is planned" log line.
    upd::updater_t::failed_zones_t failed(const std::vector<std::string>& names) {
        upd::updater_t::failed_zones_t map;
        for (const auto& n : names)
            map[n] =
                std::make_exception_ptr(boost::system::system_error(kx::make_error_code(kx::EC_NO_UPDATE_SERVERS)));
        return map;
    }

    // Replaces the fixture's fetcher. A test whose delegate holds a pointer to the current fetcher
    // must call fallback_update() directly instead, or the delegate would point to a destroyed
    // object.
    upd::updater_t::zone_urls_t fallback(upd::updater_t& updater, const std::vector<zone_info_t>& zones,
                                         const std::vector<std::string>& failed_names,
                                         std::chrono::nanoseconds timeout = 5s) {
        fetcher = context.make_fetcher(timeout);
        return updater.fallback_update(zones, failed(failed_names), *fetcher);
    }

    std::shared_ptr<tavik_test::capture_log_t> log;
    tavik_test::temp_dir_t dir;
    tavik_test::installation_t inst;
    kx::UpdateConfig config;
    upd::zone_store_t store;
    tavik_test::update_context_t context;
    std::unique_ptr<upd::url_fetcher_t> fetcher;
    std::unique_ptr<scripted_peer_t> dead_;
};

// Goes through the whole cycle: the zone's own server fails, zone.ini from the fall-back host
// names a new one, and a second run downloads from it. The "unused/" address appears only in
// update.zsl, so it would show up in the result if that file had been used.
TEST_F(FallbackTest, a_fresh_zone_ini_gives_the_new_server_which_the_next_run_uses) {
    tavik_test::write_server_root(dir / "servers", served_zone);
    tavik_test::nginx_peer_t servers(dir / "servers");
    tavik_test::write_fallback_host(dir / "fb", "bases", url(servers, "bases/"), {url(servers, "unused/")});
    tavik_test::nginx_peer_t fb(dir / "fb");
    auto zone = failing_zone("BASE", {url(fb, "bases/")});

    // The run: the zone's servers refuse, so it fails alone.
    auto updater = context.make_updater();
    fetcher = context.make_fetcher(5s);
    tavik_test::plain_delegate_t delegate(fetcher.get(), kx::UHM_NEVER);
    // The failure is returned in the map and not thrown; the same map is then the input of the
    // fall-back, hence the ASSERT on it.
    const auto failed_zones = updater.update_zone(config, {zone}, delegate, false);
    ASSERT_EQ(1u, failed_zones.count("BASE"));

    const auto result = updater.fallback_update({zone}, failed_zones, *fetcher);
    ASSERT_EQ(1u, result.size());
    EXPECT_EQ((std::vector<std::string>{url(servers, "bases/")}), tavik_test::url_texts(result.at("BASE")));
    // Only zone.ini was fetched, and it is staged for installation.
    std::vector<std::string> requested;
    for (const auto& a : fb.access_log())
        requested.push_back(a.request);
    ASSERT_EQ(1u, requested.size());
    // The space after the name is the end of the path in the request line, so a longer file name
    // would not match.
    EXPECT_NE(std::string::npos, requested[0].find("/bases/zone.ini ")) << requested[0];
    // The record has to describe the staged copy exactly: its destination is the installed file,
    // its source the copy in the update directory, and the size and digest are those of the bytes
    // the host served. The record holds the raw digest, the log line the hexadecimal one.
    const auto& staged = updater.to_place().back();
    EXPECT_EQ(inst.zone_ini_path("BASE").string(), staged.destination);
    EXPECT_EQ((inst.update_dir() / "bases" / "zone.ini").string(), staged.source);
    const std::string text = tavik_test::read_file(staged.source);
    EXPECT_EQ(tavik_test::read_file(dir / "fb" / "bases" / "zone.ini"), text);
    EXPECT_EQ(text.size(), staged.size);
    EXPECT_EQ(tavik_test::raw_sha256(text), staged.sha256);
    EXPECT_EQ(1u, log->count("Notice: Downloaded zone.ini (" + std::to_string(text.size()) + " bytes)"));
    EXPECT_EQ(1u, log->count("Debug: zone.ini SHA256: " + tavik_test::hex_sha256(text)));
    EXPECT_EQ(1u, log->count("Debug: Fallback update from zone BASE is planned: No update servers available "
                             "[kx.Error:94]"));

    // The zone store keeps the list; the next run's record takes it and works.
    store.set_zone_urls("BASE", std::vector<upd::url_t>(result.at("BASE")));
    zone_info_t next;
    for (const auto& z : store.zones())
        if (z.name == "BASE")
            next = z;
    EXPECT_EQ((std::vector<std::string>{url(servers, "bases/")}), tavik_test::url_texts(next.urls));
    tavik_test::temp_dir_t scratch;
    // The second run gets an empty update directory, so a.avc found there can only come from that
    // run. `next` was taken from the store before this change, which is why its download directory
    // is set by hand.
    config.set_update_dir(scratch.str());
    next.download_dir = (scratch / "bases").string();
    auto second = context.make_updater();
    EXPECT_TRUE(second.update_zone(config, {next}, delegate, false).empty());
    EXPECT_EQ("alpha", tavik_test::read_file(scratch / "bases" / "a.avc"));
}

// The first host has neither file; the second has a zone.ini with a broken signature and a good
// update.zsl. The two addresses expected in the result are in update.zsl alone.
TEST_F(FallbackTest, zone_ini_failing_everywhere_then_update_zsl_from_the_second_url) {
    tavik_test::write_fallback_host(dir / "second", "fb", "", {"http://s1.example/z/", "http://s2.example/z/"});
    std::string ini = tavik_test::zone_ini_text("http://x.example/z/", {});
    // Flipping one bit keeps the length and leaves the rest of the text intact, so the file is
    // refused for its signature and not for its size or a failed download.
    ini[2] ^= 1;  // bad signature
    tavik_test::write_bytes(dir / "second" / "fb" / "zone.ini", ini);
    tavik_test::nginx_peer_t second(dir / "second");
    fs::create_directories(dir / "first");
    tavik_test::nginx_peer_t first(dir / "first");  // 404 for everything
    auto zone = failing_zone("KXS", {url(first, "fb/"), url(second, "fb/")});
    auto updater = context.make_updater();
    const auto result = fallback(updater, {zone}, {"KXS"});
    EXPECT_EQ((std::vector<std::string>{"http://s1.example/z/", "http://s2.example/z/"}),
              tavik_test::url_texts(result.at("KXS")));
    ASSERT_EQ(1u, updater.to_place().size());
    EXPECT_EQ(inst.zsl_path("KXS").string(), updater.to_place()[0].destination);
    EXPECT_EQ((inst.update_dir() / "kxs" / "update.zsl").string(), updater.to_place()[0].source);
    // The refused zone.ini must not be left in the update directory, where only checked files
    // belong.
    EXPECT_FALSE(fs::exists(inst.update_dir() / "kxs" / "zone.ini"));
    const auto lines = debug_fallback_lines(*log);
    // planned; zone.ini: 404, bad signature, the fetch's failure; update.zsl: 404.
    ASSERT_EQ(5u, lines.size()) << ::testing::PrintToString(lines);
    // Index 3 follows the planned line (0) and the failures of the two URLs (1 and 2). It carries
    // the general error for zone.ini as a whole, not the reason of the last URL.
    EXPECT_EQ("Debug: Fallback update: No update servers available [kx.Error:94]", lines[3]);
}

// A zone whose URLs all fail and a zone without any URL must end with the same code and text, and
// with nothing staged.
TEST_F(FallbackTest, both_files_failing_end_the_run_with_the_zone_ini_failure) {
    fs::create_directories(dir / "empty");
    tavik_test::nginx_peer_t empty(dir / "empty");
    struct case_t {
        const char* name;
        std::vector<std::string> fallbacks;
    };
    for (const case_t& c : {case_t{"every url fails", {url(empty, "a/"), url(empty, "b/")}}, case_t{"no url", {}}}) {
        SCOPED_TRACE(c.name);
        // Both cases share one nginx and its log keeps growing, so the second case compares with
        // the count taken here instead of with zero.
        const auto before = empty.access_log().size();
        auto zone = failing_zone("BASE", c.fallbacks);
        auto updater = context.make_updater();
        const auto failure = failure_of([&] { fallback(updater, {zone}, {"BASE"}); });
        EXPECT_EQ(kx::EC_NO_UPDATE_SERVERS, failure.code);
        EXPECT_EQ("Failed to use fallback for zone BASE: No update servers available [kx.Error:94]", failure.text);
        EXPECT_TRUE(updater.to_place().empty());
        if (c.fallbacks.empty()) {
            EXPECT_EQ(before, empty.access_log().size());
        }
    }
}

// The file is served and correctly signed but names no ZSL server, so it is of no use to the
// fall-back. It must then count as a failed URL and leave neither a record nor a file.
TEST_F(FallbackTest, a_zone_ini_without_a_zsl_url_on_the_last_url_stages_nothing) {
    tavik_test::write_fallback_host(dir / "fb", "fb", "", {}, {"http://other.example/z/"});
    tavik_test::nginx_peer_t fb(dir / "fb");
    auto zone = failing_zone("BASE", {url(fb, "fb/")});
    auto updater = context.make_updater();
    // Calling fetch_zone_ini() directly keeps update.zsl out of the test, and the failure comes
    // back in the result instead of being thrown. The fetcher is stored in the fixture so that it
    // outlives the call.
    const auto ini = updater.fetch_zone_ini(zone, *(fetcher = context.make_fetcher()));
    ASSERT_TRUE(ini.failure);
    EXPECT_EQ(kx::EC_NO_UPDATE_SERVERS, exception_ptr_error_code(ini.failure));
    EXPECT_EQ(1u, log->count("Debug: Fallback update: No ZSL URLs in zone.ini"));
    EXPECT_TRUE(updater.to_place().empty());
    EXPECT_FALSE(fs::exists(inst.update_dir() / "bases" / "zone.ini"));
}

TEST_F(FallbackTest, a_zone_without_a_place_for_the_file_fails_that_fetch) {
    // No record for the file, or one whose configured path is empty.
    for (const bool empty_paths : {false, true}) {
        SCOPED_TRACE(empty_paths);
        auto zone = failing_zone("BASE", {"http://127.0.0.1:1/"});
        // server_files maps a file's name to its configured path. Cleared, it has no entry for
        // either file; in the second round the entries exist with empty paths. Both must give the
        // same message, which names the missing place and not a connection failure at the URL.
        zone.server_files.clear();
        if (empty_paths)
            zone.server_files = {{"update.zsl", ""}, {"zone.ini", ""}};
        auto updater = context.make_updater();
        fetcher = context.make_fetcher();
        EXPECT_EQ("Unknown download place for zone.ini",
                  exception_ptr_message(updater.fetch_zone_ini(zone, *fetcher).failure));
        EXPECT_EQ("Unknown download place for update.zsl",
                  exception_ptr_message(updater.fetch_update_zsl(zone, *fetcher).failure));
        EXPECT_TRUE(updater.to_place().empty());
    }
}

// Refused credentials would fail at any URL behind the same proxy, so further URLs are not tried.
// The same URL is listed twice to make a second attempt visible as an extra log line.
TEST_F(FallbackTest, a_proxy_refusing_the_credentials_stops_each_file_at_its_first_url) {
    tavik_test::write_fallback_host(dir / "fb", "fb", "http://s.example/z/", {"http://s.example/z/"});
    tavik_test::nginx_peer_t fb(dir / "fb");
    // squid accepts only "right" while the context sends "wrong". The port passed here matters
    // only to squid's CONNECT rule; the fall-back URLs are plain http.
    tavik_test::squid_peer_t squid(tavik_test::squid_peer_t::auth_t::basic, "tavik", "right", fb.https_port());
    context.use_proxy("127.0.0.1", squid.port(), "tavik", "wrong");
    auto zone = failing_zone("BASE", {url(fb, "fb/"), url(fb, "fb/")});
    auto updater = context.make_updater();
    const auto failure = failure_of([&] { fallback(updater, {zone}, {"BASE"}); });
    // The proxy error must reach the caller as it is and not be turned into the general "no update
    // servers" code, which the other failures end with.
    EXPECT_EQ(kx::EC_PROXY_AUTH_ERROR, failure.code) << failure.text;
    EXPECT_EQ(0u, failure.text.rfind("Failed to use fallback for zone BASE: ", 0)) << failure.text;
    // One attempt per file: planned, zone.ini's failure, update.zsl's failure.
    EXPECT_EQ(3u, debug_fallback_lines(*log).size()) << ::testing::PrintToString(debug_fallback_lines(*log));
    // squid answered the requests itself, so none of them got through to nginx.
    EXPECT_TRUE(fb.access_log().empty());
}

// The failed names are given as KXS, BASE and the zones as BASE, KXS; the staged records must
// follow the zones. Each zone has its own server address, so a mix-up between them would show in
// the result.
TEST_F(FallbackTest, two_failed_zones_are_both_served_in_zone_list_order) {
    tavik_test::write_fallback_host(dir / "fb", "bases", "http://base.example/z/", {});
    tavik_test::write_fallback_host(dir / "fb", "kxs", "http://kxs.example/z/", {});
    tavik_test::nginx_peer_t fb(dir / "fb");
    const auto base = failing_zone("BASE", {url(fb, "bases/")});
    const auto kxs = failing_zone("KXS", {url(fb, "kxs/")});
    auto updater = context.make_updater();
    const auto result = fallback(updater, {base, kxs}, {"KXS", "BASE"});
    EXPECT_EQ((std::vector<std::string>{"http://base.example/z/"}), tavik_test::url_texts(result.at("BASE")));
    EXPECT_EQ((std::vector<std::string>{"http://kxs.example/z/"}), tavik_test::url_texts(result.at("KXS")));
    ASSERT_EQ(2u, updater.to_place().size());
    EXPECT_EQ(inst.zone_ini_path("BASE").string(), updater.to_place()[0].destination);
    EXPECT_EQ(inst.zone_ini_path("KXS").string(), updater.to_place()[1].destination);
}

// Here zone.ini is also an ordinary file of the zone, so the normal run stages it at the very path
// the fall-back writes to later.
TEST_F(FallbackTest, a_zone_ini_the_run_already_staged_keeps_one_record) {
    const fixture_zone_t zone_with_ini{"BASE", 30, {{"zone.ini", "an older signed copy"}}, {}};
    tavik_test::write_server_root(dir / "servers", zone_with_ini);
    tavik_test::nginx_peer_t servers(dir / "servers");
    tavik_test::write_fallback_host(dir / "fb", "bases", "http://new.example/z/", {});
    tavik_test::nginx_peer_t fb(dir / "fb");
    auto zone = failing_zone("BASE", {url(fb, "bases/")});
    // Unlike in the other tests the zone's own server works, because the normal run has to succeed
    // and leave its record behind.
    zone.urls = {upd::url_t(url(servers, "bases/"))};
    auto updater = context.make_updater();
    fetcher = context.make_fetcher(5s);
    tavik_test::plain_delegate_t delegate(fetcher.get(), kx::UHM_NEVER);
    EXPECT_TRUE(updater.update_zone(config, {zone}, delegate, false).empty());
    const std::string source = (inst.update_dir() / "bases" / "zone.ini").string();
    // Confirms that the normal run did stage the file; without this the single record found at the
    // end would prove nothing.
    ASSERT_EQ(1, std::count_if(updater.to_place().begin(), updater.to_place().end(),
                               [&](const upd::updater_t::placed_file_t& p) { return p.source == source; }));

    // The zone is declared failed although its run succeeded, which is enough to start the
    // fall-back. The call bypasses the fixture's helper because the delegate still points to the
    // current fetcher.
    updater.fallback_update({zone}, failed({"BASE"}), *fetcher);
    std::vector<upd::updater_t::placed_file_t> records;
    for (const auto& p : updater.to_place())
        if (p.source == source)
            records.push_back(p);
    // The fall-back has overwritten the staged copy, so the one remaining record must carry the
    // new digest. A record kept from the first run would describe bytes that are no longer on
    // disk.
    ASSERT_EQ(1u, records.size());
    const std::string fresh = tavik_test::read_file(dir / "fb" / "bases" / "zone.ini");
    EXPECT_EQ(tavik_test::raw_sha256(fresh), records[0].sha256);
    EXPECT_EQ(fresh, tavik_test::read_file(source));
}

TEST_F(FallbackTest, a_planted_link_at_the_staged_copy_is_replaced_and_its_target_survives) {
    tavik_test::write_fallback_host(dir / "fb", "fb", "http://new.example/z/", {});
    tavik_test::nginx_peer_t fb(dir / "fb");
    auto zone = failing_zone("BASE", {url(fb, "fb/")});
    fs::create_directories(zone.download_dir);
    const auto victim = tavik_test::write_bytes(dir / "victim", "precious");
    // The link sits exactly where the staged copy goes. Opening that path for writing would follow
    // it and overwrite the file outside the download directory.
    fs::create_symlink(victim, fs::path(zone.download_dir) / "zone.ini");
    auto updater = context.make_updater();
    EXPECT_EQ(1u, fallback(updater, {zone}, {"BASE"}).size());
    EXPECT_EQ("precious", tavik_test::read_file(victim));
    // symlink_status() looks at the link itself. status() would follow it to the victim, also a
    // regular file, and the check would pass with the link still in place.
    EXPECT_EQ(fs::regular_file, fs::symlink_status(fs::path(zone.download_dir) / "zone.ini").type());
}

TEST_F(FallbackTest, oversized_files_are_refused_before_their_signature_is_checked) {
    // Both bodies are one byte over their limit and carry no signature. They are declared before
    // the peer, whose thread reads them by reference, so they outlive it.
    const std::string big_zsl(upd::fallback_zsl_limit + 1, 'u');
    const std::string big_ini(upd::fallback_zone_ini_limit + 1, 'i');
    scripted_peer_t peer([&](scripted_peer_t::conn_t& c) {
        const std::string header = c.read_request();
        const bool ini = header.find("zone.ini") != std::string::npos;
        c.send(scripted_peer_t::response(200, "OK", ini ? big_ini : big_zsl));
        c.close();
    });
    auto zone = failing_zone("BASE", {url(peer, "fb/")});
    auto updater = context.make_updater();
    EXPECT_EQ(kx::EC_NO_UPDATE_SERVERS, failure_of([&] { fallback(updater, {zone}, {"BASE"}); }).code);
    const auto lines = debug_fallback_lines(*log);
    // One line for each file. Had the signature been checked first, these lines would give a
    // different reason, since neither body is signed.
    EXPECT_EQ(2, std::count_if(lines.begin(), lines.end(),
                               [](const std::string& l) { return l.find("Invalid data size") != std::string::npos; }))
        << ::testing::PrintToString(lines);
    EXPECT_FALSE(fs::exists(inst.update_dir() / "bases" / "zone.ini"));
    EXPECT_FALSE(fs::exists(inst.update_dir() / "bases" / "update.zsl"));
}

TEST_F(FallbackTest, a_cancel_during_a_fetch_is_no_failed_attempt) {
    // Tells the canceller that the client has part of an answer. A promise can be set only once,
    // so the script is good for a single connection, which is also all the test allows.
    std::promise<void> stalled;
    auto stalled_future = stalled.get_future();
    scripted_peer_t peer([&](scripted_peer_t::conn_t& c) {
        c.read_request();
        // Announces 100 bytes and sends 7, so the client is left waiting for the other 93.
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
        stalled.set_value();
        c.wait_close(30s);
    });
    auto zone = failing_zone("BASE", {url(peer, "fb/"), url(peer, "fb/")});
    // The cancel has to come from another thread because the test's own is blocked in the fetch;
    // the short sleep lets the client settle into waiting for the rest of the body.
    std::thread canceller([&] {
        stalled_future.wait();
        std::this_thread::sleep_for(50ms);
        context.cancel();
    });
    auto updater = context.make_updater();
    // With a limit of 60 s the stalled fetch is ended by the cancel and not by its own timeout.
    const auto failure = failure_of([&] { fallback(updater, {zone}, {"BASE"}, 60s); });
    canceller.join();
    EXPECT_TRUE(failure.interrupted) << failure.text;
    // A single connection shows that after the cancel neither the second URL nor update.zsl was
    // tried.
    EXPECT_EQ(1, peer.connections());
    EXPECT_EQ(1u, debug_fallback_lines(*log).size());  // the planned line only
}

TEST_F(FallbackTest, a_cancel_between_two_urls_stops_before_the_next_url_is_requested) {
    scripted_peer_t missing([](scripted_peer_t::conn_t& c) {
        c.read_request();
        c.send(scripted_peer_t::response(404, "Not Found", ""));
        c.close();
    });
    // This peer is there to be counted: any connection to it means the second URL was taken up.
    scripted_peer_t next([](scripted_peer_t::conn_t& c) { c.close(); });
    const std::string second = url(next, "fb/");
    auto zone = failing_zone("BASE", {url(missing, "fb/"), second});
    // The cancel arrives on the worker's thread once the first URL has failed,
    // while no exchange is running that could notice it.
    std::function<void(const std::string&)> cancel_after_first_failure = [&](const std::string& text) {
        if (text.rfind("Fallback update: ", 0) == 0)
            context.cancel();
        else
            log->on_line = cancel_after_first_failure;
    };
    log->on_line = cancel_after_first_failure;
    auto updater = context.make_updater();
    const auto failure = failure_of([&] { fallback(updater, {zone}, {"BASE"}); });
    log->on_line = nullptr;  // the hook refers to this test's locals
    // The run must end as interrupted and not with the 404 of the first URL, although that failure
    // had already been logged.
    EXPECT_TRUE(failure.interrupted) << failure.text;
    EXPECT_EQ(1, missing.connections());
    EXPECT_EQ(0, next.connections());
    // The second URL is never taken up, so its host is not resolved either.
    EXPECT_TRUE(tavik_test::lines_starting_with(*log, "Debug: Downloading " + second).empty());
    EXPECT_TRUE(updater.to_place().empty());
}

}  // namespace
