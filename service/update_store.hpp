// The one place where update runs start, are cancelled and end: at most one run
// at a time, each on a worker of its own, announced on `started` and `finished`.
// Owned by the service object; main thread only. The ConfigD link given to
// `configure` must implement both upd::installer_t (the installation request) and
// upd::progress_t::delegate_t (the progress reports), and outlive every run.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/core/noncopyable.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/system/error_code.hpp>

#include "net/url.hpp"
#include "schemas/update_config.pb.h"
#include "update/installer.hpp"
#include "update/progress.hpp"
#include "update/worker.hpp"

namespace upd {

class cache_store_t;
class zone_store_t;

class update_store_t : public worker_t::delegate_t, boost::noncopyable {
public:
    using started_signal_t = boost::signals2::signal<void()>;
    using finished_signal_t = boost::signals2::signal<void(std::exception_ptr, const worker_t::update_info_t&)>;

    explicit update_store_t(boost::asio::io_context& io_context);
    ~update_store_t();

    // `installer` and `reporter` are the ConfigD link, both null in client mode;
    // `stats` is the statistics store. Nothing is owned.
    void configure(installer_t* installer, progress_t::delegate_t* reporter, kx::UpdateConfig* config,
                   std::string* system_uuid, cache_store_t* cache, zone_store_t* zones, progress_t::stats_t* stats);

    // Success, or EC_ALREADY_IN_PROGRESS while a run exists.
    boost::system::error_code start_update();
    boost::system::error_code start_offline_update(const std::string& source);
    // A mirror run into `target` (relative: below the current directory) that
    // reports to `receiver`; a mirror directory that cannot be made throws.
    boost::system::error_code start_mirror_update(boost::filesystem::path target, progress_t::delegate_t* receiver);

    // Ends the run at once (EC_CANCELED on `finished`); EC_NOT_READY with no run
    // or once the run's installation was requested.
    boost::system::error_code cancel();

    bool running() const { return static_cast<bool>(worker_); }

    // Worker delegate slots, on the main thread through the run's strand.
    void on_update_finished(std::exception_ptr error, worker_t::update_info_t info) override;
    void on_zone_urls(std::string zone, std::vector<url_t> urls) override;

    // Emitted right after a run started.
    started_signal_t started;
    // Emitted once per run when it ends or is cancelled; a failed or cancelled
    // run carries an empty result but for its hold.
    finished_signal_t finished;

private:
    // Every start: the run's new strand and worker, started by `start`, then
    // `started` and the Info line `text`. EC_ALREADY_IN_PROGRESS while a run exists.
    boost::system::error_code begin_run(progress_t::delegate_t* reporter, installer_t* installer,
                                        const std::function<void(worker_t&)>& start, const char* text);
    void end_run();

    boost::asio::io_context& io_context_;
    installer_t* installer_ = nullptr;
    progress_t::delegate_t* reporter_ = nullptr;
    kx::UpdateConfig* config_ = nullptr;
    std::string* system_uuid_ = nullptr;
    cache_store_t* cache_ = nullptr;
    zone_store_t* zones_ = nullptr;
    progress_t::stats_t* stats_ = nullptr;
    std::unique_ptr<worker_t::executor_t> strand_;
    std::unique_ptr<worker_t> worker_;
};

}  // namespace upd
