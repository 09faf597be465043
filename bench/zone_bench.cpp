// One zone of 2,000 files (sizes spread from 1 KiB to 4 MiB, about 1 GiB,
// half of them with packed copies) served by a local nginx, updated by the
// per-zone updater as a run does it (main loop on its own thread, real
// progress reporter and hash cache):
//   (a) a first update into an empty installation, against a shell script
//       doing the same work in the same run (curl per file, sha256sum of what
//       arrived, xz -d and sha256sum for the packed ones), in interleaved
//       pairs whose first side alternates;
//   (b) a second run with nothing changed: its check stage against a bare
//       stat loop over the same files;
//   (c) one changed file among them.
// And, alone: a first update of many small files with one download lane
// against the default number, in interleaved pairs.
// Run by hand: zone_bench [files] [pairs]
//              zone_bench lanes [files (2000)] [KiB each (16)] [pairs (5)]
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "bench/spread.hpp"
#include "framework/log.hpp"
#include "schemas/update_config.pb.h"
#include "tests/fixtures/server_tree.hpp"
#include "tests/support/nginx_peer.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/update_test_context.hpp"
#include "update/download_lanes.hpp"
#include "update/file_checker.hpp"
#include "update/zone_info.hpp"
#include "utils/text.hpp"

namespace {

using tavik_bench::spread;
using tavik_bench::spread_t;

namespace fs = boost::filesystem;
using clock_type = std::chrono::steady_clock;

struct measure_t {
    double wall = 0;
    double cpu = 0;
};

double seconds(const timeval& tv) {
    return double(tv.tv_sec) + double(tv.tv_usec) / 1e6;
}

double cpu_of(int who) {
    rusage ru{};
    ::getrusage(who, &ru);
    return seconds(ru.ru_utime) + seconds(ru.ru_stime);
}

// Our side runs in this process (worker and main loop); the script's in
// its children.
measure_t measure(int who, const std::function<void()>& f) {
    const double cpu0 = cpu_of(who);
    const auto t0 = clock_type::now();
    f();
    return {std::chrono::duration<double>(clock_type::now() - t0).count(), cpu_of(who) - cpu0};
}


void line(const char* what, const std::vector<double>& v) {
    const auto s = spread(v);
    std::printf("  %-30s min %8.3f  median %8.3f  max %8.3f\n", what, s.min, s.median, s.max);
}

// Sizes spread evenly on a log scale from 1 KiB to 4 MiB; bytes from a small
// alphabet, so the packed copies are about half the size.
tavik_test::fixture_zone_t make_zone(int files) {
    std::mt19937_64 rng(42);
    tavik_test::fixture_zone_t zone{"BASE", 100, {}, {}};
    for (int i = 0; i < files; ++i) {
        const double t = files > 1 ? double(i) / (files - 1) : 0.0;
        const std::size_t size = std::size_t(1024.0 * std::pow(4096.0, t));
        std::string content(size, '\0');
        for (auto& c : content)
            c = char('a' + (rng() & 15));
        char name[32];
        std::snprintf(name, sizeof name, "f%04d.avc", i);
        zone.files.push_back({name, std::move(content), i % 2 == 0});
    }
    // Shuffle the order of sizes so that neither side sees them sorted.
    std::shuffle(zone.files.begin(), zone.files.end(), rng);
    return zone;
}

// The script: one line per listed file "<url> <sha256> <packed sha256 or -> <name>".
const char script_text[] = R"(#!/bin/bash
set -e
out="$1"; list="$2"
while read -r url sha packed_sha name; do
  if [ "$packed_sha" != "-" ]; then
    curl -sf -o "$out/$name.lzma" "$url"
    echo "$packed_sha  $out/$name.lzma" | sha256sum -c --quiet -
    # xz decodes the whole file, then may refuse the end marker that follows
    # the declared size; the digest check below is what decides.
    xz -d --format=lzma -c "$out/$name.lzma" > "$out/$name" 2>/dev/null || true
    rm -f "$out/$name.lzma"
  else
    curl -sf -o "$out/$name" "$url"
  fi
  echo "$sha  $out/$name" | sha256sum -c --quiet -
done < "$list"
)";

std::string stock_url(const std::string& base, const std::string& bytes) {
    const std::string hex = tavik_test::hex_sha256(bytes);
    return base + "stock/" + hex.substr(0, 2) + "/" + hex;
}

// One updater run of the BASE zone from `host` into `inst`, on the lanes the
// process is set to.
std::vector<upd::updater_t::placed_file_t> run_zone(tavik_test::update_context_t& context,
                                                    tavik_test::installation_t& inst, const std::string& host) {
    kx::UpdateConfig config;
    inst.fill_config(config);
    config.mutable_excluded_files();
    inst.write_update_zsl("BASE", {host + "bases/"});
    auto record = upd::make_base_zone(config);
    auto fetcher = context.make_fetcher(std::chrono::seconds(30));
    tavik_test::plain_delegate_t delegate(fetcher.get(), kx::UHM_NEVER);
    delegate.lane_fetchers = [&context](boost::asio::io_context& loop) {
        return context.make_fetcher_on(loop, std::chrono::seconds(30));
    };
    auto updater = context.make_updater();
    const auto failed = updater.update_zone(config, {record}, delegate, false);
    if (!failed.empty())
        std::fprintf(stderr, "our run failed\n");
    return updater.to_place();
}

