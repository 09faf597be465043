#include "tools/configd_peer.hpp"

#include <unistd.h>

#include "schemas/annotation.pb.h"
#include "schemas/application.pb.h"

namespace tavik_tools {

namespace {

using clock_type = std::chrono::steady_clock;
constexpr std::chrono::milliseconds tick_period(100);
constexpr std::chrono::milliseconds run_end_poll(20);

// A deadline already passed gives zero instead of a negative wait. The cast truncates, so 0.4 ms
// left also gives 0.
std::chrono::milliseconds left_until(clock_type::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
    return std::max(left, std::chrono::milliseconds(0));
}

}  // namespace

std::string error_code_text(int code) {
    const auto* value = kx::ErrorCode_descriptor()->FindValueByNumber(code);
    // The descriptor has no entry for a number outside the enum, so such a code is shown as its
    // digits: 3000 gives "3000".
    if (!value)
        return std::to_string(code);
    // The display text is a custom option on the enum value; a value without one falls back to its
    // identifier.
    const auto& lex = value->options().GetExtension(kx::lex);
    return lex.empty() ? value->name() : lex;
}

// The installer is built from settings_.config because the parameter has been moved from by then.
// This depends on settings_ being declared before installer_ in the class. The service is held by
// reference and must outlive the peer.
configd_peer_t::configd_peer_t(service_process_t& service, configd_settings_t settings)
    : service_(service), settings_(std::move(settings)), installer_(settings_.config) {}

void configd_peer_t::send(const to_service_t& message) { service_.send_message(message); }

void configd_peer_t::answer_config(const kx::UpdateConfig& config, std::uint32_t revision) {
    to_service_t message;
    message.set_tag(to_service_t::GET_CONFIG_RESPONSE);
    *message.mutable_config() = config;
    message.set_config_revision(revision);
    send(message);
    // An answer sent without a request leaves the count at 0; an unguarded decrement would wrap
    // the unsigned value.
    if (open_config_)
        --open_config_;
}

void configd_peer_t::answer_uuid(const std::string& uuid) {
    to_service_t message;
    message.set_tag(to_service_t::GET_SYSTEM_UUID_RESPONSE);
    message.set_system_uuid(uuid);
    send(message);
    if (open_uuid_)
        --open_uuid_;
}

void configd_peer_t::answer_install(const std::optional<kx::Error>& error) {
    to_service_t message;
    message.set_tag(to_service_t::INSTALL_UPDATES_RESPONSE);
    // Success goes out as a response with the error field unset.
    if (error)
        *message.mutable_error() = *error;
    send(message);
    if (open_install_)
        --open_install_;
}

// Sends nothing to the service; the new values go out with the next automatic configuration
// answer. The installer was built from the previous configuration, so it is replaced in the same
// step to keep both in agreement.
void configd_peer_t::set_config(const kx::UpdateConfig& config, std::uint32_t revision) {
    settings_.config = config;
    settings_.config_revision = revision;
    installer_ = installer_t(config);
}

void configd_peer_t::start_update(const std::optional<std::string>& from) {
    to_service_t message;
    message.set_tag(to_service_t::START_UPDATE_REQUEST);
    if (from)
        message.set_from(*from);
    send(message);
}

void configd_peer_t::stop_update() {
    to_service_t message;
    message.set_tag(to_service_t::STOP_UPDATE_REQUEST);
    send(message);
}

// Only the three request kinds that answer counts are tracked; other tags give 0 even when such
// messages have arrived.
std::size_t configd_peer_t::open_requests(from_service_t::MessageTag tag) const {
    switch (tag) {
    case from_service_t::GET_CONFIG_REQUEST: return open_config_;
    case from_service_t::GET_SYSTEM_UUID_REQUEST: return open_uuid_;
    case from_service_t::INSTALL_UPDATES_REQUEST: return open_install_;
    default: return 0;
    }
}

void configd_peer_t::answer(const from_service_t& message) {
    const auto tag = message.tag();
    // Counting comes before the hold check, so a held request stays open until it is answered by
    // hand. For a held GET_CONFIG_REQUEST the count goes to 1 and answer_config brings it back to
    // 0; an unheld one goes up and down within this call.
    if (tag == from_service_t::GET_CONFIG_REQUEST)
        ++open_config_;
    else if (tag == from_service_t::GET_SYSTEM_UUID_REQUEST)
        ++open_uuid_;
    else if (tag == from_service_t::INSTALL_UPDATES_REQUEST)
        ++open_install_;
    if (settings_.hold.count(tag))
        return;
    switch (tag) {
    case from_service_t::SUBSCRIBE_TO_APPINFO:
        if (settings_.send_appinfo) {
            to_service_t info;
            info.set_tag(to_service_t::APPINFO_NOTIFICATION);
            auto* record = info.add_appinfo();
            record->set_app(kx::APP_UPDATE);
            record->set_pid(static_cast<std::int32_t>(service_.pid()));
            send(info);
        }
        break;
    case from_service_t::GET_CONFIG_REQUEST:
        answer_config(settings_.config, settings_.config_revision);
        break;
    case from_service_t::GET_SYSTEM_UUID_REQUEST:
        answer_uuid(settings_.system_uuid);
        break;
    case from_service_t::INSTALL_UPDATES_REQUEST: {
        install_report_t report;
        // With the override set, the report carries nothing but its error and installer_ is not
        // called.
        if (settings_.install_answer) {
            report.error = settings_.install_answer(message.install());
        } else {
            report = installer_.install(message.install());
        }
        // The report is stored before the reply goes out, so it is in installs_ by the time the
        // service can react. A held request never gets here and adds no report.
        installs_.push_back(report);
        answer_install(report.error);
        break;
    }
    default:
        break;
    }
}

std::optional<from_service_t> configd_peer_t::serve_one(std::chrono::milliseconds timeout,
                                                        const configd_observer_t& observer) {
    auto deadline = clock_type::now() + timeout;
    for (;;) {
        // Waiting in slices of at most 100 ms lets on_tick run during a long wait: a 250 ms
        // timeout is spent as about 100, 100 and 50.
        auto slice = std::min(left_until(deadline), tick_period);
        try {
            auto message = service_.receive_message<from_service_t>(slice);
            if (!message)
                return std::nullopt;
            received_.push_back(*message);
            answer(*message);
            // The observer runs after the reply, so it already sees the message in received() and
            // an unheld installation in installs().
            if (observer.on_message)
                observer.on_message(*message);
            return message;
        } catch (const peer_timeout_t&) {
            // The end of a slice is not the caller's timeout. The exception passes on only once
            // the whole deadline is reached; otherwise a tick follows and the wait resumes.
            if (clock_type::now() >= deadline)
                throw;
            if (observer.on_tick)
                observer.on_tick();
        }
    }
}

std::optional<from_service_t> configd_peer_t::serve_until(
    const std::function<bool (const from_service_t&)>& done, std::chrono::milliseconds timeout,
    const configd_observer_t& observer) {
    // One deadline covers all messages, so a steady stream of unwanted ones cannot extend the
    // wait.
    auto deadline = clock_type::now() + timeout;
    for (;;) {
        auto message = serve_one(left_until(deadline), observer);
        if (!message || done(*message))
            return message;
    }
}

bool configd_peer_t::wait_ready(std::chrono::milliseconds timeout) {
    return serve_until([](const from_service_t& m) { return m.tag() == from_service_t::MY_INFO_NOTIFICATION; },
                       timeout)
        .has_value();
}

run_outcome_t configd_peer_t::run_update(const std::optional<std::string>& from,
                                         std::chrono::milliseconds timeout,
                                         const configd_observer_t& observer) {
    run_outcome_t outcome;
    const std::size_t installs_before = installs_.size();
    start_update(from);
    auto deadline = clock_type::now() + timeout;
    bool answered = false;
    const auto finish = [&] {
        if (installs_.size() > installs_before)
            outcome.install = installs_.back();
        return outcome;
    };
    const auto succeeded = [&] { return outcome.started && observer.run_succeeded && observer.run_succeeded(); };
    for (;;) {
        std::optional<from_service_t> message;
        try {
            // Short slices: the log may tell the end of the run between messages.
            message = serve_one(std::min(left_until(deadline), run_end_poll), observer);
        } catch (const peer_timeout_t&) {
            if (clock_type::now() >= deadline)
                throw;
            if (observer.on_tick)
                observer.on_tick();
            if (succeeded()) {
                outcome.ended = true;
                return finish();
            }
            continue;
        }
        if (!message)
            return outcome;
        switch (message->tag()) {
        case from_service_t::INSTALL_UPDATES_REQUEST:
            if (outcome.started && !settings_.hold.count(message->tag()))
                outcome.installed_at = clock_type::now();
            break;
        case from_service_t::START_UPDATE_RESPONSE:
            if (answered)
                break;
            answered = true;
            if (message->has_error()) {
                outcome.error = message->error();
                outcome.ended = true;
                return outcome;
            }
            outcome.started = true;
            break;
        case from_service_t::UPDATE_ERROR_NOTIFICATION:
            if (!outcome.started)
                break;
            outcome.error = message->error();
            outcome.ended = true;
            break;
        case from_service_t::MY_STAT_NOTIFICATION:
            // The statistics count a run as ended in the second after its end,
            // so any error notification of that run has already arrived.
            if (outcome.started && message->stat().requests_out() > 0)
                outcome.ended = true;
            break;
        default:
            break;
        }
        if (outcome.ended || succeeded()) {
            outcome.ended = true;
            return finish();
        }
    }
}

}  // namespace tavik_tools
