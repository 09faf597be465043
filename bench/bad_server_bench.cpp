// One zone (120 files from 1 KiB to 1 MiB, about 20 MiB, half of them with
// packed copies) updated by the per-zone updater from three servers, the one
// tried first misbehaving: a captive portal (an HTML page on every path), a
// packed list that unpacks past the cap (on every path), a list whose
// signature fails; against three good servers. Each run starts from an empty
// installation; the table gives its result, its wall time and the bytes the
// run received.
// Run by hand: bad_server_bench [rounds]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "bench/spread.hpp"
#include "framework/errors.hpp"
#include "framework/log.hpp"
#include "schemas/update_config.pb.h"
#include "tests/fixtures/bad_lists.hpp"
#include "tests/fixtures/server_tree.hpp"
#include "tests/support/nginx_peer.hpp"
#include "tests/support/scripted_peer.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/update_test_context.hpp"
#include "update/lzma_unpack.hpp"
#include "update/zone_info.hpp"

namespace {

namespace fs = boost::filesystem;
using clock_type = std::chrono::steady_clock;
using tavik_test::scripted_peer_t;

tavik_test::fixture_zone_t make_zone(int files) {
    std::mt19937_64 rng(7);
    tavik_test::fixture_zone_t zone{"BASE", 100, {}, {}};
    for (int i = 0; i < files; ++i) {
        const double t = files > 1 ? double(i) / (files - 1) : 0.0;
        std::string content(std::size_t(1024.0 * std::pow(1024.0, t)), '\0');
        for (auto& c : content)
            c = char('a' + (rng() & 15));
        char name[32];
        std::snprintf(name, sizeof name, "f%04d.avc", i);
        zone.files.push_back({name, std::move(content), i % 2 == 0});
    }
    return zone;
}

scripted_peer_t::script_t on_every_path(const std::string& body) {
    return [body](scripted_peer_t::conn_t& c) {
        if (!c.read_request().empty())
            c.send(scripted_peer_t::response(200, "OK", body));
    };
}

struct run_t {
    double wall = 0;
    std::uint32_t received = 0;
    std::string result;
};

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    log_threshold = cf_log_t::error;

    tavik_test::temp_dir_t dir;
    const auto zone = make_zone(120);
    double total = 0;
    for (const auto& f : zone.files)
        total += double(f.content.size());
    std::vector<std::unique_ptr<tavik_test::nginx_peer_t>> good;
    for (const char* name : {"good1", "good2", "good3"}) {
        tavik_test::write_server_root(dir / name, zone);
        good.push_back(std::make_unique<tavik_test::nginx_peer_t>(dir / name));
    }
    tavik_test::server_options_t plain_only;
    plain_only.packed_lst = false;
    const fs::path lst = tavik_test::write_server_root(dir / "forged", zone, plain_only) / "version2.lst";
    tavik_test::write_bytes(lst, tavik_test::with_broken_signature(tavik_test::read_file(lst)));
    tavik_test::nginx_peer_t forged(dir / "forged");
    scripted_peer_t portal(on_every_path(tavik_test::captive_portal_page()));
    scripted_peer_t bomb(on_every_path(tavik_test::lzma_bomb(lzma_max_unpacked_size + 1)));

    const auto url = [](std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/bases/"; };
    struct case_t {
        const char* name;
        std::string first;  // the server tried first
    };
    const case_t cases[] = {
        {"three good servers", url(good[2]->http_port())},
        {"captive portal first", url(portal.port())},
        {"packed list past its cap first", url(bomb.port())},
        {"broken signature first", url(forged.http_port())},
    };
    std::printf("%zu files, %.1f MiB; %d rounds, each from an empty installation\n", zone.files.size(),
                total / 1048576.0, rounds);
    std::printf("%-32s %-44s %10s %10s %10s %12s\n", "first server", "result", "min ms", "median ms", "max ms",
                "received B");
    for (const auto& c : cases) {
        std::vector<double> walls;
        run_t last;
        for (int r = 0; r < rounds; ++r) {
            tavik_test::installation_t inst(dir / ("inst-" + std::to_string(r)));
            kx::UpdateConfig config;
            inst.fill_config(config);
            config.mutable_excluded_files();
            // Tried from the back: `first`, then the second good server, then the first.
            inst.write_update_zsl("BASE", {url(good[0]->http_port()), url(good[1]->http_port()), c.first});
            auto record = upd::make_base_zone(config);
            tavik_test::update_context_t context;
            auto fetcher = context.make_fetcher(std::chrono::seconds(10));
            tavik_test::plain_delegate_t delegate(fetcher.get(), kx::UHM_NEVER);
            auto updater = context.make_updater();
            const auto t0 = clock_type::now();
            try {
                const auto failed = updater.update_zone(config, {record}, delegate, false);
                last.result = failed.empty() ? "ok, " + std::to_string(updater.to_place().size()) + " staged"
                                             : "zone failed: " + exception_ptr_message(failed.begin()->second);
            } catch (const std::exception& e) {
                last.result = std::string("run failed: ") + e.what();
            }
            last.wall = std::chrono::duration<double>(clock_type::now() - t0).count();
            last.received = context.progress.bytes_received();
            walls.push_back(last.wall * 1000);
            fs::remove_all(inst.root());
        }
        if (last.result.size() > 44)
            last.result = last.result.substr(0, 41) + "...";
        const auto s = tavik_bench::spread(walls);
        std::printf("%-32s %-44s %10.1f %10.1f %10.1f %12u\n", c.name, last.result.c_str(), s.min, s.median, s.max,
                    last.received);
    }
    return 0;
}