// A first update of `files` files of `size` bytes each, none packed, with one
// lane against the default number.
int lanes_bench(int files, std::size_t size, int pairs) {
    tavik_test::temp_dir_t dir;
    tavik_test::fixture_zone_t zone{"BASE", 100, {}, {}};
    for (int i = 0; i < files; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "f%04d.avc", i);
        std::string content(size, static_cast<char>('a' + i % 26));
        content.replace(0, std::strlen(name), name);
        zone.files.push_back({name, std::move(content), false});
    }
    tavik_test::server_options_t options;
    options.by_name = false;
    tavik_test::write_server_root(dir / "root", zone, options);
    tavik_test::nginx_peer_t nginx(dir / "root");
    const std::string host = "http://127.0.0.1:" + std::to_string(nginx.http_port()) + "/";
    tavik_test::update_context_t context;
    const std::size_t many = upd::download_lanes_t::parallel_downloads;
    std::vector<double> one_wall, many_wall, one_cpu, many_cpu;
    for (int p = 0; p < pairs; ++p) {
        const auto side = [&](std::size_t lanes, std::vector<double>& wall, std::vector<double>& cpu) {
            upd::download_lanes_t::set_parallel_downloads(lanes);
            tavik_test::installation_t inst(dir / ("inst" + std::to_string(p) + "-" + std::to_string(lanes)));
            std::size_t placed = 0;
            const measure_t m = measure(RUSAGE_SELF, [&] { placed = run_zone(context, inst, host).size(); });
            if (placed != zone.files.size() + 1)
                std::fprintf(stderr, "%zu lanes: %zu files staged\n", lanes, placed);
            wall.push_back(m.wall);
            cpu.push_back(m.cpu);
            fs::remove_all(inst.root());
        };
        tavik_bench::in_turns(
            p, [&] { side(1, one_wall, one_cpu); }, [&] { side(many, many_wall, many_cpu); });
        std::printf("pair %d: 1 lane %.2f s, %zu lanes %.2f s\n", p, one_wall.back(), many, many_wall.back());
        std::fflush(stdout);
    }
    upd::download_lanes_t::set_parallel_downloads(many);
    std::printf("first update of %d files of %zu bytes over loopback (%d pairs)\n", files, size, pairs);
    line("wall s, 1 lane", one_wall);
    line(("wall s, " + std::to_string(many) + " lanes").c_str(), many_wall);
    line("CPU s, 1 lane", one_cpu);
    line(("CPU s, " + std::to_string(many) + " lanes").c_str(), many_cpu);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "lanes") {
        log_threshold = cf_log_t::error;
        return lanes_bench(argc > 2 ? std::atoi(argv[2]) : 2000, std::size_t(argc > 3 ? std::atoi(argv[3]) : 16) * 1024,
                           argc > 4 ? std::atoi(argv[4]) : 5);
    }
    const int files = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int pairs = argc > 2 ? std::atoi(argv[2]) : 3;
    log_threshold = cf_log_t::error;

    tavik_test::temp_dir_t dir;
    std::printf("Generating %d files...\n", files);
    std::fflush(stdout);
    const auto zone = make_zone(files);
    double total = 0;
    for (const auto& f : zone.files)
        total += double(f.content.size());
    tavik_test::server_options_t options;
    options.by_name = false;
    tavik_test::write_server_root(dir / "root", zone, options);
    tavik_test::nginx_peer_t nginx(dir / "root");
    const std::string host = "http://127.0.0.1:" + std::to_string(nginx.http_port()) + "/";
    std::printf("%d files, %.1f MiB, %d packed; nginx on %s\n", files, total / 1048576.0, (files + 1) / 2,
                host.c_str());

    // The script's work list.
    {
        // The packed digests as the served list gives them.
        const std::string text = tavik_test::read_file(dir / "root" / "bases" / "version2.lst");
        std::vector<char> bytes(text.begin(), text.end());
        upd::lst_file_t lst;
        lst.parse(bytes);
        std::ofstream list((dir / "list").string());
        for (const auto& f : zone.files) {
            if (f.packed) {
                const std::string hex = hex_encode(lst.get_lzma_sha256(f.name));
                list << host << "stock/" << hex.substr(0, 2) << "/" << hex << " " << tavik_test::hex_sha256(f.content)
                     << " " << hex << " " << f.name << "\n";
            } else {
                list << stock_url(host, f.content) << " " << tavik_test::hex_sha256(f.content) << " - " << f.name
                     << "\n";
            }
        }
        std::ofstream((dir / "script.sh").string()) << script_text;
    }

    tavik_test::update_context_t context;
    auto run_ours = [&](tavik_test::installation_t& inst) { return run_zone(context, inst, host); };

    // (a) first update, interleaved with the script.
    std::vector<double> ours_wall, ours_cpu, script_wall, script_cpu, time_ratio, cpu_ratio;
    std::vector<upd::updater_t::placed_file_t> last_placed;
    std::unique_ptr<tavik_test::installation_t> kept;
    for (int p = 0; p < pairs; ++p) {
        auto inst = std::make_unique<tavik_test::installation_t>(dir / ("inst" + std::to_string(p)));
        const fs::path out = dir / ("script" + std::to_string(p));
        fs::create_directories(out);
        measure_t ours, script;
        auto do_ours = [&] { ours = measure(RUSAGE_SELF, [&] { last_placed = run_ours(*inst); }); };
        auto do_script = [&] {
            const std::string cmd =
                "bash " + (dir / "script.sh").string() + " " + out.string() + " " + (dir / "list").string();
            script = measure(RUSAGE_CHILDREN, [&] {
                if (std::system(cmd.c_str()) != 0)
                    std::fprintf(stderr, "script failed\n");
            });
        };
        tavik_bench::in_turns(p, do_ours, do_script);
        std::printf("pair %d: ours %.2f s (%.2f CPU s), script %.2f s (%.2f CPU s)\n", p, ours.wall, ours.cpu,
                    script.wall, script.cpu);
        std::fflush(stdout);
        ours_wall.push_back(ours.wall);
        ours_cpu.push_back(ours.cpu);
        script_wall.push_back(script.wall);
        script_cpu.push_back(script.cpu);
        time_ratio.push_back(ours.wall / script.wall);
        cpu_ratio.push_back(ours.cpu / script.cpu);
        fs::remove_all(out);
        if (p + 1 == pairs)
            kept = std::move(inst);
        else
            fs::remove_all(inst->root());
    }
    std::printf("(a) first update into an empty installation (%d pairs)\n", pairs);
    line("wall s, ours", ours_wall);
    line("wall s, script", script_wall);
    line("CPU s, ours", ours_cpu);
    line("CPU s, script", script_cpu);
    line("time ours/script", time_ratio);
    line("CPU ours/script", cpu_ratio);

    // Install what the last run staged, as ConfigD would.
    for (const auto& placed : last_placed)
        fs::rename(placed.source, placed.destination);
    std::vector<std::string> paths;
    for (const auto& f : zone.files)
        paths.push_back((kept->local_dir("BASE") / f.name).string());
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // past the files' change second
    run_ours(*kept);  // hashes the installed files once

    // (b) nothing changed: the check stage against a bare stat loop.
    std::vector<double> check_s, stat_s, check_ratio, run_s;
    // Many short rounds, the side that goes first alternating: on a shared
    // machine a few milliseconds are easily disturbed.
    for (int p = 0; p < 21; ++p) {
        const auto whole = measure(RUSAGE_SELF, [&] { run_ours(*kept); });
        run_s.push_back(whole.wall);
        upd::file_checker_t checker(&context.cache, &context.synchronizer);
        for (const auto& path : paths)
            checker.add_path(path);
        std::size_t bytes = 0;
        auto stat_loop = [&] {
            for (const auto& path : paths) {
                struct stat st;
                if (::stat(path.c_str(), &st) == 0)
                    bytes += std::size_t(st.st_size);
            }
        };
        measure_t check, stats;
        tavik_bench::in_turns(
            p, [&] { check = measure(RUSAGE_SELF, [&] { checker.check(context.progress); }); },
            [&] { stats = measure(RUSAGE_SELF, stat_loop); });
        check_s.push_back(check.wall * 1000);
        stat_s.push_back(stats.wall * 1000);
        check_ratio.push_back(check.wall / stats.wall);
    }
    std::printf("(b) second run, nothing changed\n");
    line("whole run s", run_s);
    line("check stage ms", check_s);
    line("stat loop ms", stat_s);
    line("check/stat", check_ratio);

    // (c) one changed file among them.
    std::vector<double> changed_s;
    for (int p = 0; p < pairs; ++p) {
        const auto& f = zone.files[std::size_t(p) % zone.files.size()];
        tavik_test::write_bytes(kept->local_dir("BASE") / f.name, "damaged");
        std::vector<upd::updater_t::placed_file_t> placed;
        const auto whole = measure(RUSAGE_SELF, [&] { placed = run_ours(*kept); });
        if (placed.size() != 1)
            std::fprintf(stderr, "expected one staged file, got %zu\n", placed.size());
        for (const auto& pl : placed)
            fs::rename(pl.source, pl.destination);
        changed_s.push_back(whole.wall);
    }
    std::printf("(c) one changed file\n");
    line("whole run s", changed_s);
    return 0;
}
