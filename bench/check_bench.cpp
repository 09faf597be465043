// Benchmark of the check stage and the LZMA unpacker against the system's
// tools, on the same files in one temporary directory:
//   (a) check stage over changed files vs openssl dgst -sha256 + -md5 (the fair
//       comparator) and sha256sum (which uses no SHA extensions),
//   (b) check stage over unchanged cached files vs a plain loop of stat calls,
//   (c) lzma_unpack_file vs xz -d --format=lzma.
// Usage: check_bench [--quick]   (--quick: 1/16 of the data, for smoke runs)
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "framework/log.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/lzma_fixture.hpp"
#include "tests/support/main_loop.hpp"
#include "tests/support/temp_dir.hpp"
#include "update/cache_store.hpp"
#include "update/file_checker.hpp"
#include "update/lzma_unpack.hpp"
#include "update/progress.hpp"
#include "utils/synchronizer.hpp"

namespace fs = boost::filesystem;
using clock_type = std::chrono::steady_clock;

namespace {

double seconds_of(const std::function<void()>& work) {
    const auto start = clock_type::now();
    work();
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

double best_of(int runs, const std::function<void()>& work) {
    double best = 1e30;
    for (int i = 0; i < runs; ++i)
        best = std::min(best, seconds_of(work));
    return best;
}

void shell(const std::string& command) {
    auto result = tavik_test::run_child("/bin/sh", {"-c", command}, {});
    if (result.exit_status != 0)
        throw std::runtime_error("command failed: " + command + ": " + result.err);
}

std::string quote(const fs::path& p) { return "'" + p.string() + "'"; }

void write_bytes(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p.string(), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + p.string());
}

// Incompressible bytes, fast to make.
std::string random_bytes(std::size_t size, std::uint64_t seed) {
    std::string out(size, '\0');
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(&out[i], &x, 8);
    }
    return out;
}

// Text-like bytes that compress about as well as the servers' lists.
std::string text_bytes(std::size_t size) {
    std::string out;
    out.reserve(size + 64);
    std::uint64_t x = 88172645463325252ull;
    while (out.size() < size) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        out += "bases/av-" + std::to_string(x % 100000) + ".kdc;" + std::to_string(x % 977) + ";" +
               std::to_string((x >> 20) % 1000000) + "\n";
    }
    out.resize(size);
    return out;
}

void wait_past_ctime(const fs::path& p) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0)
        throw std::runtime_error("stat failed");
    while (std::time(nullptr) <= st.st_ctime)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

class null_delegate_t : public upd::progress_t::delegate_t {
public:
    void on_prepare_progress(const kx::UpdatePrepareProgress&) override {}
    void on_check_progress(const kx::UpdateCheckProgress&) override {}
    void on_download_progress(const kx::UpdateDownloadProgress&) override {}
};

// The main thread's loop, so that the stage's progress hand-offs are real.
using tavik_test::main_loop_t;

// The updater fills the checker's path set before the stage; that is not
// timed here: the set is swapped in and out again.
void run_check(main_loop_t& loop, upd::cache_store_t& cache, std::set<std::string>& paths) {
    upd::utils::synchronizer_t synchronizer;
    null_delegate_t delegate;
    upd::progress_t progress(loop.strand, synchronizer, nullptr, &delegate);
    upd::file_checker_t checker(&cache, &synchronizer);
    checker.paths().swap(paths);
    checker.check(progress);
    checker.paths().swap(paths);
}

