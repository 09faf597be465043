// The control client's side of a mirror run: one CREATE_MIRROR_REQUEST, then
// the progress messages and FINISHED. Works on a service_process_t started in
// the client role; used from the thread that owns that process.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "schemas/update_ctl_ipc.pb.h"
#include "tools/service_process.hpp"

namespace tavik_tools {

struct mirror_outcome_t {
    std::optional<kx::Error> finished;                // FINISHED's error; empty when none came
    std::vector<upd::Update2CtlMessage> received;     // every message, in order
    bool closed = false;                              // the service closed the socket
};

// Called on the owner's thread: each message as it arrives, and a tick about
// ten times a second while waiting (redraws, timers).
struct ctl_observer_t {
    std::function<void (const upd::Update2CtlMessage&)> on_message;
    std::function<void ()> on_tick;
};

class ctl_peer_t {
public:
    explicit ctl_peer_t(service_process_t& service);

    static upd::Ctl2UpdateMessage mirror_request(const std::string& path,
                                                 const kx::UpdateConfig& config,
                                                 const std::string& system_uuid);
    void request_mirror(const std::string& path, const kx::UpdateConfig& config,
                        const std::string& system_uuid);

    // Sends the request, then reads until FINISHED, end of file or the time is
    // up (peer_timeout_t).
    mirror_outcome_t run_mirror(
        const std::string& path, const kx::UpdateConfig& config, const std::string& system_uuid,
        std::chrono::milliseconds timeout, const ctl_observer_t& observer = {});

    // Reads on after a request sent by hand.
    mirror_outcome_t collect(std::chrono::milliseconds timeout, const ctl_observer_t& observer = {});

private:
    service_process_t& service_;
};

}  // namespace tavik_tools
