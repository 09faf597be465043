// The whole service under the ConfigD stand-in: (1) the CPU time of a ready, idle
// service over a stretch of seconds (it sends MY_STAT_NOTIFICATION every second);
// (2) a whole online update of one zone from a local nginx, installed by the
// stand-in, against shell scripts that do the same work with curl, sha256sum and
// xz, in interleaved rounds on fresh installations.
// Run by hand: service_bench [idle seconds (60)] [files (2000)] [pairs (3)] [KiB per file (4)] [service]
// (with "service" the scripts are left out, e.g. to compare two builds of the service)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "bench/spread.hpp"
#include "tests/service_test_context.hpp"

namespace {

using namespace tavik_test;
using clock_type = std::chrono::steady_clock;

// User plus system CPU seconds of a process so far, from /proc.
double process_cpu(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15)
            stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU seconds of the children this process has reaped, user plus system.
double children_cpu() {
    rusage ru{};
    ::getrusage(RUSAGE_CHILDREN, &ru);
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

void idle_cost(int seconds) {
    service_world_t world({make_zone("BASE", 2)}, false);
    tavik_tools::service_process_t service(service_options());
    tavik_tools::configd_settings_t settings;
    settings.config = world.config();
    settings.config.set_log_level(kx::LOG_LEVEL_NOTICE);
    tavik_tools::configd_peer_t configd(service, settings);
    if (!configd.wait_ready(std::chrono::seconds(20))) {
        std::fprintf(stderr, "the service did not start:\n%s\n", service.stderr_text().c_str());
        std::exit(1);
    }
    const double cpu0 = process_cpu(service.pid());
    const auto start = clock_type::now();
    int stats = 0;
    const auto end = start + std::chrono::seconds(seconds);
    while (clock_type::now() < end) {
        try {
            auto m = configd.serve_one(std::chrono::milliseconds(200));
            if (m && m->tag() == from_service_t::MY_STAT_NOTIFICATION)
                ++stats;
        } catch (const tavik_tools::peer_timeout_t&) {
        }
    }
    const double wall = std::chrono::duration<double>(clock_type::now() - start).count();
    const double cpu = process_cpu(service.pid()) - cpu0;
    std::printf("idle: %.1f s, %d statistics messages, %.3f CPU s = %.4f %% of one core\n", wall, stats, cpu,
                100.0 * cpu / wall);
}

struct measure_t {
    double wall = 0;
    double cpu = 0;
};

// The service: start under the stand-in, one online run, installed.
measure_t service_run(const std::vector<fixture_zone_t>& zones) {
    service_world_t world(zones);
    tavik_tools::service_process_t service(service_options());
    tavik_tools::configd_settings_t settings;
    settings.config = world.config();
    settings.config.set_log_level(kx::LOG_LEVEL_NOTICE);
    tavik_tools::configd_peer_t configd(service, settings);
    if (!configd.wait_ready(std::chrono::seconds(20)))
        throw std::runtime_error("the service did not start: " + service.stderr_text());
    const double cpu0 = process_cpu(service.pid());
    const auto t0 = clock_type::now();
    // The run's work ends once the stand-in has installed its files; the end of the
    // run is only seen with the next statistics, up to a second later.
    auto t1 = t0;
    double cpu1 = cpu0;
    tavik_tools::configd_observer_t observer;
    observer.on_message = [&](const from_service_t& message) {
        if (message.tag() == from_service_t::INSTALL_UPDATES_REQUEST) {
            t1 = clock_type::now();
            cpu1 = process_cpu(service.pid());
        }
    };
    auto outcome = configd.run_update(std::nullopt, std::chrono::minutes(10), observer);
    measure_t m;
    m.wall = std::chrono::duration<double>(t1 - t0).count();
    m.cpu = cpu1 - cpu0;
    if (!outcome.started || outcome.error || !world.missing_files().empty())
        throw std::runtime_error("the run failed: " + service.stderr_text());
    return m;
}

// The same work by a shell script: fetch every file (packed ones as .lzma), unpack,
// check every digest, move into the installed directory. `per_file`: one curl and
// one sha256sum per file, as the zone benchmark's script does; otherwise one curl
// for all files (its connections kept alive) and one sha256sum for all.
measure_t script_run(const std::vector<fixture_zone_t>& zones, bool per_file) {
    service_world_t world(zones);
    const auto work = world.dir() / "script";
    boost::filesystem::create_directories(work);
    std::ofstream list((work / "list").string());
    for (const auto& zone : zones) {
        const std::string base = world.server_url(zone);
        for (const auto& file : zone.files)
            list << base << (file.packed ? file.name + ".lzma" : file.name) << " " << hex_sha256(file.content) << " "
                 << (file.packed ? "packed" : "-") << " " << file.name << "\n";
    }
    list.close();
    const std::string target = world.inst().local_dir(zones.front().kind).string();
    std::ofstream script((work / "run.sh").string());
    script << "set -e\ncd '" << work.string() << "'\n";
    if (per_file) {
        script << "while read -r url sha packed name; do\n"
               << "  if [ \"$packed\" = packed ]; then curl -sf -o \"$name.lzma\" \"$url\";"
               << " xz -dc --format=lzma \"$name.lzma\" > \"$name\"; rm \"$name.lzma\";\n"
               << "  else curl -sf -o \"$name\" \"$url\"; fi\n"
               << "  echo \"$sha  $name\" | sha256sum -c --quiet -\n"
               << "  mv \"$name\" '" << target << "/'\"$name\"\n"
               << "done < list\n";
    } else {
        script << "while read -r url sha packed name; do o=\"$name\"; [ \"$packed\" = packed ] && o=\"$name.lzma\";"
               << " printf 'url = \"%s\"\\noutput = \"%s\"\\n' \"$url\" \"$o\"; done < list > curl.cfg\n"
               << "curl -sf -K curl.cfg\n"
               << "while read -r url sha packed name; do [ \"$packed\" = packed ] &&"
               << " { xz -dc --format=lzma \"$name.lzma\" > \"$name\"; rm \"$name.lzma\"; }; echo \"$sha  $name\";"
               << " done < list > digests\n"
               << "sha256sum --quiet -c digests\n"
               << "while read -r sha name; do mv \"$name\" '" << target << "/'\"$name\"; done < digests\n";
    }
    script.close();
    const double cpu0 = children_cpu();
    const auto t0 = clock_type::now();
    const int rc =
        std::system(("env -u CURL_CA_BUNDLE -u SSL_CERT_DIR bash '" + (work / "run.sh").string() + "'").c_str());
    measure_t m;
    m.wall = std::chrono::duration<double>(clock_type::now() - t0).count();
    m.cpu = children_cpu() - cpu0;
    if (rc != 0 || !world.missing_files().empty())
        throw std::runtime_error("the script failed");
    return m;
}

double median(const std::vector<double>& v) {
    return tavik_bench::spread(v).median;
}

}  // namespace

int main(int argc, char* argv[]) {
    const int idle_seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    const int files = argc > 2 ? std::atoi(argv[2]) : 2000;
    const int pairs = argc > 3 ? std::atoi(argv[3]) : 3;
    const int kib = argc > 4 ? std::atoi(argv[4]) : 4;
    const bool service_only = argc > 5 && std::string(argv[5]) == "service";
    if (::getenv("TAVIK_BINARY_DIR") == nullptr) {
        std::fprintf(stderr, "set TAVIK_BINARY_DIR to the build directory\n");
        return 2;
    }
    if (idle_seconds > 0)
        idle_cost(idle_seconds);
    if (files <= 0 || pairs <= 0)
        return 0;
    const std::vector<fixture_zone_t> zones = {
        make_zone("BASE", files, 100, std::string(std::size_t(std::max(kib, 1)) * 1024, 'z'))};
    struct side_t {
        const char* name;
        std::function<measure_t()> run;
        std::vector<double> wall, cpu;
    };
    std::vector<side_t> sides = {
        {"service", [&] { return service_run(zones); }, {}, {}},
        {"script, per file", [&] { return script_run(zones, true); }, {}, {}},
        {"script, one curl", [&] { return script_run(zones, false); }, {}, {}},
    };
    if (service_only)
        sides.resize(1);
    try {
        for (int i = 0; i < pairs; ++i)
            // The side that goes first rotates.
            for (std::size_t k = 0; k < sides.size(); ++k) {
                side_t& side = sides[(k + i) % sides.size()];
                const measure_t m = side.run();
                side.wall.push_back(m.wall);
                side.cpu.push_back(m.cpu);
            }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    std::printf("online update of %d files (about %d KiB each, a third packed), %d rounds:\n", files, kib, pairs);
    for (const auto& side : sides)
        std::printf("%-17s wall min %.2f median %.2f max %.2f s; CPU median %.2f s; service/this %.2f\n", side.name,
                    *std::min_element(side.wall.begin(), side.wall.end()), median(side.wall),
                    *std::max_element(side.wall.begin(), side.wall.end()), median(side.cpu),
                    median(sides[0].wall) / median(side.wall));
    return 0;
}
