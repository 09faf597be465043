// A zone of small files from a local nginx behind a slow link (a delaying
// relay, delay_relay.hpp), updated by the real service under the ConfigD
// stand-in, against curl in sequence (one process, every URL, one reused
// connection), curl --parallel and aria2c, in rounds whose first side rotates,
// at each chosen round trip. Each side does a first update into an empty
// directory and then a run in which nothing changed: ours a second run with
// everything installed, curl with -z (If-Modified-Since from the file it
// wrote), aria2c with --conditional-get; both keep the server's time on the
// files they fetch, so that nginx can answer 304. Requests as nginx logged them,
// connections as the link saw them (each is one connection to nginx).
// Run by hand: wan_bench [files (2000)] [rounds (3)] [round trips ms (0,10,50)] [KiB (16)]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "bench/arguments.hpp"
#include "bench/delay_relay.hpp"
#include "bench/served_tree.hpp"
#include "bench/service_instance.hpp"
#include "bench/spread.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/nginx_peer.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = boost::filesystem;
using clock_type = std::chrono::steady_clock;

// What one run of a side cost: wall seconds, and what nginx and the link saw.
struct cost_t {
    double wall = 0;
    double requests = 0;
    double connections = 0;
    double bytes = 0;  // sent by nginx, headers included
};

// A side's measurements over the rounds: its first updates and its
// nothing-changed runs.
struct side_t {
    std::string name;
    // Runs both into `out` and returns their costs.
    std::function<std::pair<cost_t, cost_t>(const fs::path& out)> run;
    std::vector<cost_t> first, again;
};

double seconds_since(clock_type::time_point t0) {
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

void program(const std::string& path, const std::vector<std::string>& args) {
    tavik_test::child_options_t options;
    options.timeout = std::chrono::minutes(30);
    const auto result = tavik_test::run_child(path, args, options);
    if (result.exit_status != 0)
        throw std::runtime_error(path + " failed (" + std::to_string(result.exit_status) + "): " + result.err);
}

void print_row(const std::string& name, const char* run, const std::vector<cost_t>& costs) {
    std::vector<double> wall, requests, connections, bytes;
    for (const auto& c : costs) {
        wall.push_back(c.wall);
        requests.push_back(c.requests);
        connections.push_back(c.connections);
        bytes.push_back(c.bytes);
    }
    const auto w = tavik_bench::spread(wall);
    std::printf(
        "  %-26s %-15s s min %8.3f median %8.3f max %8.3f; requests %5.0f, connections %5.0f, "
        "KiB sent %8.1f (medians)\n",
        name.c_str(), run, w.min, w.median, w.max, tavik_bench::spread(requests).median,
        tavik_bench::spread(connections).median, tavik_bench::spread(bytes).median / 1024);
}

}  // namespace

