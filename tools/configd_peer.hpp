// ConfigD's side of the ConfigD protocol, played against a real tavik-update:
// answers the service's requests in the order asked, one answer per request
// (configuration, system UUID, installation through installer_t), starts and
// stops runs, and keeps every message received. Used from the one thread that
// owns the service_process_t (a test's or the runner's).
//
//   tavik_tools::service_process_t service(options);          // monitor role
//   tavik_tools::configd_settings_t settings;
//   settings.config = config;                                  // kx::UpdateConfig
//   tavik_tools::configd_peer_t configd(service, settings);
//   configd.wait_ready(10s);                                   // MY_INFO_NOTIFICATION
//   auto outcome = configd.run_update(std::nullopt, 60s);      // online; a path: offline
//   // outcome.error / outcome.install->placed / configd.received()
//   service.send_signal(SIGTERM); service.wait_exit(10s);      // 107
//
// For the control client's role see ctl_peer.hpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "schemas/configd_update_ipc.pb.h"
#include "tools/ctl_peer.hpp"
#include "tools/installer.hpp"
#include "tools/service_process.hpp"

namespace tavik_tools {

using to_service_t = kx::Configd2UpdateMessage;
using from_service_t = kx::Update2ConfigdMessage;

struct configd_settings_t {
    kx::UpdateConfig config;
    std::uint32_t config_revision = 1;
    std::string system_uuid = "8f0c1b8e-0d3a-4c55-9a57-3d1b2c4e5f60";
    // Requests of these tags are not answered by the peer: the test answers
    // them itself (answer_config, answer_uuid, answer_install or send).
    std::set<from_service_t::MessageTag> hold;
    // Answers SUBSCRIBE_TO_APPINFO with one APPINFO_NOTIFICATION.
    bool send_appinfo = true;
    // Overrides the installer: given the request, returns the error to answer
    // with (an empty optional for success) and installs nothing.
    std::function<std::optional<kx::Error> (const kx::InstallRequest&)> install_answer;
};

// Called on the owner's thread: each message as it arrives, and a tick about
// ten times a second while waiting.
struct configd_observer_t {
    std::function<void (const from_service_t&)> on_message;
    std::function<void ()> on_tick;
    // Whether the run is known to have ended well by other means (the
    // service's log), asked after each message and tick of a started run:
    // the statistics tell it only up to a second later.
    std::function<bool()> run_succeeded;
};

struct run_outcome_t {
    bool started = false;                      // START_UPDATE_RESPONSE without error
    bool ended = false;                        // the run's end was seen
    std::optional<kx::Error> error;            // refusal to start, or UPDATE_ERROR_NOTIFICATION
    std::optional<install_report_t> install;   // what the installation did
    // When the installation was answered: the run's work was done then, while
    // its end shows only in the next statistics report.
    std::optional<std::chrono::steady_clock::time_point> installed_at;
};

class configd_peer_t {
public:
    configd_peer_t(service_process_t& service, configd_settings_t settings);

    // Receives one message, answers it unless held, and returns it; an empty
    // optional when the service closed the socket. Throws peer_timeout_t.
    std::optional<from_service_t> serve_one(std::chrono::milliseconds timeout,
                                            const configd_observer_t& observer = {});
    // Serves until `done` holds for a received message (returned), the socket
    // closes (empty) or the time is up (peer_timeout_t).
    std::optional<from_service_t> serve_until(const std::function<bool (const from_service_t&)>& done,
                                              std::chrono::milliseconds timeout,
                                              const configd_observer_t& observer = {});
    // Serves until MY_INFO_NOTIFICATION: the service has started with the
    // configuration. False when the socket closed first.
    bool wait_ready(std::chrono::milliseconds timeout);

    void send(const to_service_t& message);
    void start_update(const std::optional<std::string>& from = std::nullopt);
    void stop_update();
    // Answers by hand, for held requests.
    void answer_config(const kx::UpdateConfig& config, std::uint32_t revision);
    void answer_uuid(const std::string& uuid);
    void answer_install(const std::optional<kx::Error>& error);

    // The configuration of later GET_CONFIG_RESPONSEs (after SIGHUP).
    void set_config(const kx::UpdateConfig& config, std::uint32_t revision);

    // Starts one run (offline from `from` when given) and serves until it ends:
    // a refused start, UPDATE_ERROR_NOTIFICATION, or a statistics report that
    // counts the run as ended with no error before it. Throws peer_timeout_t;
    // a closed socket returns with `ended` false.
    run_outcome_t run_update(const std::optional<std::string>& from, std::chrono::milliseconds timeout,
                             const configd_observer_t& observer = {});

    const std::vector<from_service_t>& received() const { return received_; }
    const std::vector<install_report_t>& installs() const { return installs_; }
    // Requests received and not yet answered, oldest first.
    std::size_t open_requests(from_service_t::MessageTag tag) const;

private:
    void answer(const from_service_t& message);

    service_process_t& service_;
    configd_settings_t settings_;
    installer_t installer_;
    std::vector<from_service_t> received_;
    std::vector<install_report_t> installs_;
    std::size_t open_config_ = 0;
    std::size_t open_uuid_ = 0;
    std::size_t open_install_ = 0;
};

// Display text of a suite error code ("Invalid ZSL file"), else its number.
std::string error_code_text(int code);

}  // namespace tavik_tools
