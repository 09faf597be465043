// A fleet of installations, each with its own tavik-update under its own
// ConfigD stand-in, updating one zone at once from one local nginx: through
// one real squid that caches, and direct, with their starts all at once or
// spread evenly over some seconds. Per row: requests and bytes the origin
// served, squid's hits and misses, how often the origin sent each file
// (min/median/max over the files) and the wall time from the first start to
// the last end. The origin's files are dated a day back, as a server's long
// published files are, so that squid's default freshness keeps them.
// Run by hand: fleet_bench [--digest] [--collapsed] [files (200)] [fleet sizes (1,10,50)] [spreads s (0,60)] [KiB (16)]
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "bench/arguments.hpp"
#include "bench/served_tree.hpp"
#include "bench/service_instance.hpp"
#include "bench/spread.hpp"
#include "tests/support/nginx_peer.hpp"
#include "tests/support/squid_peer.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = boost::filesystem;
using clock_type = std::chrono::steady_clock;

// Every file and folder under `root` dated `age` back.
void age_tree(const fs::path& root, std::chrono::seconds age) {
    const std::time_t then = std::time(nullptr) - age.count();
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it)
        fs::last_write_time(it->path(), then);
}

// The path of an access log's request line, in origin form ("GET /stock/ab/ab12 HTTP/1.1")
// or in absolute form ("GET http://host:port/stock/ab/ab12 HTTP/1.1").
std::string request_path(const std::string& request) {
    const auto a = request.find(' ');
    const auto b = request.rfind(' ');
    if (a == std::string::npos || b <= a)
        return request;
    std::string target = request.substr(a + 1, b - a - 1);
    const auto scheme = target.find("://");
    if (scheme != std::string::npos)
        target = target.substr(std::min(target.size(), target.find('/', scheme + 3)));
    return target;
}

// Waits until every member of the fleet is ready, then lets them start.
class start_gate_t {
public:
    explicit start_gate_t(int members) : waiting_(members) {}
    // Called by each member once ready (or failed); returns the common start.
    clock_type::time_point arrive() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (--waiting_ == 0) {
            start_ = clock_type::now();
            opened_.notify_all();
        }
        opened_.wait(lock, [&] { return waiting_ == 0; });
        return start_;
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    int waiting_;
    clock_type::time_point start_;
};

struct row_t {
    std::string path;  // "squid" or "direct"
    int fleet = 0;
    int spread = 0;
    double wall = 0;
    std::size_t origin_requests = 0;
    double origin_mib = 0;
    std::size_t hits = 0, misses = 0, denied = 0;
    tavik_bench::spread_t per_file;
    int failed = 0;
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    const auto take_flag = [&args](const char* name) {
        const auto flag = std::find(args.begin(), args.end(), name);
        if (flag == args.end())
            return false;
        args.erase(flag);
        return true;
    };
    const bool digest = take_flag("--digest");
    // squid's collapsed forwarding: concurrent misses of one object wait for
    // a single fetch from the origin (off in squid's defaults).
    const bool collapsed = take_flag("--collapsed");
    const int files = args.size() > 0 ? std::stoi(args[0]) : 200;
    const std::vector<int> fleets = tavik_bench::int_list(args.size() > 1 ? args[1] : "1,10,50");
    const std::vector<int> spreads = tavik_bench::int_list(args.size() > 2 ? args[2] : "0,60");
    const std::size_t kib = args.size() > 3 ? std::stoul(args[3]) : 16;
    if (::getenv("TAVIK_BINARY_DIR") == nullptr) {
        std::fprintf(stderr, "set TAVIK_BINARY_DIR to the build directory\n");
        return 2;
    }

    tavik_test::temp_dir_t dir;
    tavik_test::fixture_zone_t zone{"BASE", 100, {}, {}};
    tavik_bench::publish_zone(dir / "root", zone, files, kib);
    age_tree(dir / "root", std::chrono::hours(24));
    const std::vector<tavik_test::fixture_zone_t> zones{zone};
    tavik_test::nginx_peer_t nginx(dir / "root");
    const std::string url = "http://127.0.0.1:" + std::to_string(nginx.http_port()) + "/" + zone.dir_name() + "/";
    // Each file's paths on the origin: its content-addressed copy and its name.
    std::map<std::string, std::size_t> file_of;
    for (std::size_t i = 0; i < zone.files.size(); ++i) {
        const std::string hex = tavik_test::hex_sha256(zone.files[i].content);
        file_of["/stock/" + hex.substr(0, 2) + "/" + hex] = i;
        file_of["/" + zone.dir_name() + "/" + zone.files[i].name] = i;
    }
    const std::string user = "fleet", password = "fleet-secret";