void report(const char* what, double ours, const char* other_name, double other) {
    std::printf("  %-44s %8.3f s   %-34s %8.3f s   ratio %.2f\n", what, ours, other_name, other, ours / other);
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const int scale = quick ? 16 : 1;
    log_threshold = cf_log_t::error;  // no logger installed: keep the start-up queue empty
    tavik_test::temp_dir_t dir;
    main_loop_t loop;

    // (a) changed files: every file is read and hashed once.
    const std::size_t file_size = 16u << 20;
    const int file_count = 64 / scale;
    fs::create_directories(dir / "changed");
    std::vector<std::string> changed;
    std::string file_list;
    for (int i = 0; i < file_count; ++i) {
        auto p = dir / "changed" / ("file" + std::to_string(i));
        write_bytes(p, random_bytes(file_size, i + 1));
        changed.push_back(p.string());
        file_list += " " + quote(p);
    }
    const double mib = double(file_size) * file_count / (1 << 20);
    std::printf("(a) check stage over %d changed files, %.0f MiB (page cache warm)\n", file_count, mib);
    const double sha256sum = best_of(2, [&] { shell("sha256sum" + file_list + " > /dev/null"); });
    const double openssl = best_of(2, [&] {
        shell("openssl dgst -sha256" + file_list + " > /dev/null");
        shell("openssl dgst -md5" + file_list + " > /dev/null");
    });
    const double check_changed = best_of(2, [&] {
        upd::cache_store_t cache;  // empty: every file counts as changed
        std::set<std::string> paths(changed.begin(), changed.end());
        run_check(loop, cache, paths);
    });
    // openssl uses the processor's SHA extensions, as our digests do; it is
    // the fair comparator. sha256sum is shown for reference only.
    report("check stage (SHA-256 + MD5, one pass)", check_changed, "openssl dgst -sha256 + -md5", openssl);
    report("check stage (SHA-256 + MD5, one pass)", check_changed, "sha256sum (SHA-256 only)", sha256sum);
    std::printf("  throughput: check %.0f MiB/s, openssl both %.0f MiB/s, sha256sum %.0f MiB/s\n",
                mib / check_changed, mib / openssl, mib / sha256sum);
    std::printf("  the fair comparator is openssl dgst (both digests, SHA extensions like ours);\n"
                "  coreutils sha256sum uses no SHA extensions, so its ratio flatters the check stage\n");
    fs::remove_all(dir / "changed");

    // (b) unchanged cached files: the stage only stats and looks up.
    const int small_count = 20000 / scale;
    std::vector<std::string> unchanged;
    for (int i = 0; i < small_count; ++i) {
        auto sub = dir / "unchanged" / ("d" + std::to_string(i / 1000));
        if (i % 1000 == 0)
            fs::create_directories(sub);
        auto p = sub / ("f" + std::to_string(i));
        write_bytes(p, "contents of " + std::to_string(i));
        unchanged.push_back(p.string());
    }
    std::sort(unchanged.begin(), unchanged.end());
    wait_past_ctime(unchanged.back());
    upd::cache_store_t cache;
    std::set<std::string> unchanged_set(unchanged.begin(), unchanged.end());
    run_check(loop, cache, unchanged_set);  // fills the cache
    const double check_unchanged = best_of(5, [&] { run_check(loop, cache, unchanged_set); });
    const double stat_loop = best_of(5, [&] {
        struct stat st;
        for (const auto& p : unchanged)
            if (::stat(p.c_str(), &st) != 0)
                throw std::runtime_error("stat failed");
    });
    std::printf("(b) check stage over %d unchanged cached files\n", small_count);
    report("check stage (stat + cache lookup)", check_unchanged, "loop of stat()", stat_loop);

    // (c) one packed file of 32 MiB unpacked.
    const std::size_t unpacked_size = (32u << 20) / scale;
    auto packed = tavik_test::write_lzma_file(dir / "big.lzma", text_bytes(unpacked_size));
    auto ours_out = dir / "big.ours";
    auto xz_out = dir / "big.xz";
    const double ours = best_of(3, [&] { lzma_unpack_file(packed, ours_out); });
    const double xz =
        best_of(3, [&] { shell("xz -d --format=lzma -c " + quote(packed) + " > " + quote(xz_out)); });
    if (fs::file_size(ours_out) != unpacked_size || fs::file_size(xz_out) != unpacked_size)
        throw std::runtime_error("unpacked sizes differ");
    std::printf("(c) unpacking %zu MiB (packed %ju bytes)\n", unpacked_size >> 20, fs::file_size(packed));
    report("lzma_unpack_file", ours, "xz -d --format=lzma", xz);
    return 0;
}
