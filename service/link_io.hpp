// What the ConfigD link and the control link share at their ends: adopting the
// inherited descriptor as a socket, and reading a received body as a message.
// Free functions; main thread (the links' event loop).
#pragma once

#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <google/protobuf/io/zero_copy_stream.h>
#include <google/protobuf/message_lite.h>

namespace upd {

// Adopts an inherited descriptor as a connected local stream socket on the loop;
// boost::system::system_error "assign" with the reason when it cannot.
std::shared_ptr<boost::asio::local::stream_protocol::socket> adopt_socket(boost::asio::io_context& io_context,
                                                                          int fd);

// Parses the body, required fields included. One that does not parse is logged at
// Error ("Invalid IPC message format") and thrown as EC_MONITOR_IPC_ERROR.
void parse_link_message(google::protobuf::io::ZeroCopyInputStream* stream, google::protobuf::MessageLite& message);

}  // namespace upd
