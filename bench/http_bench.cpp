// Downloads from a local nginx through upd::url_fetcher_t (with a real main
// loop, progress reporter and statistics store) and with curl in the same
// run: one 1 GiB file, then 1,000 files of 16 KiB, one connection per file.
// Run by hand: http_bench [MiB of the big file] [number of small files]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "tests/net_test_context.hpp"
#include "tests/support/nginx_peer.hpp"
#include "tests/support/temp_dir.hpp"
#include "utils/event_loop.hpp"
#include "utils/synchronizer.hpp"

namespace {

struct measure_t {
    double wall = 0;  // seconds
    double cpu = 0;   // seconds, user + system
};

double seconds(const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

double self_cpu() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return seconds(ru.ru_utime) + seconds(ru.ru_stime);
}

template <class F>
measure_t measure_self(F&& f) {
    const double cpu0 = self_cpu();
    const auto t0 = std::chrono::steady_clock::now();
    f();
    measure_t m;
    m.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    m.cpu = self_cpu() - cpu0;
    return m;
}

measure_t measure_curl(const std::vector<std::string>& args) {
    std::vector<char*> argv{const_cast<char*>("/usr/bin/curl")};
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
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

void report(const char* what, const measure_t& ours, const measure_t& curl, double bytes, int files) {
    const double mib = bytes / (1024.0 * 1024.0);
    const double gib = bytes / (1024.0 * 1024.0 * 1024.0);
    std::printf("%s\n", what);
    std::printf("  fetcher: %8.1f MiB/s %9.1f files/s %7.3f CPU s/GiB (wall %.3f s, cpu %.3f s)\n", mib / ours.wall,
                files / ours.wall, ours.cpu / gib, ours.wall, ours.cpu);
    std::printf("  curl:    %8.1f MiB/s %9.1f files/s %7.3f CPU s/GiB (wall %.3f s, cpu %.3f s)\n", mib / curl.wall,
                files / curl.wall, curl.cpu / gib, curl.wall, curl.cpu);
    std::printf("  fetcher/curl: speed %.2f, CPU per GiB %.2f\n", curl.wall / ours.wall,
                (ours.cpu / gib) / (curl.cpu / gib));
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t big_mib = argc > 1 ? std::stoull(argv[1]) : 1024;
    const int small_files = argc > 2 ? std::stoi(argv[2]) : 1000;
    const std::size_t small_size = 16 * 1024;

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
    const auto out = dir / "out";
    boost::filesystem::create_directories(out);

    tavik_test::nginx_peer_t nginx(root);
    const std::string base = "http://127.0.0.1:" + std::to_string(nginx.http_port()) + "/";
    const double big_bytes = static_cast<double>(big_mib) * 1024 * 1024;

    // curl once, for the reference figures.
    measure_curl({"-s", "-o", (out / "warm").string(), base + "small/0.bin"});
    const auto curl_big = measure_curl({"-s", "-o", (out / "big").string(), base + "big.bin"});
    boost::filesystem::remove(out / "big");
    std::ofstream config((dir / "curl.conf").string());
    for (int i = 0; i < small_files; ++i) {
        const std::string name = std::to_string(i) + ".bin";
        config << "url = \"" << base << "small/" << name << "\"\noutput = \"" << (out / ("c" + name)).string()
               << "\"\n";
    }
    config.close();
    // One connection per file, like the fetcher (which always sends "Connection: close").
    const auto curl_small =
        measure_curl({"-s", "-H", "Connection: close", "--config", (dir / "curl.conf").string()});

    // The hand-off to the main thread, from the plain wait to what the service runs.
    struct mode_t {
        const char* name;
        std::chrono::microseconds worker_spin;
        std::chrono::microseconds main_idle_window;
    };
    using std::chrono::microseconds;
    const mode_t modes[] = {
        {"plain wait: worker sleeps at once, main loop blocks at once", microseconds(0), microseconds(0)},
        {"worker spins before it sleeps, main loop blocks at once", microseconds(20), microseconds(0)},
        {"worker spins, main loop polls before it blocks (the service's loop)", microseconds(20),
         upd::utils::default_idle_window},
    };
    log_threshold = cf_log_t::info;  // no Debug lines in the measurement
    for (const auto& mode : modes) {
        upd::utils::synchronizer_t::set_spin_window(mode.worker_spin);
        tavik_test::net_context_t context(mode.main_idle_window);
        log_threshold = cf_log_t::info;
        auto fetcher = context.make_fetcher(std::chrono::seconds(10));
        fetcher->get_to_file(upd::url_t(base + "small/0.bin"), out / "warm");

        const auto ours_big =
            measure_self([&] { fetcher->get_to_file(upd::url_t(base + "big.bin"), out / "big"); });
        boost::filesystem::remove(out / "big");
        const auto ours_small = measure_self([&] {
            for (int i = 0; i < small_files; ++i) {
                const std::string name = std::to_string(i) + ".bin";
                fetcher->get_to_file(upd::url_t(base + "small/" + name), out / name);
            }
        });
        std::printf("== %s\n", mode.name);
        report("(a) one file", ours_big, curl_big, big_bytes, 1);
        report("(b) small files", ours_small, curl_small, static_cast<double>(small_files) * small_size, small_files);
        const auto seen = context.stat_bytes();
        std::printf("network usage seen by the statistics: sent %u, received %u bytes\n", seen.first, seen.second);
    }
    return 0;
}
