#include "update/worker.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <stdexcept>

#include <boost/asio/post.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/system_error.hpp>

#include "framework/errors.hpp"
#include "framework/log.hpp"
#include "framework/quoted.hpp"
#include "update/cooldown_store.hpp"
#include "update/downloader.hpp"
#include "update/global_downloader.hpp"
#include "update/list_store.hpp"
#include "update/offline_downloader.hpp"

namespace upd {

namespace {

std::string quoted_name(const std::string& path) {
    return quoted(boost::filesystem::path(path).filename());
}

using interrupted_t = utils::synchronizer_t::thread_interrupted_t;

}  // namespace

// ---- run delegates ------------------------------------------------------

// An online run: every zone takes part; files come from its servers in a
// fresh random order, through the delegate's one fetcher or, several at once,
// through the download lanes' fetchers; lists kept from earlier runs are
// asked for only when they changed.
class worker_t::global_delegate_t : public updater_t::delegate_t {
public:
    explicit global_delegate_t(worker_t* worker)
        : worker_(worker), fetcher_(worker->make_fetcher()), lists_(worker->config().update_dir()) {}

    void prepare_zone(std::vector<zone_info_t>&) override {}

    std::unique_ptr<downloader_t> make_downloader(const zone_info_t& zone) override {
        return std::make_unique<global_downloader_t>(fetcher_.get(), worker_->shuffle_urls(zone.urls),
                                                     worker_->config().use_https(), worker_->pauses(), &lists_);
    }

    std::unique_ptr<url_fetcher_t> make_lane_fetcher(boost::asio::io_context& io_context) override {
        return worker_->make_fetcher(io_context);
    }

    // The zone's downloader is one of make_downloader's.
    std::unique_ptr<downloader_t> make_lane_downloader(const downloader_t& zone_downloader,
                                                       url_fetcher_t& fetcher) override {
        return static_cast<const global_downloader_t&>(zone_downloader).copy_for_lane(&fetcher);
    }

protected:
    worker_t* worker_;
    std::unique_ptr<url_fetcher_t> fetcher_;
    list_store_t lists_;
};

// A mirror run: as online, over the zones that have a mirror directory.
class worker_t::mirror_delegate_t : public worker_t::global_delegate_t {
public:
    using global_delegate_t::global_delegate_t;

    void prepare_zone(std::vector<zone_info_t>& zones) override {
        zones.erase(std::remove_if(zones.begin(), zones.end(),
                                   [](const zone_info_t& zone) { return zone.offline_dir.empty(); }),
                    zones.end());
    }
};

// An offline run: the zones that the source directory provides, each read from
// its sub-directory there.
class worker_t::offline_delegate_t : public updater_t::delegate_t {
public:
    explicit offline_delegate_t(worker_t* worker) : worker_(worker) {}

    void prepare_zone(std::vector<zone_info_t>& zones) override {
        std::vector<zone_info_t> kept;
        for (zone_info_t& zone : zones)
            if (provided(zone))
                kept.push_back(std::move(zone));
        zones = std::move(kept);
        // One absent zone is merely skipped; with none left there is nothing to update and the run
        // ends with the same code.
        if (zones.empty())
            throw boost::system::system_error(kx::make_error_code(kx::EC_NO_ZONE_ON_DISK));
    }

    std::unique_ptr<downloader_t> make_downloader(const zone_info_t& zone) override {
        return std::make_unique<offline_downloader_t>(boost::filesystem::path(*worker_->source()) / zone.offline_dir,
                                                      &worker_->synchronizer_);
    }

private:
    // Probes the zone's list; the updater reads it again through its own downloader.
    bool provided(const zone_info_t& zone) {
        // Joined with an empty name, the path would be the source directory itself, and a list
        // lying there would be taken for this zone's.
        if (zone.offline_dir.empty())
            return false;
        try {
            make_downloader(zone)->get_lst();
            return true;
        } catch (const interrupted_t&) {
            // A cancel must leave the probe untouched, before the handlers below can judge it as a
            // failure of the zone.
            throw;
        } catch (const cf_proto_exception_t& e) {
            // Only absence is a reason to skip. Another failure, such as a damaged list, ends the
            // run.
            if (e.code() != kx::EC_NO_ZONE_ON_DISK)
                throw;
            log_at(cf_log_t::debug, "Skipping zone " + zone.name + " as it is not provided on disk");
            worker_->progress().add_skipped_zone(zone.name, std::current_exception());
            return false;
        } catch (const std::exception& e) {
            // The code stays the same and the text gains the user and the directory to check. With
            // no user name configured and ID 1000 it reads "Make sure that user with ID 1000 has
            // access to directory ...".
            if (exception_error_code(e) != kx::EC_PERMISSION_DENIED)
                throw;
            throw cf_proto_exception_t(kx::EC_PERMISSION_DENIED, std::string(e.what()) + ". Make sure that user " +
                                                                     user_text() + " has access to directory " +
                                                                     *worker_->source());
        }
    }

