// A zone's files on several download lanes at once, against nginx and a
// scripted peer that serves every connection at the same time: what arrives
// and is staged (in list order, as one file after another stages it), how
// many requests are under way at once, a STOP while transfers are held, a
// failing file among many and a server that asks for a pause. The test
// thread plays the worker.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/replace.hpp>
#include <boost/filesystem/operations.hpp>

#include "framework/errors.hpp"
#include "schemas/update_config.pb.h"
#include "tests/fixtures/server_tree.hpp"
#include "tests/lane_peer.hpp"
#include "tests/support/capture_log.hpp"
#include "tests/support/failure.hpp"
#include "tests/support/nginx_peer.hpp"
#include "tests/support/poll.hpp"
#include "tests/support/scripted_peer.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/update_test_context.hpp"
#include "update/cooldown_store.hpp"
#include "update/download_lanes.hpp"
#include "update/zone_info.hpp"

namespace {

namespace fs = boost::filesystem;
using namespace std::chrono_literals;
using tavik_test::failure_of;
using tavik_test::fixture_zone_t;
using tavik_test::scripted_peer_t;
using upd::download_lanes_t;
using upd::zone_info_t;

using tavik_test::lane_peer_t;

std::string stock_path(const std::string& bytes) {
    return lane_peer_t::stock_path(bytes);
}

// `count` files f00.avc, f01.avc, ... of different sizes; every third also packed.
fixture_zone_t many_files(std::size_t count, bool packed) {
    fixture_zone_t zone{"BASE", 9, {}, {"*.avc"}};
    for (std::size_t i = 0; i < count; ++i) {
        const std::string name = (i < 10 ? "f0" : "f") + std::to_string(i) + ".avc";
        zone.files.push_back(
            {name, std::string(3000 + 211 * i, static_cast<char>('a' + i % 26)) + name, packed && i % 3 == 0});
    }
    return zone;
}

class ParallelDownloadTest : public ::testing::Test {
protected:
    ParallelDownloadTest() : log(tavik_test::capture_log_t::install()), inst(dir / "inst") {
        inst.fill_config(config);
        config.mutable_excluded_files();
    }
    ~ParallelDownloadTest() override { download_lanes_t::set_parallel_downloads(download_lanes_t::parallel_downloads); }

    // The BASE zone listing `servers`, downloading into a fresh directory.
    zone_info_t base(const std::vector<std::string>& servers) {
        scratch = std::make_unique<tavik_test::temp_dir_t>();
        config.set_update_dir(scratch->str());
        inst.write_update_zsl("BASE", servers);
        return upd::make_base_zone(config);
    }
    fs::path download_dir() const { return scratch->path() / "bases"; }

    // A run with `lanes` download lanes; 1 is one file after another.
    upd::updater_t::failed_zones_t run(upd::updater_t& updater, std::vector<zone_info_t> zones, std::size_t lanes,
                                       std::chrono::nanoseconds timeout = 5s, upd::cooldown_store_t* pauses = nullptr) {
        download_lanes_t::set_parallel_downloads(lanes);
        fetcher = context.make_fetcher(timeout);
        tavik_test::plain_delegate_t delegate(fetcher.get(), config.use_https(), pauses);
        delegate.lane_fetchers = [this, timeout](boost::asio::io_context& loop) {
            return context.make_fetcher_on(loop, timeout);
        };
        return updater.update_zone(config, std::move(zones), delegate, false);
    }

    // The file names of the staged files, in order.
    static std::vector<std::string> staged_names(const upd::updater_t& updater) {
        std::vector<std::string> names;
        for (const auto& placed : updater.to_place())
            names.push_back(fs::path(placed.destination).filename().string());
        return names;
    }
    static std::vector<std::string> names_of(const fixture_zone_t& zone, std::size_t count) {
        std::vector<std::string> names;
        for (std::size_t i = 0; i < count; ++i)
            names.push_back(zone.files[i].name);
        return names;
    }
    // Names in the download directory under a replacement's or partial's name.
    std::vector<std::string> temporaries() const {
        std::vector<std::string> found;
        for (const auto& name : tavik_test::entries_of(download_dir()))
            if (name[0] == '.')
                found.push_back(name);
        return found;
    }