int main(int argc, char** argv) {
    const int files = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const std::vector<int> round_trips = tavik_bench::int_list(argc > 3 ? argv[3] : "0,10,50");
    const std::size_t kib = argc > 4 ? std::stoul(argv[4]) : 16;
    if (::getenv("TAVIK_BINARY_DIR") == nullptr) {
        std::fprintf(stderr, "set TAVIK_BINARY_DIR to the build directory\n");
        return 2;
    }
    const bool have_aria2 = fs::exists("/usr/bin/aria2c");
    if (!have_aria2)
        std::printf("aria2c not installed (apt-get install aria2): its side is left out\n");

    tavik_test::temp_dir_t dir;
    tavik_test::fixture_zone_t zone{"BASE", 100, {}, {}};
    tavik_bench::publish_zone(dir / "root", zone, files, kib);
    const std::vector<tavik_test::fixture_zone_t> zones{zone};
    tavik_test::nginx_peer_t nginx(dir / "root");
    // The same URLs for every side: the list, then each file's content-addressed copy.
    std::vector<std::pair<std::string, std::string>> paths{{"/" + zone.dir_name() + "/version2.lst", "version2.lst"}};
    for (const auto& f : zone.files) {
        const std::string hex = tavik_test::hex_sha256(f.content);
        paths.push_back({"/stock/" + hex.substr(0, 2) + "/" + hex, f.name});
    }

    try {
        for (const int rtt : round_trips) {
            tavik_bench::delay_relay_t link(nginx.http_port(), std::chrono::milliseconds(rtt));
            const std::string host = "http://127.0.0.1:" + std::to_string(link.port());
            // What nginx and the link saw during `f`.
            const auto cost = [&](const std::function<void()>& f) {
                const std::size_t logged = nginx.access_log().size();
                const std::uint64_t connections = link.connections();
                const auto t0 = clock_type::now();
                f();
                cost_t c{seconds_since(t0), 0, double(link.connections() - connections), 0};
                const auto log = nginx.access_log();
                for (std::size_t i = logged; i < log.size(); ++i) {
                    c.requests += 1;
                    c.bytes += double(log[i].bytes_sent);
                }
                return c;
            };
            // One block per URL ("next" keeps the connections): the first run
            // keeps the server's Last-Modified as the file's time (nginx answers
            // 304 only to that exact date), the second asks If-Modified-Since it.
            const auto curl_config = [&](const fs::path& out, bool conditional) {
                const fs::path config = out.parent_path() / (out.filename().string() + ".curl");
                std::ofstream c(config.string());
                for (const auto& p : paths) {
                    const std::string file = (out / p.second).string();
                    if (&p != &paths.front())
                        c << "next\n";
                    c << "url = \"" << host << p.first << "\"\noutput = \"" << file << "\"\nremote-time\n";
                    if (conditional)
                        c << "time-cond = \"" << file << "\"\n";
                }
                return config.string();
            };
            const auto curl_side = [&](std::vector<std::string> extra) {
                return [&, extra](const fs::path& out) {
                    const auto args = [&](bool conditional) {
                        std::vector<std::string> a{"-sf", "--config", curl_config(out, conditional)};
                        a.insert(a.end(), extra.begin(), extra.end());
                        return a;
                    };
                    // Each run's list is written before its clock starts.
                    const auto first_args = args(false);
                    const cost_t first = cost([&] { program("/usr/bin/curl", first_args); });
                    const auto again_args = args(true);
                    const cost_t again = cost([&] { program("/usr/bin/curl", again_args); });
                    return std::make_pair(first, again);
                };
            };
            std::vector<side_t> sides;
            sides.push_back({"tavik-update (the service)",
                             [&](const fs::path&) {
                                 tavik_bench::service_instance_t ours(zones, host + "/" + zone.dir_name() + "/");
                                 // The wall time from the start request to the run's end line.
                                 double wall = 0;
                                 cost_t first = cost([&] { wall = ours.run(); });
                                 first.wall = wall;
                                 if (!ours.complete())
                                     throw std::runtime_error("our first update left files out");
                                 cost_t again = cost([&] { wall = ours.run(); });
                                 again.wall = wall;
                                 return std::make_pair(first, again);
                             },
                             {},
                             {}});
            sides.push_back({"curl, in sequence", curl_side({}), {}, {}});
            sides.push_back({"curl --parallel (50)", curl_side({"--parallel", "--no-progress-meter"}), {}, {}});
            if (have_aria2)
                sides.push_back({"aria2c -j 16",
                                 [&](const fs::path& out) {
                                     const fs::path list = out.parent_path() / (out.filename().string() + ".aria2");
                                     {
                                         std::ofstream l(list.string());
                                         for (const auto& p : paths)
                                             l << host << p.first << "\n  out=" << p.second << "\n";
                                     }
                                     std::vector<std::string> args{"-q",
                                                                   "-j",
                                                                   "16",
                                                                   "--file-allocation=none",
                                                                   "--auto-file-renaming=false",
                                                                   "--allow-overwrite=true",
                                                                   "--remote-time=true",
                                                                   "-d",
                                                                   out.string(),
                                                                   "-i",
                                                                   list.string()};
                                     const cost_t first = cost([&] { program("/usr/bin/aria2c", args); });
                                     args.push_back("--conditional-get=true");
                                     const cost_t again = cost([&] { program("/usr/bin/aria2c", args); });
                                     return std::make_pair(first, again);
                                 },
                                 {},
                                 {}});
            int run = 0;
            std::vector<std::function<void()>> order;
            for (auto& side : sides)
                order.push_back([&, s = &side] {
                    const fs::path out = dir / ("out" + std::to_string(run++));
                    fs::create_directories(out);
                    const auto costs = s->run(out);
                    s->first.push_back(costs.first);
                    s->again.push_back(costs.second);
                    fs::remove_all(out);
                });
            // Warm-up: nginx's worker and the page cache.
            program("/usr/bin/curl", {"-sf", "-o", "/dev/null", host + paths.front().first});
            for (int round = 0; round < rounds; ++round)
                tavik_bench::in_rotation(round, order);
            std::printf("round trip %d ms: %d files of %zu KiB and their list, %d rounds\n", rtt, files, kib, rounds);
            for (const auto& side : sides) {
                print_row(side.name, "first update", side.first);
                print_row(side.name, "nothing changed", side.again);
            }
            // Ratios within a round, where both sides met the same machine.
            for (std::size_t k = 1; k < sides.size(); ++k) {
                std::vector<double> first, again;
                for (std::size_t i = 0; i < sides[0].first.size(); ++i) {
                    first.push_back(sides[0].first[i].wall / sides[k].first[i].wall);
                    again.push_back(sides[0].again[i].wall / sides[k].again[i].wall);
                }
                const auto f = tavik_bench::spread(first), a = tavik_bench::spread(again);
                std::printf(
                    "  time ours / %-22s first update min %.2f median %.2f max %.2f; nothing changed min %.2f "
                    "median %.2f max %.2f\n",
                    sides[k].name.c_str(), f.min, f.median, f.max, a.min, a.median, a.max);
            }
            std::fflush(stdout);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
