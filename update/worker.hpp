// Carries out one update run (online, offline or mirror) on a thread of its own
// while the main event loop keeps serving. Made, started, cancelled and destroyed
// by the update store on the main thread; its run, delegates, fetchers and
// updater live on the worker thread, and every result reaches the main thread
// through the store's strand.
//
// How a run is put together, from the top:
//   update_store_t (service/, main thread): one worker per run, given a strand
//     of the main loop and copies of the configuration and the zone records.
//   worker_t: the run's thread and private io_context, the synchronizer, the
//     progress reporter and the request identity; picks the run delegate of
//     the mode, runs the updater, then its fall-back for the failed zones
//     (fallback_t, update/fallback.hpp) and the installation request.
//   updater_t (worker thread): the zones in phases: choose the lists, check
//     the local files, plan the downloads, download, stage the lists. Each
//     zone has a zone_work_t (what holds, where files go, what to fetch or
//     remove) and a downloader_t from the delegate: global_downloader_t for
//     servers, offline_downloader_t for a local directory.
//   download_lanes_t (update/download_lanes.hpp): up to N files of a zone at
//     once, each lane a thread with its own loop, fetcher and copy of the
//     zone's downloader; the worker thread waits for them.
//   url_fetcher_t (net/, worker thread or a lane's): one URL at a time into
//     a file or a buffer, the next address of a host after a network failure.
//   http_connection_t (net/, worker thread): one request as asynchronous
//     steps on the run's io_context, which it runs itself until the exchange
//     ends; each step under the step timer's time-out.
//
// Crossing threads. Progress reports, byte counts and the installation
// request are posted to the store's strand, and the worker waits on the
// synchronizer until the handler has run there. The result and the
// fall-back's new server lists are posted without waiting, through callbacks
// that cancel() disarms: nothing reaches the store after a cancel.
//
// Cancellation. cancel() (main thread) interrupts the synchronizer, posts a
// wake-up to the run's io_context (and, through the synchronizer's hooks, to
// each download lane's) and joins. The worker stops at its next
// hand-off (the byte count after every read or write included), at the
// checks before each download and host lookup, or between the blocks of a
// copy or list read from a local source, with thread_interrupted_t,
// which no catch on the way up takes for a failure. Once the installation was
// requested, cancel() refuses and the run ends with ConfigD's answer; so it
// does once the run ended on its own, whose result is then on its way.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <exception>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>

#include "net/url.hpp"
#include "net/url_fetcher.hpp"
#include "schemas/update_config.pb.h"
#include "update/installer.hpp"
#include "update/progress.hpp"
#include "update/request_identity.hpp"
#include "update/run_records.hpp"
#include "update/updater.hpp"
#include "update/zone_info.hpp"
#include "utils/callback_wrapper.hpp"
#include "utils/synchronizer.hpp"

namespace upd {

class cache_store_t;
class cooldown_store_t;

class worker_t {
public:
    // The run's result: copies of the updater's lists after the run. Empty for
    // a failed or cancelled run.
    struct update_info_t {
        std::vector<zone_lst_t> lsts;
        std::vector<placed_file_t> to_place;
        std::vector<current_file_t> up_to_date;
        // Failed runs too: the earliest end of the pauses that failed a zone
        // (every server of it cooling down), 0 for none. No run before it.
        std::time_t hold_until = 0;
    };

    // Receives a run's results, on the main thread only: each new server list
    // of the fall-back (zero or more, in zone-name order), then the end of the
    // run once. Nothing arrives after the run was cancelled or the worker destroyed.
    class delegate_t {
    public:
        virtual void on_update_finished(std::exception_ptr error, update_info_t info) = 0;
        virtual void on_zone_urls(std::string zone, std::vector<url_t> urls) = 0;

    protected:
        ~delegate_t() = default;
    };

    using executor_t = progress_t::executor_t;
    // Where the run's byte counts go: the statistics store.
    using stats_t = progress_t::stats_t;

    enum mode_t { mode_online = 0, mode_offline = 1, mode_mirror = 2 };

    // `installer` is the ConfigD link (null for a control client's mirror run);
    // `reporter` receives the progress reports (the ConfigD or control link).
    worker_t(const executor_t& executor, const kx::UpdateConfig& config, const std::string& system_uuid,
             cache_store_t* cache, std::vector<zone_info_t>&& zones, stats_t* stats, installer_t* installer,
             progress_t::delegate_t* reporter);
    // Interrupts and joins a run still under way, also one waiting for its
    // installation.
    ~worker_t();
    worker_t(const worker_t&) = delete;
    worker_t& operator=(const worker_t&) = delete;

    // Each starts the run's thread; a worker runs once.
    void start_update(delegate_t* delegate);
    void start_offline_update(delegate_t* delegate, const std::string& source);
    void start_mirror_update(delegate_t* delegate);

    // False once the installation was requested or the run's own result was
    // posted (that result still arrives); otherwise interrupts and joins the
    // run, whose results then reach nobody.
    bool cancel();

    // Worker thread: a fetcher with the run's headers, proxy and time-out, on
    // the run's loop or on a download lane's.
    std::unique_ptr<url_fetcher_t> make_fetcher();
    std::unique_ptr<url_fetcher_t> make_fetcher(boost::asio::io_context& io_context);
    // Worker thread: a copy of `urls` in an order drawn from the run's engine.
    std::vector<url_t> shuffle_urls(const std::vector<url_t>& urls);
    // Worker thread: the run delegate of the mode; null for an unknown mode.
    std::unique_ptr<updater_t::delegate_t> make_delegate();
    // Worker thread: the run proper.
    update_info_t update_files();

    // Worker thread: the pauses servers asked for, read at the start of an
    // online or mirror run; null before and in an offline run.
    cooldown_store_t* pauses() { return pauses_.get(); }

    const kx::UpdateConfig& config() const { return config_; }
    progress_t& progress() { return progress_; }
    const std::string* source() const { return source_.get(); }

    class global_delegate_t;
    class mirror_delegate_t;
    class offline_delegate_t;

private:
    void start(delegate_t* delegate);
    void run();
    void interrupt_and_join();
    // Hands the lists to the installer and waits on the run's loop for its answer.
    void install(std::vector<std::pair<std::string, std::string>> to_place, std::vector<std::string> to_remove,
                 std::vector<std::string> up_to_date);
    // Main thread: the installer's answer, passed to the waiting run's loop.
    void on_installed(std::exception_ptr error);
    // A mirror run's removal of a file the lists no longer hold.
    void remove_outdated(const std::string& path);
    bool removable(const boost::filesystem::path& path) const;

    utils::callback_wrapper_t callbacks_;
    executor_t executor_;
    kx::UpdateConfig config_;
    cache_store_t* cache_;
    std::vector<zone_info_t> zones_;
    installer_t* configd_;
    bool no_configd_;
    request_identity_t identity_;
    std::function<void(std::exception_ptr, update_info_t)> on_finished_;
    std::function<void(std::string, std::vector<url_t>)> on_urls_;
    delegate_t* delegate_ = nullptr;
    boost::asio::io_context io_context_;
    std::thread thread_;
    utils::synchronizer_t synchronizer_;
    progress_t progress_;
    bool install_requested_ = false;  // main thread only
    // Set by the worker thread before it posts a result the cancel did not cause.
    std::atomic<bool> result_posted_{false};
    std::minstd_rand0 random_;
    int mode_ = mode_online;
    std::unique_ptr<std::string> source_;
    std::unique_ptr<cooldown_store_t> pauses_;
    // Worker thread only: the installation wait.
    std::exception_ptr install_error_;
    boost::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> install_work_;
};

}  // namespace upd
