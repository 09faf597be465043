// Downloads from a local nginx through upd::url_fetcher_t (with a main loop on
// a thread of its own and a byte counter that hands every count to it, as an
// update run does) and with curl, in interleaved rounds: one large file over
// http, many small files over http, one large file over https. The small files
// go to curl three ways: with its defaults (one process, one reused
// connection), with "Connection: close" (a connection per file), and with
// --parallel. Each side of a round writes new files into an empty directory of
// its own, and the side that goes first rotates from round to round.
// Run by hand: http_bench [--plain-wait] [MiB of the large file] [number of small files] [rounds]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "bench/spread.hpp"
#include "tests/net_test_context.hpp"
#include "tests/support/nginx_peer.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_pki.hpp"
#include "utils/event_loop.hpp"
#include "utils/synchronizer.hpp"

namespace {

using tavik_bench::spread;
using tavik_bench::spread_t;

struct measure_t {
    double wall = 0;  // seconds
    double cpu = 0;   // seconds, user + system
};

double seconds(const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

// Every thread of this process: the worker (this thread) and the main loop.
double self_cpu() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return seconds(ru.ru_utime) + seconds(ru.ru_stime);
}

measure_t measure_self(const std::function<void()>& f) {
    const double cpu0 = self_cpu();
    const auto t0 = std::chrono::steady_clock::now();
    f();
    measure_t m;
    m.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    m.cpu = self_cpu() - cpu0;
    return m;
}

// curl looks at CURL_CA_BUNDLE and SSL_CERT_DIR before SSL_CERT_FILE; the
// test CA is given on the command line instead.
measure_t measure_curl(const std::vector<std::string>& args) {
    std::vector<char*> argv{const_cast<char*>("/usr/bin/curl")};
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::unsetenv("CURL_CA_BUNDLE");
        ::unsetenv("SSL_CERT_DIR");
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    rusage ru{};
    ::wait4(pid, &status, 0, &ru);
    measure_t m;
    m.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    m.cpu = seconds(ru.ru_utime) + seconds(ru.ru_stime);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        std::fprintf(stderr, "curl failed with status %d\n", status);
    return m;
}

using curl_args_t = std::function<std::vector<std::string>(const boost::filesystem::path&)>;

// One way of running curl in a case: its row's name, its arguments for an
// output directory, and its measurements.
struct curl_side_t {
    const char* name;
    curl_args_t args;
    std::vector<measure_t> runs;
};

// One case: what it moves, our side and the curl sides it is compared with.
struct case_t {
    const char* name;
    double bytes = 0;
    int files = 1;
    std::function<void(const boost::filesystem::path&)> ours;
    std::vector<curl_side_t> curls;
    std::vector<measure_t> ours_runs;
};

void report(const case_t& c) {
    const double gib = c.bytes / (1024.0 * 1024.0 * 1024.0);
    const double amount = c.files > 1 ? c.files : c.bytes / (1024.0 * 1024.0);
    const char* unit = c.files > 1 ? "files/s" : "MiB/s";
    const auto line = [](const char* what, const spread_t& s) {
        std::printf("    %-20s min %8.3f  median %8.3f  max %8.3f\n", what, s.min, s.median, s.max);
    };
    const auto side = [&](const char* who, const std::vector<measure_t>& runs) {
        std::vector<double> rate, cpu;
        for (const auto& m : runs) {
            rate.push_back(amount / m.wall);
            cpu.push_back(m.cpu / gib);
        }
        std::printf("  %s\n", who);
        line(unit, spread(rate));
        line("CPU s/GiB", spread(cpu));
    };
    const auto walls = [](const std::vector<measure_t>& runs) {
        std::vector<double> v;
        for (const auto& m : runs)
            v.push_back(m.wall);
        return spread(v);
    };
    const auto cpus = [](const std::vector<measure_t>& runs) {
        std::vector<double> v;
        for (const auto& m : runs)
            v.push_back(m.cpu);
        return spread(v);
    };
    std::printf("%s (%zu rounds)\n", c.name, c.ours_runs.size());
    side("ours", c.ours_runs);
    for (const auto& k : c.curls) {
        side(k.name, k.runs);
        // Ratios within a round, where both sides met the same machine.
        std::vector<double> time_ratio, cpu_ratio;
        for (std::size_t i = 0; i < c.ours_runs.size(); ++i) {
            time_ratio.push_back(c.ours_runs[i].wall / k.runs[i].wall);
            cpu_ratio.push_back(c.ours_runs[i].cpu / k.runs[i].cpu);
        }
        line("time, ours/this", spread(time_ratio));
        line("CPU, ours/this", spread(cpu_ratio));
        std::printf("    medians: ours %.1f %s, this %.1f %s; time ours/this %.3f, CPU ours/this %.3f\n",
                    amount / walls(c.ours_runs).median, unit, amount / walls(k.runs).median, unit,
                    walls(c.ours_runs).median / walls(k.runs).median, cpus(c.ours_runs).median / cpus(k.runs).median);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    const auto plain = std::find(args.begin(), args.end(), "--plain-wait");
    const bool plain_wait = plain != args.end();
    if (plain_wait)
        args.erase(plain);
    const std::uint64_t big_mib = args.size() > 0 ? std::stoull(args[0]) : 1024;
    const int small_files = args.size() > 1 ? std::stoi(args[1]) : 1000;
    const int rounds = args.size() > 2 ? std::stoi(args[2]) : 5;
    const std::size_t small_size = 16 * 1024;

    const auto& pki = tavik_test::test_pki_t::instance();
    pki.trust_in_this_process();
    tavik_test::temp_dir_t dir;
    const auto root = dir / "root";
    boost::filesystem::create_directories(root / "small");
    {
        std::ofstream big((root / "big.bin").string(), std::ios::binary);
        const std::string block(1 << 20, 'B');
        for (std::uint64_t i = 0; i < big_mib; ++i)
            big.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    for (int i = 0; i < small_files; ++i)
        dir.write("root/small/" + std::to_string(i) + ".bin", std::string(small_size, static_cast<char>('a' + i % 26)));

    tavik_test::nginx_peer_t nginx(root);
    const std::string http = "http://127.0.0.1:" + std::to_string(nginx.http_port()) + "/";
    const std::string https = "https://localhost:" + std::to_string(nginx.https_port()) + "/";
    const double big_bytes = static_cast<double>(big_mib) * 1024 * 1024;

    // The service's hand-off (the worker spins briefly, the main loop watches
    // for hand-offs before it blocks), or with --plain-wait both sleep at once.
    if (plain_wait)
        upd::utils::synchronizer_t::set_spin_window(std::chrono::nanoseconds(0));
    std::printf("hand-off: %s\n", plain_wait ? "plain wait" : "the service's (worker spins, main loop watches)");
    tavik_test::net_context_t context(plain_wait ? std::chrono::microseconds(0) : upd::utils::default_idle_window);
    log_threshold = cf_log_t::info;  // no Debug lines in the measurement
    auto fetcher = context.make_fetcher(std::chrono::seconds(10));

    // curl's list of the small files, rewritten for each output directory.
    const auto small_config = [&](const boost::filesystem::path& out) {
        const auto path = dir / "curl.conf";
        std::ofstream config(path.string());
        for (int i = 0; i < small_files; ++i) {
            const std::string name = std::to_string(i) + ".bin";
            config << "url = \"" << http << "small/" << name << "\"\noutput = \"" << (out / name).string() << "\"\n";
        }
        return path.string();
    };

    std::vector<case_t> cases;
    cases.push_back({"(a) one large file, http",
                     big_bytes,
                     1,
                     [&](const boost::filesystem::path& out) {
                         fetcher->get_to_file(upd::url_t(http + "big.bin"), out / "big.bin");
                     },
                     {{"curl",
                       [&](const boost::filesystem::path& out) {
                           return std::vector<std::string>{"-s", "-o", (out / "big.bin").string(), http + "big.bin"};
                       },
                       {}}},
                     {}});
    cases.push_back(
        {"(b) small files, http",
         static_cast<double>(small_files) * small_size,
         small_files,
         [&](const boost::filesystem::path& out) {
             for (int i = 0; i < small_files; ++i) {
                 const std::string name = std::to_string(i) + ".bin";
                 fetcher->get_to_file(upd::url_t(http + "small/" + name), out / name);
             }
         },
         {{"curl, its defaults: one process, one reused connection",
           [&](const boost::filesystem::path& out) {
               return std::vector<std::string>{"-s", "--config", small_config(out)};
           },
           {}},
          {"curl, one process, \"Connection: close\" (a connection per file)",
           [&](const boost::filesystem::path& out) {
               return std::vector<std::string>{"-s", "-H", "Connection: close", "--config", small_config(out)};
           },
           {}},
          {"curl --parallel (at most 50 at once, its default)",
           [&](const boost::filesystem::path& out) {
               // -s alone still leaves the parallel progress meter on.
               return std::vector<std::string>{"-s", "--no-progress-meter", "--parallel", "--config",
                                               small_config(out)};
           },
           {}}},
         {}});
    cases.push_back(
        {"(c) one large file, https",
         big_bytes,
         1,
         [&](const boost::filesystem::path& out) {
             fetcher->get_to_file(upd::url_t(https + "big.bin"), out / "big.bin");
         },
         {{"curl",
           [&](const boost::filesystem::path& out) {
               return std::vector<std::string>{
                   "-s", "--cacert", pki.ca_file().string(), "-o", (out / "big.bin").string(), https + "big.bin"};
           },
           {}}},
         {}});

    // Warm-up: nginx's workers, the page cache, the TLS session set-up.
    {
        const auto warm = dir / "warm";
        boost::filesystem::create_directories(warm);
        fetcher->get_to_file(upd::url_t(https + "small/0.bin"), warm / "0.bin");
        measure_curl({"-s", "-o", (warm / "c.bin").string(), http + "small/0.bin"});
        boost::filesystem::remove_all(warm);
    }

    int run = 0;
    const auto fresh_dir = [&] {
        const auto out = dir / ("out" + std::to_string(run++));
        boost::filesystem::create_directories(out);
        return out;
    };
    for (int round = 0; round < rounds; ++round) {
        for (auto& c : cases) {
            std::vector<std::function<void()>> sides{[&] {
                const auto out = fresh_dir();
                c.ours_runs.push_back(measure_self([&] { c.ours(out); }));
                boost::filesystem::remove_all(out);
            }};
            for (auto& k : c.curls)
                // The side runs after the loop's reference is gone: it keeps the element's address.
                sides.push_back([&, curl = &k] {
                    const auto out = fresh_dir();
                    curl->runs.push_back(measure_curl(curl->args(out)));
                    boost::filesystem::remove_all(out);
                });
            tavik_bench::in_rotation(round, sides);
        }
    }

    for (const auto& c : cases)
        report(c);
    const auto seen = context.stat_bytes();
    std::printf("byte counts handed to the main thread: sent %u, received %u\n", seen.first, seen.second);
    return 0;
}
