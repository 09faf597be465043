/*
 * Sends a mirror request to the service and gathers its replies into one outcome. run_mirror joins
 * the two steps, while request_mirror and collect allow them to be taken separately. collect ends
 * with FINISHED, a closed socket or peer_timeout_t; in the last case the messages gathered so far
 * are lost with the local outcome.
 */
#include "tools/ctl_peer.hpp"

namespace tavik_tools {

namespace {

using clock_type = std::chrono::steady_clock;
constexpr std::chrono::milliseconds tick_period(100);

}  // namespace

ctl_peer_t::ctl_peer_t(service_process_t& service) : service_(service) {}

upd::Ctl2UpdateMessage ctl_peer_t::mirror_request(const std::string& path,
                                                  const kx::UpdateConfig& config,
                                                  const std::string& system_uuid) {
    upd::Ctl2UpdateMessage message;
    message.set_tag(upd::Ctl2UpdateMessage::CREATE_MIRROR_REQUEST);
    message.set_path(path);
    *message.mutable_config() = config;
    message.set_system_uuid(system_uuid);
    return message;
}

void ctl_peer_t::request_mirror(const std::string& path, const kx::UpdateConfig& config,
                                const std::string& system_uuid) {
    service_.send_message(mirror_request(path, config, system_uuid));
}

mirror_outcome_t ctl_peer_t::run_mirror(const std::string& path, const kx::UpdateConfig& config,
                                        const std::string& system_uuid,
                                        std::chrono::milliseconds timeout,
                                        const ctl_observer_t& observer) {
    request_mirror(path, config, system_uuid);
    // The timeout starts inside collect, so time spent sending the request is not counted.
    return collect(timeout, observer);
}

mirror_outcome_t ctl_peer_t::collect(std::chrono::milliseconds timeout, const ctl_observer_t& observer) {
    mirror_outcome_t outcome;
    auto deadline = clock_type::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
        // Caps the wait at one tick and keeps it from going negative: 250 ms left gives 100, 40
        // gives 40, and -5 gives 0.
        auto slice = std::max(std::min(left, tick_period), std::chrono::milliseconds(0));
        std::optional<upd::Update2CtlMessage> message;
        try {
            message = service_.receive_message<upd::Update2CtlMessage>(slice);
        } catch (const peer_timeout_t&) {
            // A slice that ran out before the deadline just produces a tick.
            if (clock_type::now() >= deadline)
                throw;
            if (observer.on_tick)
                observer.on_tick();
            continue;
        }
        if (!message) {
            outcome.closed = true;
            return outcome;
        }
        outcome.received.push_back(*message);
        if (observer.on_message)
            observer.on_message(*message);
        // The message was stored above, so FINISHED is also the last entry in received.
        if (message->tag() == upd::Update2CtlMessage::FINISHED) {
            outcome.finished = message->error();
            return outcome;
        }
    }
}

}  // namespace tavik_tools
