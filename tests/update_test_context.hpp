// What an update run gives the updater and the fall-back, for their tests
// and the zone benchmark: the main loop on a thread of its own, the
// run's synchronizer, a real progress reporter whose reports are recorded on
// the main thread, a real hash cache, the run's private event loop and a run
// delegate over plain global or offline downloaders. Test-side; the test
// thread plays the worker.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "net/url_fetcher.hpp"
#include "schemas/proxy.pb.h"
#include "schemas/update_config.pb.h"
#include "tests/support/main_loop.hpp"
#include "update/cache_store.hpp"
#include "update/global_downloader.hpp"
#include "update/offline_downloader.hpp"
#include "update/progress.hpp"
#include "update/updater.hpp"
#include "utils/synchronizer.hpp"

namespace tavik_test {

// A path as log lines and error texts print it.
inline std::string quoted(const boost::filesystem::path& path) {
    std::ostringstream os;
    os << path;
    return os.str();
}

// The captured lines that begin with `prefix`.
template <class Log>
std::vector<std::string> lines_starting_with(Log& log, const std::string& prefix) {
    std::vector<std::string> found;
    for (const auto& line : log.lines())
        if (line.compare(0, prefix.size(), prefix) == 0)
            found.push_back(line);
    return found;
}

// The names in a directory, sorted.
inline std::vector<std::string> entries_of(const boost::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : boost::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

inline std::vector<std::string> url_texts(const std::vector<upd::url_t>& urls) {
    std::vector<std::string> out;
    for (const auto& u : urls)
        out.push_back(u.to_string());
    return out;
}

// Keeps every download report the main thread received.
class download_reports_t : public upd::progress_t::delegate_t {
public:
    void on_prepare_progress(const kx::UpdatePrepareProgress&) override {}
    void on_check_progress(const kx::UpdateCheckProgress&) override {}
    void on_download_progress(const kx::UpdateDownloadProgress& progress) override {
        std::lock_guard<std::mutex> lock(mutex_);
        reports_.push_back(progress);
    }
    std::vector<kx::UpdateDownloadProgress> reports() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return reports_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<kx::UpdateDownloadProgress> reports_;
};

// Online: a global downloader over each zone's URLs in list order (the last
// one is tried first). Offline: an offline downloader over root/offline_dir.
class plain_delegate_t : public upd::updater_t::delegate_t {
public:
    plain_delegate_t(upd::url_fetcher_t* fetcher, kx::UpdateHttpsMode mode, upd::cooldown_store_t* pauses = nullptr)
        : fetcher_(fetcher), mode_(mode), pauses_(pauses) {}
    plain_delegate_t(boost::filesystem::path offline_root, upd::utils::synchronizer_t* synchronizer)
        : offline_root_(std::move(offline_root)), synchronizer_(synchronizer) {}

    void prepare_zone(std::vector<upd::zone_info_t>&) override { ++prepared; }
    std::unique_ptr<upd::downloader_t> make_downloader(const upd::zone_info_t& zone) override {
        if (fetcher_)
            return std::make_unique<upd::global_downloader_t>(fetcher_, zone.urls, mode_, pauses_);
        return std::make_unique<upd::offline_downloader_t>(offline_root_ / zone.offline_dir, synchronizer_);
    }
    // Download lanes only when a test gives their fetchers.
    std::unique_ptr<upd::url_fetcher_t> make_lane_fetcher(boost::asio::io_context& io_context) override {
        return lane_fetchers ? lane_fetchers(io_context) : nullptr;
    }
    std::unique_ptr<upd::downloader_t> make_lane_downloader(const upd::downloader_t& zone_downloader,
                                                            upd::url_fetcher_t& fetcher) override {
        if (!fetcher_)
            return nullptr;
        return static_cast<const upd::global_downloader_t&>(zone_downloader).copy_for_lane(&fetcher);
    }

    int prepared = 0;
    std::function<std::unique_ptr<upd::url_fetcher_t>(boost::asio::io_context&)> lane_fetchers;

private:
    upd::url_fetcher_t* fetcher_ = nullptr;
    kx::UpdateHttpsMode mode_ = kx::UHM_NEVER;
    upd::cooldown_store_t* pauses_ = nullptr;
    boost::filesystem::path offline_root_;
    upd::utils::synchronizer_t* synchronizer_ = nullptr;
};

class update_context_t {
public:
    update_context_t() : progress(main_.strand, synchronizer, nullptr, &reports) {
        proxy.set_type(kx::Proxy::PROXY_TYPE_NONE);
        // A retried fault would otherwise cost each test seconds of pauses.
        upd::url_fetcher_t::set_retry_pause(std::chrono::milliseconds(20));
    }
    // The loop stops before what its handlers touch is destroyed.
    ~update_context_t() { main_.stop(); }

    std::unique_ptr<upd::url_fetcher_t> make_fetcher(std::chrono::nanoseconds timeout = std::chrono::seconds(5)) {
        return make_fetcher_on(worker_loop, timeout);
    }
    // As the worker's, on a download lane's loop.
    std::unique_ptr<upd::url_fetcher_t> make_fetcher_on(boost::asio::io_context& loop,
                                                        std::chrono::nanoseconds timeout = std::chrono::seconds(5)) {
        return std::make_unique<upd::url_fetcher_t>(loop, progress, synchronizer, upd::url_fetcher_t::headers_t{},
                                                    proxy, timeout);
    }
    upd::updater_t make_updater() { return upd::updater_t(progress, &cache, &synchronizer); }

    void use_proxy(const std::string& host, std::uint32_t port, const std::string& user, const std::string& password) {
        proxy.set_type(kx::Proxy::PROXY_TYPE_HTTP);
        proxy.set_host(host);
        proxy.set_port(port);
        proxy.set_user(user);
        proxy.set_password(password);
    }

    // What the worker's cancel does; callable from any thread.
    void cancel() {
        synchronizer.interrupt();
        boost::asio::post(worker_loop, [this] { synchronizer.throw_if_interrupted(); });
    }

private:
    main_loop_t main_;

public:
    upd::utils::synchronizer_t synchronizer;
    download_reports_t reports;
    upd::progress_t progress;
    upd::cache_store_t cache;
    boost::asio::io_context worker_loop;
    kx::Proxy proxy;
};

}  // namespace tavik_test