    std::shared_ptr<tavik_test::capture_log_t> log;
    tavik_test::temp_dir_t dir;
    tavik_test::installation_t inst;
    kx::UpdateConfig config;
    tavik_test::update_context_t context;
    std::unique_ptr<upd::url_fetcher_t> fetcher;
    std::unique_ptr<tavik_test::temp_dir_t> scratch;
};

TEST_F(ParallelDownloadTest, many_files_on_six_lanes_arrive_whole_and_are_staged_in_list_order) {
    const fixture_zone_t zone = many_files(40, true);
    tavik_test::write_server_root(dir / "root", zone);
    tavik_test::nginx_peer_t nginx(dir / "root");
    const std::string url = "http://127.0.0.1:" + std::to_string(nginx.http_port()) + "/bases/";
    std::vector<std::string> expected = names_of(zone, zone.files.size());
    expected.push_back("version2.lst");
    std::uint32_t bytes = 0;
    for (const auto& file : zone.files)
        bytes +=
            static_cast<std::uint32_t>(file.packed ? tavik_test::lzma_pack(file.content).size() : file.content.size());
    for (const std::size_t lanes : {1u, 6u}) {
        SCOPED_TRACE(lanes);
        const std::size_t earlier = context.reports.reports().size();
        auto updater = context.make_updater();
        EXPECT_TRUE(run(updater, {base({url})}, lanes).empty());
        EXPECT_EQ(expected, staged_names(updater));
        for (std::size_t i = 0; i < zone.files.size(); ++i)
            EXPECT_EQ(zone.files[i].content, tavik_test::read_file(updater.to_place()[i].source));
        EXPECT_TRUE(temporaries().empty());
        // Every file counted once; the counts never go back.
        auto reports = context.reports.reports();
        reports.erase(reports.begin(), reports.begin() + static_cast<std::ptrdiff_t>(earlier));
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(40u, reports.back().files_processed());
        EXPECT_EQ(bytes, reports.back().bytes_processed());
        for (std::size_t i = 1; i < reports.size(); ++i) {
            EXPECT_LE(reports[i - 1].files_processed(), reports[i].files_processed());
            EXPECT_LE(reports[i - 1].bytes_processed(), reports[i].bytes_processed());
        }
        // Each file's lines in their order, whatever came between them.
        EXPECT_EQ(40u, tavik_test::lines_starting_with(*log, "Notice: Downloaded f").size());
        const auto lines = log->lines();
        for (const auto& file : zone.files) {
            const auto at = [&](const std::string& line) {
                return std::find(lines.begin(), lines.end(), line) - lines.begin();
            };
            const std::string name = file.name + (file.packed ? ".lzma" : "");
            const std::string size =
                std::to_string(file.packed ? tavik_test::lzma_pack(file.content).size() : file.content.size());
            const auto downloaded = at("Notice: Downloaded " + name + " (" + size + " bytes)");
            const auto digest = at("Debug: " + file.name + " SHA256: " + tavik_test::hex_sha256(file.content));
            EXPECT_LT(downloaded, digest) << file.name;
            EXPECT_LT(digest, static_cast<std::ptrdiff_t>(lines.size())) << file.name;
        }
        log->clear();
    }
}

TEST_F(ParallelDownloadTest, as_many_requests_are_under_way_at_once_as_there_are_lanes_and_never_more) {
    const fixture_zone_t zone = many_files(14, false);
    for (const std::size_t lanes : {1u, 3u, 6u}) {
        SCOPED_TRACE(lanes);
        lane_peer_t peer(zone, lanes);
        auto updater = context.make_updater();
        EXPECT_TRUE(run(updater, {base({peer.url()})}, lanes).empty());
        EXPECT_TRUE(peer.released_by_count()) << "fewer requests than lanes came at once";
        EXPECT_EQ(lanes, peer.most_at_once());
        EXPECT_EQ(14u + 1u, updater.to_place().size());
    }
}

// They share one address, and a large one a kept partial there.
TEST_F(ParallelDownloadTest, files_of_the_same_content_never_download_at_once) {
    fixture_zone_t zone{"BASE", 9, {}, {"*.avc"}};
    for (const char* name : {"s1.avc", "s2.avc", "s3.avc", "s4.avc"})
        zone.files.push_back({name, "the same bytes"});
    // The first answer waits a while for a second request, which never comes.
    lane_peer_t peer(zone, 2, {}, 2s);
    auto updater = context.make_updater();
    EXPECT_TRUE(run(updater, {base({peer.url()})}, 6).empty());
    EXPECT_EQ((std::vector<std::string>{"s1.avc", "s2.avc", "s3.avc", "s4.avc", "version2.lst"}),
              staged_names(updater));
    EXPECT_FALSE(peer.released_by_count());
    EXPECT_EQ(1u, peer.most_at_once());
}

TEST_F(ParallelDownloadTest, a_stop_while_six_transfers_are_held_ends_the_run_and_leaves_no_temporary) {
    const fixture_zone_t zone = many_files(12, false);
    std::map<std::string, lane_peer_t::answer_t> stalls;
    std::unique_ptr<lane_peer_t> peer;
    for (const auto& file : zone.files)
        stalls[stock_path(file.content)] = [&peer, length = file.content.size()](scripted_peer_t::conn_t& c) {
            c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\npart");
            peer->enter();
            c.wait_close(30s);
            peer->leave();
        };
    peer = std::make_unique<lane_peer_t>(zone, 0, stalls);
    const auto zones = std::vector<zone_info_t>{base({peer->url()})};
    std::thread canceller([&] {
        EXPECT_TRUE(peer->wait_under_way(6));
        // Each of the six has written its first bytes.
        tavik_test::poll_until([&] { return temporaries().size(); }, [](std::size_t n) { return n >= 6; });
        context.cancel();
    });
    auto updater = context.make_updater();
    const auto failure = failure_of([&] { run(updater, zones, 6, 60s); });
    canceller.join();
    EXPECT_TRUE(failure.interrupted) << failure.text;
    EXPECT_EQ(6u, peer->most_at_once());
    EXPECT_TRUE(tavik_test::entries_of(download_dir()).empty());
}

// File 5 of 12 fails; whatever the lanes did with the others, the run ends as
// one file after another ends it: the same error or failed zone, the same
// files staged before it, and no temporary left.
TEST_F(ParallelDownloadTest, one_failing_file_among_many_ends_the_run_as_one_file_at_a_time_does) {
    const fixture_zone_t zone = many_files(12, false);
    const std::string failing = stock_path(zone.files[5].content);
    struct case_t {
        const char* name;
        lane_peer_t::answer_t answer;
        kx::ErrorCode run_code;  // EC_OK: the zone fails alone
    };
    const std::vector<case_t> cases = {
        {"wrong body", [](scripted_peer_t::conn_t& c) { c.send(scripted_peer_t::response(200, "OK", "wrong")); },
         kx::EC_BAD_CHECKSUM},
        // Missing at its content address and by name.
        {"404", [](scripted_peer_t::conn_t& c) { c.send(scripted_peer_t::response(404, "Not Found", "")); },
         kx::EC_NO_SUCH_ENTRY},
        // The server's one address used up: the zone has no server left.
        {"reset on every attempt", [](scripted_peer_t::conn_t& c) { c.reset(); }, kx::EC_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<kx::ErrorCode, std::string> texts;
        for (const std::size_t lanes : {1u, 6u}) {
            SCOPED_TRACE(lanes);
            lane_peer_t peer(zone, 0, {{failing, c.answer}, {"/bases/f05.avc", c.answer}});
            auto updater = context.make_updater();
            upd::updater_t::failed_zones_t failed;
            const auto failure = failure_of([&] { failed = run(updater, {base({peer.url()})}, lanes); });
            EXPECT_EQ(c.run_code, failure.code) << failure.text;
            EXPECT_EQ(c.run_code == kx::EC_OK, failed.count("BASE") == 1);
            std::vector<std::string> expected = names_of(zone, 5);
            if (c.run_code == kx::EC_OK)
                expected.push_back("version2.lst");  // a zone failing here still takes its list
            EXPECT_EQ(expected, staged_names(updater));
            EXPECT_TRUE(temporaries().empty());
            // The same text, but for the run's own directory.
            std::string text = failure.text;
            boost::replace_all(text, scratch->str(), "<dir>");
            if (lanes == 1)
                texts[failure.code] = text;
            else
                EXPECT_EQ(texts[failure.code], text);
        }
    }
}

// The server answers one file with 429 and "Retry-After": it pauses, the zone
// fails as one without servers, and the files before it are staged.
TEST_F(ParallelDownloadTest, a_server_that_asks_for_a_pause_fails_the_zone_on_any_number_of_lanes) {
    const fixture_zone_t zone = many_files(12, false);
    for (const std::size_t lanes : {1u, 6u}) {
        SCOPED_TRACE(lanes);
        log->clear();
        lane_peer_t peer(zone, 0,
                         {{stock_path(zone.files[4].content), [](scripted_peer_t::conn_t& c) {
                               c.send(scripted_peer_t::response(429, "Too Many Requests", "", "Retry-After: 600\r\n"));
                           }}});
        const zone_info_t z = base({peer.url()});
        upd::cooldown_store_t pauses(scratch->str());
        auto updater = context.make_updater();
        const auto failed = run(updater, {z}, lanes, 5s, &pauses);
        EXPECT_EQ(1u, failed.count("BASE"));
        std::vector<std::string> expected = names_of(zone, 4);
        expected.push_back("version2.lst");
        EXPECT_EQ(expected, staged_names(updater));
        EXPECT_TRUE(bool(pauses.paused_until(upd::url_t(peer.url()))));
        EXPECT_EQ(1u, tavik_test::lines_starting_with(*log, "Notice: Server http://127.0.0.1:").size());
        EXPECT_TRUE(temporaries().empty());
    }
}

}  // namespace
