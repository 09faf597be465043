// One zone from two servers, the first tried answering every request with 429
// and "Retry-After: 120", the other serving the tree from memory; two runs in
// a row by the per-zone updater as a run does it, in interleaved rounds:
//   (a) no pauses kept: every run asks the 429 server first;
//   (b) the service's pauses, kept in an update directory across the runs.
// Each line gives both runs' results, wall times and what crossed the wire
// (requests to each server, bytes served).
// Run by hand: cooldown_bench [files (20)] [KiB per file (64)] [rounds (5)]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "bench/served_tree.hpp"
#include "bench/spread.hpp"
#include "framework/log.hpp"
#include "schemas/update_config.pb.h"
#include "tests/fixtures/server_tree.hpp"
#include "tests/support/scripted_peer.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/update_test_context.hpp"
#include "update/cooldown_store.hpp"
#include "update/zone_info.hpp"

namespace {

namespace fs = boost::filesystem;
using tavik_test::scripted_peer_t;
using clock_type = std::chrono::steady_clock;

struct run_t {
    bool ok = false;
    double wall = 0;
    int pausing_requests = 0;
    int good_requests = 0;
    double bytes = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const int files = argc > 1 ? std::atoi(argv[1]) : 20;
    const std::size_t kib = argc > 2 ? std::size_t(std::atoi(argv[2])) : 64;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
    log_threshold = cf_log_t::error;

    tavik_test::temp_dir_t dir;
    tavik_test::fixture_zone_t zone{"BASE", 100, {}, {}};
    const auto tree = tavik_bench::publish_zone(dir / "root", zone, files, kib);
    std::printf("%d files of %zu KiB; the first server tried answers 429 with Retry-After: 120\n", files, kib);

    tavik_test::update_context_t context;

    // Two runs in a row of one installation; `keep` gives them the pauses.
    auto two_runs = [&](int round, bool keep) {
        scripted_peer_t pausing([](scripted_peer_t::conn_t& conn) {
            if (!conn.read_request().empty())
                conn.send(scripted_peer_t::response(429, "Too Many Requests", "", "Retry-After: 120\r\n"));
        });
        scripted_peer_t good([&](scripted_peer_t::conn_t& conn) {
            const auto it = tree.find(scripted_peer_t::request_path(conn.read_request()));
            conn.send(it == tree.end() ? scripted_peer_t::response(404, "Not Found", "")
                                       : scripted_peer_t::response(200, "OK", it->second));
        });
        tavik_test::installation_t inst(dir / ("inst" + std::to_string(round) + (keep ? "k" : "n")));
        kx::UpdateConfig config;
        inst.fill_config(config);
        config.mutable_excluded_files();
        // Tried from the back: the 429 server first.
        inst.write_update_zsl("BASE", {"http://127.0.0.1:" + std::to_string(good.port()) + "/bases/",
                                       "http://127.0.0.1:" + std::to_string(pausing.port()) + "/bases/"});
        const auto record = upd::make_base_zone(config);
        std::vector<run_t> runs(2);
        int pausing_before = 0, good_before = 0;
        double bytes_before = 0;
        for (auto& r : runs) {
            std::unique_ptr<upd::cooldown_store_t> pauses;
            const auto t0 = clock_type::now();
            if (keep)
                pauses = std::make_unique<upd::cooldown_store_t>(config.update_dir());
            auto fetcher = context.make_fetcher(std::chrono::seconds(10));
            tavik_test::plain_delegate_t delegate(fetcher.get(), kx::UHM_NEVER, pauses.get());
            auto updater = context.make_updater();
            try {
                r.ok = updater.update_zone(config, {record}, delegate, false).empty();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "run failed: %s\n", e.what());
            }
            r.wall = std::chrono::duration<double>(clock_type::now() - t0).count();
            pausing.wait_finished(pausing.connections());
            good.wait_finished(good.connections());
            r.pausing_requests = pausing.connections() - pausing_before;
            r.good_requests = good.connections() - good_before;
            const double bytes = double(pausing.bytes_sent() + good.bytes_sent());
            r.bytes = bytes - bytes_before;
            pausing_before = pausing.connections();
            good_before = good.connections();
            bytes_before = bytes;
        }
        fs::remove_all(inst.root());
        return runs;
    };

    std::vector<double> wall[2][2];
    std::vector<run_t> last[2];
    for (int round = 0; round < rounds; ++round) {
        std::vector<run_t> sides[2];
        tavik_bench::in_turns(
            round, [&] { sides[0] = two_runs(round, false); }, [&] { sides[1] = two_runs(round, true); });
        for (int side = 0; side < 2; ++side) {
            for (int run = 0; run < 2; ++run) {
                const run_t& r = sides[side][std::size_t(run)];
                std::printf(
                    "round %d %-10s run %d: %s %.3f s, %d requests to the 429 server, %d to the other, "
                    "%.0f bytes served\n",
                    round, side == 0 ? "no pauses" : "pauses", run + 1, r.ok ? "ok" : "FAILED", r.wall,
                    r.pausing_requests, r.good_requests, r.bytes);
                wall[side][run].push_back(r.wall);
            }
            last[side] = sides[side];
        }
        std::fflush(stdout);
    }
    for (int side = 0; side < 2; ++side) {
        std::printf("(%c) %s:\n", side == 0 ? 'a' : 'b', side == 0 ? "no pauses kept" : "pauses kept");
        for (int run = 0; run < 2; ++run) {
            const auto s = tavik_bench::spread(wall[side][run]);
            const run_t& r = last[side][std::size_t(run)];
            std::printf(
                "  run %d: wall s min %.3f median %.3f max %.3f; requests 429 server %d, other %d; "
                "bytes %.0f\n",
                run + 1, s.min, s.median, s.max, r.pausing_requests, r.good_requests, r.bytes);
        }
    }
    return 0;
}
