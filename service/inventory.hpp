// The service object: owns the main thread's event loop and everything on it (the
// signal set, the ConfigD link, the configuration and system UUID, the update
// components), brings the service up in monitor mode and serves one control client in
// client mode. Owned by the process entry for the life of the process; main thread only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/core/noncopyable.hpp>
#include <boost/system/error_code.hpp>

#include "schemas/update_config.pb.h"
#include "schemas/update_ctl_ipc.pb.h"

namespace upd {

class cache_store_t;
class configd_t;
class ctl_tie_t;
class scheduler_t;
class stat_store_t;
class update_store_t;
class update_trigger_t;
class zone_store_t;

class inventory_t : boost::noncopyable {
public:
    inventory_t();
    ~inventory_t();

    // Monitor mode on the ConfigD socket `fd`; returns when the event loop stops.
    void monitor(int fd);
    // Client mode on the control client's socket `fd`; returns once FINISHED has left.
    void download_mirror(int fd);

    void wait_signals();
    void on_config(const kx::UpdateConfig& received, std::uint32_t revision);
    void on_system_uuid(const std::string& uuid);
    bool is_complete() const { return config_ && system_uuid_; }
    void start_service();

private:
    void on_signal(const boost::system::error_code& ec, int signal_number);
    void first_start();
    void reconfigure();
    void on_mirror_request(Ctl2UpdateMessage request, const std::shared_ptr<ctl_tie_t>& link);
    void on_mirror_finished(const std::shared_ptr<ctl_tie_t>& link, std::exception_ptr error);

    uid_t uid_;
    bool started_ = false;
    bool mirror_ = false;
    boost::asio::io_context io_context_;
    boost::asio::signal_set signals_;
    std::shared_ptr<configd_t> configd_;
    std::unique_ptr<kx::UpdateConfig> config_;
    std::unique_ptr<std::string> system_uuid_;
    std::unique_ptr<cache_store_t> cache_;
    std::unique_ptr<update_store_t> update_store_;
    std::unique_ptr<zone_store_t> zone_store_;
    std::unique_ptr<scheduler_t> scheduler_;
    std::unique_ptr<stat_store_t> stat_store_;
    std::unique_ptr<update_trigger_t> trigger_;
    std::uint32_t config_revision_ = 0;
};

}  // namespace upd
