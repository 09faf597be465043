/*
 * Turns an inherited descriptor into an asynchronous local stream socket, and a received byte
 * stream into a protobuf message. Both helpers report failure by throwing, so a normal return
 * means a usable result.
 */
#include "service/link_io.hpp"

#include <boost/system/system_error.hpp>

#include "framework/log.hpp"
#include "schemas/error.pb.h"

namespace upd {

std::shared_ptr<boost::asio::local::stream_protocol::socket> adopt_socket(boost::asio::io_context& io_context,
                                                                          int fd) {
    auto socket = std::make_shared<boost::asio::local::stream_protocol::socket>(io_context);
    boost::system::error_code ec;
    socket->assign(boost::asio::local::stream_protocol(), fd, ec);
    // Rebuilt from value and category: Asio's code carries its source location,
    // which would end up in the text.
    if (ec)
        throw boost::system::system_error(boost::system::error_code(ec.value(), ec.category()), "assign");
    return socket;
}

void parse_link_message(google::protobuf::io::ZeroCopyInputStream* stream, google::protobuf::MessageLite& message) {
    if (message.ParseFromZeroCopyStream(stream))
        return;
    if (log_threshold <= cf_log_t::error)
        log_write(cf_log_t::error, "Invalid IPC message format");
    // Thrown as a bare error code, not as a std::exception: main() catches this type on its own
    // and exits with it.
    throw kx::EC_MONITOR_IPC_ERROR;
}

}  // namespace upd
