// libFuzzer entry for the ConfigD link before it is attached to an update store.
// Byte 0 says how many configuration (bits 0-1), UUID (bits 2-3) and installation
// (bits 4-5) requests are open; the rest is cut into the bodies ConfigD sends
// (see link_peer.hpp), followed by ConfigD closing its end. The link must end at
// the first body that breaks the protocol, with the code, the text and the log
// line it documents for that failure, or else at the end of the stream; every
// answer before goes to the oldest open request of its kind, and every stop
// request is refused as not ready.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <boost/system/system_error.hpp>

#include "framework/cf_exception.hpp"
#include "framework/errors.hpp"
#include "fuzz/link_peer.hpp"
#include "schemas/configd_update_ipc.pb.h"
#include "service/configd.hpp"
#include "tests/support/capture_log.hpp"

namespace {

using tavik_fuzz::check;
using in_t = kx::Configd2UpdateMessage;
using out_t = kx::Update2ConfigdMessage;

std::shared_ptr<tavik_test::capture_log_t> capture;

// How the link must end, and what it must have done before.
struct expected_t {
    tavik_fuzz::link_end_t end;
    int config_calls = 0;
    int uuid_calls = 0;
    int appinfo_calls = 0;
    int stop_requests = 0;
    // Per answered installation request: whether it carried an error.
    std::vector<bool> install_failed;
};

expected_t predict(const std::vector<std::string>& bodies, int configs, int uuids, int installs) {
    expected_t e;
    auto violate = [&](const in_t& m, kx::ErrorCode code) {
        e.end.kind = tavik_fuzz::link_end_t::violation;
        e.end.code = kx::make_error_code(code);
        e.end.prefix = in_t::MessageTag_Name(m.tag()) + ": ";
    };
    for (const std::string& body : bodies) {
        if (body.empty()) {
            e.end.code = kx::make_error_code(kx::EC_BAD_MESSAGE_SIZE);
            return e;
        }
        in_t m;
        if (!m.ParseFromString(body)) {
            e.end.kind = tavik_fuzz::link_end_t::bad_format;
            return e;
        }
        switch (m.tag()) {
        case in_t::GET_CONFIG_RESPONSE:
            if (!m.has_config() || !m.has_config_revision() || m.config_revision() == 0)
                return violate(m, kx::EC_PROTOCOL_VIOLATION), e;
            if (configs == 0)
                return violate(m, kx::EC_UNEXPECTED_MESSAGE), e;
            --configs;
            ++e.config_calls;
            break;
        case in_t::APPINFO_NOTIFICATION:
            if (m.appinfo_size() == 0)
                return violate(m, kx::EC_PROTOCOL_VIOLATION), e;
            ++e.appinfo_calls;
            break;
        case in_t::START_UPDATE_REQUEST:
            break;  // waits for the update store
        case in_t::STOP_UPDATE_REQUEST:
            ++e.stop_requests;
            break;
        case in_t::INSTALL_UPDATES_RESPONSE:
            if (installs == 0)
                return violate(m, kx::EC_UNEXPECTED_MESSAGE), e;
            --installs;
            e.install_failed.push_back(m.has_error());
            break;
        case in_t::GET_SYSTEM_UUID_RESPONSE:
            if (!m.has_system_uuid())
                return violate(m, kx::EC_PROTOCOL_VIOLATION), e;
            if (uuids == 0)
                return violate(m, kx::EC_UNEXPECTED_MESSAGE), e;
            --uuids;
            ++e.uuid_calls;
            break;
        default:
            return violate(m, kx::EC_UNEXPECTED_MESSAGE), e;
        }
    }
    e.end.code = tavik_fuzz::end_of_stream();
    return e;
}

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    capture = tavik_fuzz::start_link_target();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const int configs = data[0] & 3;
    const int uuids = data[0] >> 2 & 3;
    const int installs = data[0] >> 4 & 3;
    const std::vector<std::string> bodies = tavik_fuzz::split_bodies(data + 1, size - 1);
    const expected_t expected = predict(bodies, configs, uuids, installs);

    int config_calls = 0;
    int uuid_calls = 0;
    int appinfo_calls = 0;
    std::vector<std::exception_ptr> install_results;
    std::exception_ptr end;
    std::vector<std::string> sent;
    {
        tavik_fuzz::link_peer_t peer;
        std::shared_ptr<upd::configd_t> link = upd::configd_t::create(peer.io(), peer.take_link_fd());
        for (int i = 0; i < configs; ++i)
            link->request_config([&](const kx::UpdateConfig&, std::uint32_t revision) {
                check(revision != 0);
                ++config_calls;
            });
        for (int i = 0; i < uuids; ++i)
            link->request_system_uuid([&](const std::string&) { ++uuid_calls; });
        for (int i = 0; i < installs; ++i)
            link->request_install({{"src", "dst"}}, {"gone"}, {"kept"},
                                  [&](std::exception_ptr error) { install_results.push_back(error); });
        link->appinfo.connect([&](const google::protobuf::RepeatedPtrField<kx::AppInfo>& records) {
            check(!records.empty());
            ++appinfo_calls;
        });
        capture->clear();
        end = peer.run(bodies);
        sent = peer.received();
    }
    const std::vector<std::string> log = capture->take();

    // The link ends with the code, text and log line that predict() worked
    // out, and nothing else.
    tavik_fuzz::check_end(end, log, expected.end, "Monitor IPC error: ");

    check(config_calls == expected.config_calls && uuid_calls == expected.uuid_calls &&
          appinfo_calls == expected.appinfo_calls);
    check(install_results.size() == expected.install_failed.size());
    for (std::size_t i = 0; i < install_results.size(); ++i) {
        check(bool(install_results[i]) == expected.install_failed[i]);
        if (install_results[i]) {
            try {
                std::rethrow_exception(install_results[i]);
            } catch (const cf_exception_t& e) {
                check(starts_with(e.what(), "cannot install updates: "));
            }
        }
    }

    // What the link wrote (as far as its writes had gone when it ended): its own
    // requests in order, then only refusals of stops; a start request waits for
    // the update store and is not answered.
    std::vector<out_t::MessageTag> own{out_t::SUBSCRIBE_TO_APPINFO};
    own.insert(own.end(), configs, out_t::GET_CONFIG_REQUEST);
    own.insert(own.end(), uuids, out_t::GET_SYSTEM_UUID_REQUEST);
    own.insert(own.end(), installs, out_t::INSTALL_UPDATES_REQUEST);
    check(sent.size() <= own.size() + expected.stop_requests);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        out_t m;
        check(m.ParseFromString(sent[i]));
        if (i < own.size())
            check(m.tag() == own[i]);
        else
            check(m.tag() == out_t::STOP_UPDATE_RESPONSE && m.has_error() && m.error().code() == kx::EC_NOT_READY);
    }
    return 0;
}
