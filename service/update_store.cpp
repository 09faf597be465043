#include "service/update_store.hpp"

#include <utility>

#include <boost/asio/strand.hpp>
#include <boost/filesystem/operations.hpp>

#include "framework/errors.hpp"
#include "framework/log.hpp"
#include "service/zone_store.hpp"

namespace upd {

update_store_t::update_store_t(boost::asio::io_context& io_context) : io_context_(io_context) {}

update_store_t::~update_store_t() {
    // Slots go first, so nothing emitted during the teardown can reach them. The worker goes
    // before the strand it was built on.
    started.disconnect_all_slots();
    finished.disconnect_all_slots();
    worker_.reset();
    strand_.reset();
}

void update_store_t::configure(installer_t* installer, progress_t::delegate_t* reporter, kx::UpdateConfig* config,
                               std::string* system_uuid, cache_store_t* cache, zone_store_t* zones,
                               progress_t::stats_t* stats) {
    installer_ = installer;
    reporter_ = reporter;
    config_ = config;
    system_uuid_ = system_uuid;
    cache_ = cache;
    zones_ = zones;
    stats_ = stats;
}

boost::system::error_code update_store_t::begin_run(progress_t::delegate_t* reporter, installer_t* installer,
                                                    const std::function<void(worker_t&)>& start, const char* text) {
    if (worker_)
        return kx::make_error_code(kx::EC_ALREADY_IN_PROGRESS);
    strand_ = std::make_unique<worker_t::executor_t>(boost::asio::make_strand(io_context_));
    std::vector<zone_info_t> zones = zones_->zones();
    worker_ = std::make_unique<worker_t>(*strand_, *config_, *system_uuid_, cache_, std::move(zones), stats_,
                                         installer, reporter);
    start(*worker_);
    started();
    log_at(cf_log_t::info, text);
    return {};
}

boost::system::error_code update_store_t::start_update() {
    return begin_run(
        reporter_, installer_, [this](worker_t& worker) { worker.start_update(this); }, "Update started");
}

boost::system::error_code update_store_t::start_offline_update(const std::string& source) {
    // Capturing source by reference is enough because begin_run calls the function before it
    // returns.
    return begin_run(
        reporter_, installer_, [this, &source](worker_t& worker) { worker.start_offline_update(this, source); },
        "Update started [offline]");
}

boost::system::error_code update_store_t::start_mirror_update(boost::filesystem::path target,
                                                              progress_t::delegate_t* receiver) {
    if (!target.has_root_directory())
        target = boost::filesystem::absolute(target);
    // begin_run would refuse too, but only after the directories were made and the zone list was
    // switched to mirror zones under the current run.
    if (worker_)
        return kx::make_error_code(kx::EC_ALREADY_IN_PROGRESS);
    for (const std::string& dir :
         {config_->base_offline_dir(), config_->kxs_offline_dir(), config_->antispam_offline_dir()})
        boost::filesystem::create_directories(target / dir);
    // Must precede begin_run, which takes the worker's zones from this store.
    zones_->make_mirror_zones(target);

    return begin_run(
        receiver, nullptr, [this](worker_t& worker) { worker.start_mirror_update(this); }, "Update started [mirror]");
}

boost::system::error_code update_store_t::cancel() {
    if (!worker_ || !worker_->cancel())
        return kx::make_error_code(kx::EC_NOT_READY);
    // Ending the run before the signal lets a slot of finished start the next one; with worker_
    // still set it would be refused.
    end_run();
    finished(error_code_to_exception_ptr(kx::make_error_code(kx::EC_CANCELED)), worker_t::update_info_t());
    log_at(cf_log_t::info, "Update canceled");
    return {};
}

void update_store_t::end_run() {
    worker_.reset();
    strand_.reset();
}

void update_store_t::on_update_finished(std::exception_ptr error, worker_t::update_info_t info) {
    end_run();
    if (!error) {
        log_at(cf_log_t::info, "Update finished successfully");
        finished(nullptr, info);
        return;
    }
    if (log_threshold <= cf_log_t::error)
        log_write(cf_log_t::error, "Update failed: " + exception_ptr_message(error));
    worker_t::update_info_t failed;
    failed.hold_until = info.hold_until;
    finished(error, failed);
}

void update_store_t::on_zone_urls(std::string zone, std::vector<url_t> urls) {
    zones_->set_zone_urls(zone, std::move(urls));
}

}  // namespace upd
