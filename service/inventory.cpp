#include "service/inventory.hpp"

#include <signal.h>
#include <unistd.h>

#include <utility>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/system_error.hpp>

#include "framework/errors.hpp"
#include "framework/log.hpp"
#include "framework/log_factory.hpp"
#include "framework/ownership.hpp"
#include "framework/user_spec.hpp"
#include "schemas/update_appinfo.pb.h"
#include "service/configd.hpp"
#include "service/ctl_tie.hpp"
#include "service/link_io.hpp"
#include "service/scheduler.hpp"
#include "service/stat_store.hpp"
#include "service/update_store.hpp"
#include "service/update_trigger.hpp"
#include "service/zone_store.hpp"
#include "update/cache_store.hpp"
#include "utils/app_info.hpp"

namespace upd {

namespace {

// Builds the logger the settings name and installs it. A type that names no
// concrete logger (AUTO) keeps the logger in use, or takes standard error when
// there is none yet, so that records do not pile up in the start-up queue.
void install_configured_log(const kx::Log& settings) {
    if (std::shared_ptr<cf_log_t> log = make_log(settings, nullptr, nullptr))
        install_log(std::move(log));
    else if (!log_installed())
        install_log(make_console_log());
}

bool is_permission_failure(const std::exception& e) {
    namespace errc = boost::system::errc;
    const boost::system::error_code ec = to_error_code(e);
    return ec == errc::permission_denied || ec == errc::operation_not_permitted;
}

}  // namespace

inventory_t::inventory_t() : uid_(::getuid()), signals_(io_context_, SIGHUP, SIGTERM, SIGINT) {}

// Members go in reverse order: the trigger, the stores and the scheduler, then the
// update store (which interrupts and joins a running worker), then the cache (which
// saves itself), and the event loop last.
inventory_t::~inventory_t() = default;

void inventory_t::monitor(int fd) {
    wait_signals();
    configd_ = configd_t::create(io_context_, fd);
    configd_->request_config(
        [this](const kx::UpdateConfig& config, std::uint32_t revision) { on_config(config, revision); });
    configd_->request_system_uuid([this](const std::string& uuid) { on_system_uuid(uuid); });
    io_context_.run();
}

void inventory_t::wait_signals() {
    signals_.async_wait([this](const boost::system::error_code& ec, int signal_number) { on_signal(ec, signal_number); });
}

void inventory_t::on_signal(const boost::system::error_code& ec, int signal_number) {
    if (ec) {
        if (ec == boost::asio::error::operation_aborted)
            return;
        throw boost::system::system_error(ec, "Signal handler");
    }
    if (signal_number == SIGHUP) {
        if (!mirror_) {
            log_at(cf_log_t::notice, "SIGHUP received, config will be ordered from ConfigD");
            configd_->request_config(
                [this](const kx::UpdateConfig& config, std::uint32_t revision) { on_config(config, revision); });
        } else {
            log_at(cf_log_t::notice, "Ignoring SIGHUP in mirror mode");
        }
        wait_signals();
        return;
    }
    log_at(cf_log_t::notice, "Termination signal received, exiting...");
    throw kx::EC_APP_TERMINATED;
}

void inventory_t::on_config(const kx::UpdateConfig& received, std::uint32_t revision) {
    // Every component holds this one object, so a new configuration is copied into it.
    if (!config_)
        config_ = std::make_unique<kx::UpdateConfig>(received);
    else
        config_->CopyFrom(received);
    config_revision_ = revision;
    if (is_complete())
        start_service();
}

void inventory_t::on_system_uuid(const std::string& uuid) {
    if (system_uuid_)
        return;
    system_uuid_ = std::make_unique<std::string>(uuid);
    if (is_complete())
        start_service();
}

void inventory_t::start_service() {
    // A user that cannot be resolved ends the process with that failure's own code.
    user_spec_t user = resolve_user(config_->run_as_user());
    try {
        log_threshold = level_from_config(config_->log_level());

        const kx::Log& log = config_->actual_log();
        // Made for the configured user while the service still has the rights to.
        if (log.type() == kx::Log::FILE && ::getuid() != user.uid)
            create_file_for_user(user, log.path(), 0600);
        install_configured_log(log);

        const boost::filesystem::path update_dir(config_->update_dir());
        if (!boost::filesystem::exists(update_dir))
            boost::filesystem::create_directory(update_dir);

        if (::getuid() != user.uid) {
            take_ownership(user, update_dir);
            switch_to_user(user);
            log_at(cf_log_t::debug, "Run as user " + user_spec_to_string(user));
        }

        if (!started_)
            first_start();
        else
            reconfigure();

        configd_->send_my_info(kx::UpdateAppInfo(), config_revision_);
        log_at(cf_log_t::notice, std::string("Update ") + upd_version + ": Ready for service");
        started_ = true;
    } catch (const std::exception& e) {
        log_at(cf_log_t::error, exception_message(e));
        if (::getuid() != uid_ && is_permission_failure(e)) {
            if (!started_) {
                log_at(cf_log_t::error, "Can not run as user " + user_spec_to_string(user));
                throw kx::EC_BAD_CONFIG;
            }
            // ConfigD starts the service again, with the rights it had at first.
            log_at(cf_log_t::notice, "Will restart for config changes to take effect");
            throw kx::EC_OK;
        }
        throw kx::EC_BAD_CONFIG;
    }
}

void inventory_t::first_start() {
    cache_ = std::make_unique<cache_store_t>();
    update_store_ = std::make_unique<update_store_t>(io_context_);
    zone_store_ = std::make_unique<zone_store_t>();
    scheduler_ = std::make_unique<scheduler_t>(io_context_);
    stat_store_ = std::make_unique<stat_store_t>(io_context_);
    trigger_ = std::make_unique<update_trigger_t>();

    cache_->set_config(config_.get());
    update_store_->configure(configd_.get(), configd_.get(), config_.get(), system_uuid_.get(), cache_.get(),
                             zone_store_.get(), stat_store_.get());
    // The slots of `finished` run in this order: zone store, statistics, scheduler,
    // ConfigD link.
    zone_store_->start(*config_, *update_store_);
    stat_store_->start(update_store_.get());
    scheduler_->start(config_.get(), update_store_.get());
    configd_->attach(update_store_.get(), scheduler_.get(), stat_store_.get());
    trigger_->start(config_.get(), update_store_.get());
}

void inventory_t::reconfigure() {
    cache_->reload();
    zone_store_->update_zones();
    scheduler_->reschedule();
    trigger_->trigger();
}

void inventory_t::download_mirror(int fd) {
    mirror_ = true;
    wait_signals();
    auto socket = adopt_socket(io_context_, fd);
    // The link's callback reaches the link through this local, not through a copy
    // of its own pointer that it would keep alive.
    std::shared_ptr<ctl_tie_t> link;
    link = ctl_tie_t::create(std::move(socket),
                             [this, &link](Ctl2UpdateMessage request) { on_mirror_request(std::move(request), link); });
    io_context_.run();
}

void inventory_t::on_mirror_request(Ctl2UpdateMessage request, const std::shared_ptr<ctl_tie_t>& link) {
    log_threshold = level_from_config(request.config().log_level());
    install_configured_log(request.config().log());
    log_at(cf_log_t::notice, std::string("Update ") + upd_version);

    config_ = std::make_unique<kx::UpdateConfig>();
    config_->Swap(request.mutable_config());
    system_uuid_ = std::make_unique<std::string>(std::move(*request.mutable_system_uuid()));

    cache_ = std::make_unique<cache_store_t>();
    update_store_ = std::make_unique<update_store_t>(io_context_);
    zone_store_ = std::make_unique<zone_store_t>();
    stat_store_ = std::make_unique<stat_store_t>(io_context_);

    cache_->set_config(config_.get());
    update_store_->configure(nullptr, nullptr, config_.get(), system_uuid_.get(), cache_.get(), zone_store_.get(),
                             stat_store_.get());
    zone_store_->start(*config_, *update_store_);
    stat_store_->start(update_store_.get());
    update_store_->finished.connect(
        [this, link](std::exception_ptr error, const worker_t::update_info_t&) { on_mirror_finished(link, error); },
        boost::signals2::at_back);
    // No run can be under way on the first request.
    update_store_->start_mirror_update(boost::filesystem::path(request.path()), link.get());
}

void inventory_t::on_mirror_finished(const std::shared_ptr<ctl_tie_t>& link, std::exception_ptr error) {
    // The loop stops only once FINISHED is on the socket: the process exits right after.
    link->send_finished(error, [this] { io_context_.stop(); });
}

}  // namespace upd
