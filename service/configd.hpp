// The service's side of the ConfigD protocol over the inherited socket: asks for the
// configuration and the system UUID, serves ConfigD's start and stop requests through
// the update store, and sends progress, failures, the schedule and the statistics.
// Created once by the service object in monitor mode; held by shared pointers (its
// pending operations among them); main thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>
#include <google/protobuf/repeated_field.h>

#include "framework/cf_basic_ipc_link.hpp"
#include "schemas/application.pb.h"
#include "schemas/configd_update_ipc.pb.h"
#include "update/installer.hpp"
#include "update/progress.hpp"
#include "update/worker.hpp"

namespace upd {

class update_store_t;
class scheduler_t;
class stat_store_t;

class configd_t : public std::enable_shared_from_this<configd_t>,
                  public cf_ipc_link_t,
                  public progress_t::delegate_t,
                  public installer_t {
public:
    // Called on the main thread once, with the answer to its GET_CONFIG_REQUEST.
    using config_callback_t = std::function<void(const kx::UpdateConfig& config, std::uint32_t revision)>;
    // Called on the main thread once, with the answer to its GET_SYSTEM_UUID_REQUEST.
    using uuid_callback_t = std::function<void(const std::string& uuid)>;
    using appinfo_signal_t = boost::signals2::signal<void(const google::protobuf::RepeatedPtrField<kx::AppInfo>&)>;

    // One START_UPDATE_REQUEST: offline from `from` when `offline` is set.
    struct start_request_t {
        bool offline = false;
        std::string from;
    };

    // Adopts `fd` as a connected local stream socket (system_error "assign" when it
    // cannot), starts reading and sends SUBSCRIBE_TO_APPINFO.
    static std::shared_ptr<configd_t> create(boost::asio::io_context& io_context, int fd);
    ~configd_t() override;

    // Each sends its request, then keeps the callback for the oldest open answer of
    // its kind. A send that throws keeps nothing.
    void request_config(config_callback_t callback);
    void request_system_uuid(uuid_callback_t callback);
    void request_install(const std::vector<std::pair<std::string, std::string>>& to_place,
                         const std::vector<std::string>& to_remove, const std::vector<std::string>& up_to_date,
                         install_callback_t callback) override;

    void send_my_info(const kx::UpdateAppInfo& info, std::uint32_t revision);

    // Connects the run's end, the schedule and the statistics to this link, then
    // answers the start requests that came before.
    void attach(update_store_t* update_store, scheduler_t* scheduler, stat_store_t* stat_store);

    // Slots of the update store's `finished`, the scheduler's and the statistics
    // store's signals.
    void send_update_error(std::exception_ptr error, const worker_t::update_info_t& result);
    void send_schedule(int seconds);
    void send_stat(const kx::UpdateAppStat& stat);

    // Starts the run the request asks for and answers START_UPDATE_RESPONSE.
    void start_update(const start_request_t& request);

    void on_prepare_progress(const kx::UpdatePrepareProgress& progress) override;
    void on_check_progress(const kx::UpdateCheckProgress& progress) override;
    void on_download_progress(const kx::UpdateDownloadProgress& progress) override;

    // APPINFO_NOTIFICATION's records; nothing in the service listens.
    appinfo_signal_t appinfo;

protected:
    void on_message(google::protobuf::io::ZeroCopyInputStream* stream) override;
    void on_error(const boost::system::error_code& ec) override;
    std::shared_ptr<cf_ipc_link_t> get_shared() override { return shared_from_this(); }

private:
    configd_t() : cf_ipc_link_t(cf_ipc_max_message_size) {}

    void send_tag(kx::Update2ConfigdMessage::MessageTag tag);
    void on_stop_request();
    void on_install_response(const kx::Configd2UpdateMessage& message);

    update_store_t* update_store_ = nullptr;
    std::deque<start_request_t> pending_starts_;
    std::deque<config_callback_t> config_callbacks_;
    std::deque<uuid_callback_t> uuid_callbacks_;
    std::deque<install_callback_t> install_callbacks_;
    boost::signals2::scoped_connection finished_connection_;
    boost::signals2::scoped_connection schedule_connection_;
    boost::signals2::scoped_connection stat_connection_;
};

}  // namespace upd
