// A large file from a local nginx (a sparse file, so it costs no disk to
// serve) through upd::url_fetcher_t, cut by a STOP once a given share of it
// is on disk, then fetched again by a new run, in interleaved rounds:
//   (a) without resuming (the size-limit call, as every download was before);
//   (b) with resuming (the listed-file call: the kept partial, Range, If-Range).
// Each line gives, for the fetch after the cut, its wall time (the resumed
// copy's digest check included) and the bytes nginx sent for it.
// Run by hand: resume_bench [MiB (1024)] [cut at % (90)] [rounds (3)]
// (TMPDIR on a tmpfs keeps the disk out of the figures.)
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "bench/spread.hpp"
#include "framework/log.hpp"
#include "net/partial_download.hpp"
#include "tests/net_test_context.hpp"
#include "tests/support/nginx_peer.hpp"
#include "tests/support/poll.hpp"
#include "tests/support/temp_dir.hpp"
#include "utils/hash.hpp"

namespace {

namespace fs = boost::filesystem;
using clock_type = std::chrono::steady_clock;

struct outcome_t {
    bool ok = false;
    double wall = 0;
    double bytes = 0;  // nginx's bytes sent for the fetch after the cut
};

std::uint64_t size_of(const fs::path& path) {
    boost::system::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const int percent = argc > 2 ? std::atoi(argv[2]) : 90;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
    log_threshold = cf_log_t::error;

    tavik_test::temp_dir_t dir;
    const std::uint64_t size = mib * 1024 * 1024;
    fs::create_directories(dir / "root");
    {
        const int fd = ::open((dir / "root" / "big.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0)
            return 1;
        ::close(fd);
    }
    const upd::url_fetcher_t::listed_file_t listed{size, file_sha256(dir / "root" / "big.bin")};
    const std::uint64_t cut_at = size / 100 * static_cast<std::uint64_t>(percent);
    tavik_test::nginx_peer_t nginx(dir / "root");
    std::printf("%llu MiB file, cut by a STOP at %d %%\n", static_cast<unsigned long long>(mib), percent);

    // The bytes of the last request nginx logged for `query`.
    auto bytes_sent_for = [&](const std::string& query) {
        const auto log = tavik_test::poll_until(
            [&] { return nginx.access_log(); },
            [&](const auto& lines) { return !lines.empty() && lines.back().request.find(query) != std::string::npos; });
        return log.empty() ? 0.0 : double(log.back().bytes_sent);
    };

    auto run = [&](int round, bool resume) {
        const std::string query = "?r" + std::to_string(round) + (resume ? "b" : "a");
        const upd::url_t url("http://localhost:" + std::to_string(nginx.http_port()) + "/big.bin" + query);
        const fs::path path = dir / ("got" + query.substr(1));
        const fs::path growing =
            resume ? upd::partial_download_t(dir.path(), url.to_string(), listed.size, listed.sha256).path() : path;
        auto fetch = [&](upd::url_fetcher_t& fetcher) {
            if (resume)
                fetcher.get_to_file(url, path, listed);
            else
                fetcher.get_to_file(url, path, listed.size);
        };
        {
            tavik_test::net_context_t cut;
            auto fetcher = cut.make_fetcher(std::chrono::seconds(10));
            std::atomic<bool> done{false};
            auto stopper = std::async(std::launch::async, [&] {
                while (!done && size_of(growing) < cut_at)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                cut.cancel();
            });
            try {
                fetch(*fetcher);
            } catch (const std::exception&) {
            }
            done = true;
            stopper.get();
        }
        outcome_t o;
        tavik_test::net_context_t next;
        auto fetcher = next.make_fetcher(std::chrono::seconds(10));
        const auto t0 = clock_type::now();
        try {
            fetch(*fetcher);
            o.ok = size_of(path) == size;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "fetch failed: %s\n", e.what());
        }
        o.wall = std::chrono::duration<double>(clock_type::now() - t0).count();
        o.bytes = bytes_sent_for(query);
        fs::remove(path);
        return o;
    };

    std::vector<double> a_s, a_bytes, b_s, b_bytes;
    for (int r = 0; r < rounds; ++r) {
        outcome_t a, b;
        tavik_bench::in_turns(
            r, [&] { a = run(r, false); }, [&] { b = run(r, true); });
        std::printf("round %d: from zero %s %.3f s %.0f bytes; resumed %s %.3f s %.0f bytes (%.2f %% of the file)\n", r,
                    a.ok ? "ok" : "FAILED", a.wall, a.bytes, b.ok ? "ok" : "FAILED", b.wall, b.bytes,
                    100.0 * b.bytes / double(size));
        std::fflush(stdout);
        a_s.push_back(a.wall);
        a_bytes.push_back(a.bytes / 1048576);
        b_s.push_back(b.wall);
        b_bytes.push_back(b.bytes / 1048576);
    }
    // What of (b)'s time is the digest check of the whole resumed copy.
    const auto h0 = clock_type::now();
    file_sha256(dir / "root" / "big.bin");
    std::printf("digest of the whole file: %.3f s\n", std::chrono::duration<double>(clock_type::now() - h0).count());
    std::printf("(a) fetched again from zero\n");
    tavik_bench::print_spread("wall s", a_s);
    tavik_bench::print_spread("MiB sent", a_bytes);
    std::printf("(b) resumed\n");
    tavik_bench::print_spread("wall s", b_s);
    tavik_bench::print_spread("MiB sent", b_bytes);
    return 0;
}