    std::vector<row_t> rows;
    const auto run_row = [&](bool through_squid, int fleet, int spread) {
        row_t row;
        row.path = through_squid ? std::string("squid") + (digest ? ", Digest" : "") + (collapsed ? ", collapsed" : "")
                                 : "direct";
        row.fleet = fleet;
        row.spread = spread;
        std::unique_ptr<tavik_test::squid_peer_t> squid;
        std::optional<kx::Proxy> proxy;
        if (through_squid) {
            // The fleet goes over plain http: no tunnel port is needed.
            squid = std::make_unique<tavik_test::squid_peer_t>(
                digest ? tavik_test::squid_peer_t::auth_t::digest : tavik_test::squid_peer_t::auth_t::none, user,
                password, 443,
                collapsed ? tavik_test::squid_peer_t::cache_t::collapsed : tavik_test::squid_peer_t::cache_t::on);
            kx::Proxy p;
            p.set_type(kx::Proxy::PROXY_TYPE_HTTP);
            p.set_host("127.0.0.1");
            p.set_port(squid->port());
            if (digest) {
                p.set_user(user);
                p.set_password(password);
            }
            proxy = p;
        }
        const std::size_t logged = nginx.access_log().size();
        start_gate_t gate(fleet);
        std::mutex mutex;
        std::optional<clock_type::time_point> first, last;
        std::vector<std::string> errors;
        std::vector<std::thread> members;
        for (int i = 0; i < fleet; ++i)
            members.emplace_back([&, i] {
                std::unique_ptr<tavik_bench::service_instance_t> member;
                std::string error;
                try {
                    member = std::make_unique<tavik_bench::service_instance_t>(zones, url, proxy);
                } catch (const std::exception& e) {
                    error = e.what();
                }
                const auto start = gate.arrive() + std::chrono::milliseconds(1000LL * spread * i / fleet);
                if (!member) {
                    std::lock_guard<std::mutex> lock(mutex);
                    errors.push_back(error);
                    return;
                }
                std::this_thread::sleep_until(start);
                const auto t0 = clock_type::now();
                try {
                    const double wall = member->run();
                    if (!member->complete())
                        throw std::runtime_error("files left out");
                    const auto t1 =
                        t0 + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(wall));
                    std::lock_guard<std::mutex> lock(mutex);
                    first = first ? std::min(*first, t0) : t0;
                    last = last ? std::max(*last, t1) : t1;
                } catch (const std::exception& e) {
                    std::lock_guard<std::mutex> lock(mutex);
                    errors.push_back(e.what());
                }
            });
        for (auto& m : members)
            m.join();
        row.failed = static_cast<int>(errors.size());
        if (!errors.empty())
            std::fprintf(stderr, "%s, %d services: %zu failed; the first: %.2000s\n", row.path.c_str(), fleet,
                         errors.size(), errors.front().c_str());
        if (first && last)
            row.wall = std::chrono::duration<double>(*last - *first).count();
        // squid writes a line when a transaction ends, just after its reply.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::vector<double> sent(zone.files.size(), 0.0);
        const auto log = nginx.access_log();
        double bytes = 0;
        for (std::size_t i = logged; i < log.size(); ++i) {
            ++row.origin_requests;
            bytes += double(log[i].bytes_sent);
            const auto f = file_of.find(request_path(log[i].request));
            if (f != file_of.end() && log[i].status == 200)
                sent[f->second] += 1;
        }
        row.origin_mib = bytes / 1048576.0;
        row.per_file = tavik_bench::spread(sent);
        if (squid)
            for (const auto& r : squid->access_log()) {
                if (r.cache_result.find("HIT") != std::string::npos || r.cache_result == "TCP_REFRESH_UNMODIFIED")
                    ++row.hits;
                else if (r.cache_result == "TCP_DENIED")
                    ++row.denied;
                else
                    ++row.misses;
            }
        rows.push_back(row);
        std::printf(
            "  %-13s %3d services, starts over %3d s: wall %7.2f s; origin %6zu requests, %8.2f MiB; "
            "each file from the origin min %.0f median %.0f max %.0f",
            row.path.c_str(), fleet, spread, row.wall, row.origin_requests, row.origin_mib, row.per_file.min,
            row.per_file.median, row.per_file.max);
        if (squid)
            std::printf("; squid %zu hits, %zu misses, %zu denied, hit ratio %.3f", row.hits, row.misses, row.denied,
                        row.hits + row.misses ? double(row.hits) / double(row.hits + row.misses) : 0.0);
        if (row.failed)
            std::printf("; %d failed", row.failed);
        std::printf("\n");
        std::fflush(stdout);
    };

    std::printf("fleet: first update of %d files of %zu KiB and their list per service\n", files, kib);
    int turn = 0;
    for (const int spread : spreads)
        for (const int fleet : fleets) {
            // One service has nothing to spread.
            if (fleet == 1 && spread != spreads.front())
                continue;
            tavik_bench::in_turns(
                turn++, [&] { run_row(true, fleet, spread); }, [&] { run_row(false, fleet, spread); });
        }
    for (const auto& row : rows)
        if (row.failed)
            return 1;
    return 0;
}
