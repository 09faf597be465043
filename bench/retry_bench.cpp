// One zone of files from a single-address server (a scripted peer serving the
// tree from memory), updated by the per-zone updater as a run does it, in
// interleaved rounds:
//   (a) the server behaves;
//   (b) the server resets one file's first transfer half-way through its body.
// Each line gives the run's result, its wall time and what crossed the wire
// (requests, bytes served). The retry pauses are the service's own.
// Run by hand: retry_bench [files (40)] [KiB per file (256)] [rounds (3)]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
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
#include "update/zone_info.hpp"

namespace {

namespace fs = boost::filesystem;
using tavik_test::scripted_peer_t;
using clock_type = std::chrono::steady_clock;

struct outcome_t {
    bool ok = false;
    double wall = 0;
    int requests = 0;
    double bytes = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const int files = argc > 1 ? std::atoi(argv[1]) : 40;
    const std::size_t kib = argc > 2 ? std::size_t(std::atoi(argv[2])) : 256;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
    log_threshold = cf_log_t::error;

    tavik_test::temp_dir_t dir;
    tavik_test::fixture_zone_t zone{"BASE", 100, {}, {}};
    const auto tree = tavik_bench::publish_zone(dir / "root", zone, files, kib);
    // The file whose first transfer is cut: the middle one of the list.
    const std::string victim = zone.files[std::size_t(files / 2)].content;
    const std::string hex = tavik_test::hex_sha256(victim);
    const std::string victim_path = "/stock/" + hex.substr(0, 2) + "/" + hex;
    std::printf("%d files of %zu KiB, one reset on %s\n", files, kib, victim_path.c_str());

    tavik_test::update_context_t context;
    // The service's own pauses, not the tests' short ones.
    upd::url_fetcher_t::set_retry_pause(upd::url_fetcher_t::default_retry_pause);

    auto run = [&](int round, bool reset) {
        std::atomic<bool> cut{!reset};
        scripted_peer_t server([&](scripted_peer_t::conn_t& conn) {
            const std::string path = scripted_peer_t::request_path(conn.read_request());
            const auto it = tree.find(path);
            if (it == tree.end()) {
                conn.send(scripted_peer_t::response(404, "Not Found", ""));
                return;
            }
            if (path == victim_path && !cut.exchange(true)) {
                const std::string whole = scripted_peer_t::response(200, "OK", it->second);
                conn.send(whole.substr(0, whole.size() / 2));
                conn.reset();
                return;
            }
            conn.send(scripted_peer_t::response(200, "OK", it->second));
        });
        tavik_test::installation_t inst(dir / ("inst" + std::to_string(round) + (reset ? "r" : "g")));
        kx::UpdateConfig config;
        inst.fill_config(config);
        config.mutable_excluded_files();
        inst.write_update_zsl("BASE", {"http://127.0.0.1:" + std::to_string(server.port()) + "/bases/"});
        auto record = upd::make_base_zone(config);
        auto fetcher = context.make_fetcher(std::chrono::seconds(10));
        tavik_test::plain_delegate_t delegate(fetcher.get(), kx::UHM_NEVER);
        auto updater = context.make_updater();
        outcome_t o;
        const auto t0 = clock_type::now();
        try {
            o.ok = updater.update_zone(config, {record}, delegate, false).empty();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "run failed: %s\n", e.what());
        }
        o.wall = std::chrono::duration<double>(clock_type::now() - t0).count();
        server.wait_finished(server.connections());
        o.requests = server.connections();
        o.bytes = double(server.bytes_sent());
        fs::remove_all(inst.root());
        return o;
    };

    std::vector<double> good_s, good_bytes, reset_s, reset_bytes;
    int good_ok = 0, reset_ok = 0, good_requests = 0, reset_requests = 0;
    for (int r = 0; r < rounds; ++r) {
        outcome_t good, cut;
        tavik_bench::in_turns(
            r, [&] { good = run(r, false); }, [&] { cut = run(r, true); });
        std::printf("round %d: behaving %s %.3f s %d requests %.0f bytes; one reset %s %.3f s %d requests %.0f bytes\n",
                    r, good.ok ? "ok" : "FAILED", good.wall, good.requests, good.bytes, cut.ok ? "ok" : "FAILED",
                    cut.wall, cut.requests, cut.bytes);
        std::fflush(stdout);
        good_ok += good.ok;
        reset_ok += cut.ok;
        good_requests = good.requests;
        reset_requests = cut.requests;
        good_s.push_back(good.wall);
        good_bytes.push_back(good.bytes / 1024);
        reset_s.push_back(cut.wall);
        reset_bytes.push_back(cut.bytes / 1024);
    }
    std::printf("(a) server behaves: %d/%d runs ok, %d requests\n", good_ok, rounds, good_requests);
    tavik_bench::print_spread("wall s", good_s);
    tavik_bench::print_spread("KiB served", good_bytes);
    std::printf("(b) one reset: %d/%d runs ok, %d requests\n", reset_ok, rounds, reset_requests);
    tavik_bench::print_spread("wall s", reset_s);
    tavik_bench::print_spread("KiB served", reset_bytes);
    return 0;
}
