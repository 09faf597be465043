// libFuzzer entry for the control link. The input is cut into the bodies a control
// client sends (see link_peer.hpp), followed by the client closing its end. The
// link must end at the first body that breaks the protocol, with the code, the
// text and the log line it documents for that failure, or else at the end of the
// stream; the first complete mirror request, and only that one, reaches the
// service object, and the link answers nothing on its own.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/system_error.hpp>

#include "framework/errors.hpp"
#include "fuzz/link_peer.hpp"
#include "schemas/update_ctl_ipc.pb.h"
#include "service/ctl_tie.hpp"
#include "tests/support/capture_log.hpp"

namespace {

using tavik_fuzz::check;

std::shared_ptr<tavik_test::capture_log_t> capture;

struct expected_t {
    tavik_fuzz::link_end_t end;
    // The request the service object must receive, when there is one.
    std::string request;
};

bool complete(const upd::Ctl2UpdateMessage& m) {
    return m.has_path() && m.has_system_uuid() && m.has_config();
}

expected_t predict(const std::vector<std::string>& bodies) {
    expected_t e;
    for (const std::string& body : bodies) {
        if (body.empty()) {
            e.end.code = kx::make_error_code(kx::EC_BAD_MESSAGE_SIZE);
            return e;
        }
        upd::Ctl2UpdateMessage m;
        if (!m.ParseFromString(body)) {
            e.end.kind = tavik_fuzz::link_end_t::bad_format;
            return e;
        }
        if (!complete(m)) {
            // No text prefix: what() is the code's message alone.
            e.end.kind = tavik_fuzz::link_end_t::violation;
            e.end.code = kx::make_error_code(kx::EC_PROTOCOL_VIOLATION);
            e.end.prefix = e.end.code.message();
            return e;
        }
        if (e.request.empty())
            e.request = m.SerializePartialAsString();
    }
    e.end.code = tavik_fuzz::end_of_stream();
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    capture = tavik_fuzz::start_link_target();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::string> bodies = tavik_fuzz::split_bodies(data, size);
    const expected_t expected = predict(bodies);

    std::vector<std::string> requests;
    std::exception_ptr end;
    std::vector<std::string> sent;
    {
        tavik_fuzz::link_peer_t peer;
        auto socket = std::make_shared<upd::ctl_tie_t::socket_t>(
            peer.io(), boost::asio::local::stream_protocol(), peer.take_link_fd());
        std::shared_ptr<upd::ctl_tie_t> link = upd::ctl_tie_t::create(socket, [&](upd::Ctl2UpdateMessage request) {
            check(complete(request));
            requests.push_back(request.SerializePartialAsString());
        });
        capture->clear();
        end = peer.run(bodies);
        sent = peer.received();
    }
    const std::vector<std::string> log = capture->take();

    tavik_fuzz::check_end(end, log, expected.end, "Ctl IPC error: ");

    check(requests.size() == (expected.request.empty() ? 0u : 1u));
    if (!requests.empty())
        check(requests.front() == expected.request);
    check(sent.empty());
    return 0;
}