    std::string user_text() const {
        const kx::LocalUser& user = worker_->config().run_as_user();
        if (!user.name().empty())
            return user.name();
        return "with ID " + std::to_string(static_cast<std::int64_t>(user.uid()));
    }

    worker_t* worker_;
};

// ---- worker ---------------------------------------------------------------

worker_t::worker_t(const executor_t& executor, const kx::UpdateConfig& config, const std::string& system_uuid,
                   cache_store_t* cache, std::vector<zone_info_t>&& zones, stats_t* stats, installer_t* installer,
                   progress_t::delegate_t* reporter)
    : executor_(executor),
      config_(config),
      cache_(cache),
      zones_(std::move(zones)),
      configd_(installer),
      no_configd_(installer == nullptr),
      identity_(system_uuid),
      progress_(executor_, synchronizer_, stats, reporter),
      random_(random_seed()) {}

// A run that has finished but was not joined is still joinable, and destroying such a std::thread
// would terminate the process.
worker_t::~worker_t() {
    if (thread_.joinable())
        interrupt_and_join();
    // Handlers already posted for this run, and a late installation answer,
    // must find nothing to act on.
    callbacks_.cancel();
}

void worker_t::start_update(delegate_t* delegate) {
    mode_ = mode_online;
    start(delegate);
}

void worker_t::start_offline_update(delegate_t* delegate, const std::string& source) {
    mode_ = mode_offline;
    source_ = std::make_unique<std::string>(source);
    start(delegate);
}

void worker_t::start_mirror_update(delegate_t* delegate) {
    mode_ = mode_mirror;
    start(delegate);
}

// The delegate is held as a plain pointer and must stay alive until the worker is cancelled or
// destroyed. The thread starts last because it reads the mode, the source and both callbacks
// without a lock.
void worker_t::start(delegate_t* delegate) {
    delegate_ = delegate;
    on_finished_ = callbacks_.wrap_cb(std::function<void(std::exception_ptr, update_info_t)>(
        [delegate](std::exception_ptr error, update_info_t info) {
            delegate->on_update_finished(error, std::move(info));
        }));
    on_urls_ = callbacks_.wrap_cb(std::function<void(std::string, std::vector<url_t>)>(
        [delegate](std::string zone, std::vector<url_t> urls) {
            delegate->on_zone_urls(std::move(zone), std::move(urls));
        }));
    thread_ = std::thread([this] { run(); });
}

bool worker_t::cancel() {
    if (install_requested_ || result_posted_)
        return false;
    interrupt_and_join();
    // The run may have ended on its own before it saw the interrupt: its
    // result is on the main loop's queue and must not be dropped.
    if (result_posted_)
        return false;
    on_finished_ = nullptr;
    on_urls_ = nullptr;
    callbacks_.cancel();
    return true;
}

void worker_t::interrupt_and_join() {
    // The interrupt is set before the handler is posted; in the other order the handler could run
    // first and find nothing to throw.
    synchronizer_.interrupt();
    // Ends a network exchange or the installation wait as soon as the run's
    // loop runs it.
    boost::asio::post(io_context_, [this] { synchronizer_.throw_if_interrupted(); });
    if (thread_.joinable())
        thread_.join();
}

void worker_t::run() {
    std::exception_ptr error;
    update_info_t info;
    try {
        info = update_files();
    } catch (const interrupted_t&) {
        error = std::current_exception();
    } catch (...) {
        error = std::current_exception();
        result_posted_ = true;
    }
    if (!error)
        result_posted_ = true;
    if (pauses_)
        info.hold_until = pauses_->hold_until();
    boost::asio::post(executor_, [finished = on_finished_, error, info = std::move(info)]() mutable {
        finished(error, std::move(info));
    });
}

worker_t::update_info_t worker_t::update_files() {
    if (mode_ == mode_online || mode_ == mode_mirror)
        pauses_ = std::make_unique<cooldown_store_t>(config_.update_dir());
    auto updater = std::make_unique<updater_t>(progress_, cache_, &synchronizer_);
    std::unique_ptr<updater_t::delegate_t> delegate = make_delegate();
    if (!delegate)
        throw std::runtime_error("Unknown update mode " + std::to_string(mode_));

    const failed_zones_t failed = updater->update_zone(config_, zones_, *delegate, no_configd_);

    if ((mode_ == mode_online || mode_ == mode_mirror) && !failed.empty()) {
        std::unique_ptr<url_fetcher_t> fetcher = make_fetcher();
        zone_urls_t new_lists = updater->fallback_update(zones_, failed, *fetcher);
        for (auto& entry : new_lists)
            boost::asio::post(executor_, [urls_cb = on_urls_, zone = entry.first, urls = std::move(entry.second)]() {
                urls_cb(zone, urls);
            });
    }

    update_info_t info{updater->lsts(), updater->to_place(), updater->up_to_date()};

    if (!no_configd_) {
        std::vector<std::pair<std::string, std::string>> to_place;
        for (const placed_file_t& file : updater->to_place())
            to_place.emplace_back(file.source, file.destination);
        std::vector<std::string> to_remove = updater->to_remove();
        std::vector<std::string> up_to_date;
        for (const current_file_t& file : updater->up_to_date())
            up_to_date.push_back(file.path);
        // Closes the fetcher's connection before the wait.
        delegate.reset();
        updater.reset();
        install(std::move(to_place), std::move(to_remove), std::move(up_to_date));
    } else {
        for (const current_file_t& file : updater->up_to_date())
            log_at(cf_log_t::notice, "File " + quoted_name(file.path) + " is up to date");
        for (const std::string& path : updater->to_remove())
            remove_outdated(path);
    }

    if (!failed.empty()) {
        // Invalid lists end the run with the list's error, as one always did.
        for (const zone_info_t& zone : zones_) {
            const auto it = failed.find(zone.name);
            if (it != failed.end() && is_bad_list_error(it->second))
                std::rethrow_exception(it->second);
        }
        std::string names;
        for (const auto& entry : failed)
            names += (names.empty() ? "" : ", ") + entry.first;
        throw std::runtime_error("Failed to update zones: " + names);
    }
    return info;
}

void worker_t::install(std::vector<std::pair<std::string, std::string>> to_place, std::vector<std::string> to_remove,
                       std::vector<std::string> up_to_date) {
    install_error_ = nullptr;
    // Keeps io_context_.run() below from returning for lack of work before the answer has come.
    install_work_.emplace(io_context_.get_executor());
    const std::uint32_t sent = progress_.bytes_sent();
    const std::uint32_t received = progress_.bytes_received();

    // A request that could not be sent gets no answer: the run ends with its
    // failure instead of waiting for ever. Written on the main thread while
    // this thread waits for the hand-off.
    std::exception_ptr request_error;
    // The lambda may refer to these locals because this thread does not go on until it has run.
    synchronizer_.run_and_wait(executor_, [this, sent, received, &to_place, &to_remove, &up_to_date,
                                           &request_error] {
        if (log_threshold <= cf_log_t::debug)
            log_write(cf_log_t::debug, "Network usage: sent " + std::to_string(sent) + ", received " +
                                           std::to_string(received) + " bytes");
        // Set before the request goes out, so that cancel() refuses from here on.
        install_requested_ = true;
        try {
            // Wrapped: an answer after the run was destroyed does nothing.
            configd_->request_install(to_place, to_remove, up_to_date,
                                      callbacks_.wrap_cb(std::function<void(std::exception_ptr)>(
                                          [this](std::exception_ptr error) { on_installed(error); })));
        } catch (...) {
            request_error = std::current_exception();
        }
    });
    if (request_error) {
        install_work_.reset();
        std::rethrow_exception(request_error);
    }

    // An io_context that ran out of work during the downloads is stopped, and run() would return
    // at once without this.
    io_context_.restart();
    io_context_.run();
    // Checked before the installer's error, so a cancelled run ends as cancelled whatever the
    // answer was.
    synchronizer_.throw_if_interrupted();
    if (install_error_)
        std::rethrow_exception(install_error_);
}

// The answer is moved to the run's own loop, so the error and the work guard are changed there and
// not on the thread that delivers it. A null error means success; releasing the guard lets the
// waiting run() return.
void worker_t::on_installed(std::exception_ptr error) {
    boost::asio::post(io_context_, [this, error] {
        if (synchronizer_.interrupted())
            return;
        install_error_ = error;
        install_work_.reset();
    });
}

// Compares paths as text, without resolving links, and accepts direct children only: with
// "/x/bases/" configured, "/x/bases/a.avc" passes and "/x/bases/sub/a.avc" does not.
bool worker_t::removable(const boost::filesystem::path& path) const {
    const boost::filesystem::path dir = path.parent_path();
    // A directory configured as "bases/" is the directory "bases" that the
    // file's parent names.
    const auto is_dir = [&dir](const std::string& own) {
        return boost::filesystem::path(own).remove_trailing_separator() == dir;
    };
    for (const zone_info_t& zone : zones_) {
        // A bare file name has an empty parent, which an empty download_dir would match.
        if (!zone.download_dir.empty() && is_dir(zone.download_dir))
            return true;
        for (const auto& managed : zone.managed_dirs)
            if (is_dir(managed.second))
                return true;
    }
    return false;
}

void worker_t::remove_outdated(const std::string& path) {
    const std::string name = quoted_name(path);
    log_at(cf_log_t::notice, "Removing outdated file: " + name);
    // Only a regular file or a link directly in one of the run's own
    // directories goes; unlink takes a link itself, never its target, and
    // never a directory's contents.
    boost::system::error_code ec;
    const boost::filesystem::file_status status = boost::filesystem::symlink_status(path, ec);
    if (status.type() == boost::filesystem::file_not_found)
        return;
    const bool file_or_link =
        status.type() == boost::filesystem::regular_file || status.type() == boost::filesystem::symlink_file;
    if (!ec && (!file_or_link || !removable(path)))
        ec = kx::make_error_code(kx::EC_NOT_A_REGULAR_FILE);
    if (!ec && ::unlink(path.c_str()) != 0 && errno != ENOENT)
        ec = errno_error_code();
    if (ec && log_threshold <= cf_log_t::warning)
        log_write(cf_log_t::warning, "Failed to remove outdated file: " + name + ": " + ec.message());
}

std::unique_ptr<url_fetcher_t> worker_t::make_fetcher() {
    return make_fetcher(io_context_);
}

std::unique_ptr<url_fetcher_t> worker_t::make_fetcher(boost::asio::io_context& io_context) {
    return std::make_unique<url_fetcher_t>(io_context, progress_, synchronizer_,
                                           identity_.request_headers(config_.installed_applications()), config_.proxy(),
                                           std::chrono::milliseconds(config_.network_timeout()));
}

std::vector<url_t> worker_t::shuffle_urls(const std::vector<url_t>& urls) {
    std::vector<url_t> shuffled = urls;
    std::shuffle(shuffled.begin(), shuffled.end(), random_);
    return shuffled;
}

// A mode outside the three gives null, which update_files() turns into an error.
std::unique_ptr<updater_t::delegate_t> worker_t::make_delegate() {
    switch (mode_) {
    case mode_online:
        return std::make_unique<global_delegate_t>(this);
    case mode_offline:
        return std::make_unique<offline_delegate_t>(this);
    case mode_mirror:
        return std::make_unique<mirror_delegate_t>(this);
    }
    return nullptr;
}

}  // namespace upd
