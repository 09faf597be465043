// Base of the links to ConfigD and the control client: length-prefixed protobuf
// messages over one connected local stream socket, one read always outstanding and at
// most one write in flight. Runs on the event-loop (main) thread; owned through a
// shared pointer by its creator, and kept alive by its pending operations (get_shared).
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <cstring>
#include <memory>

#include <boost/asio/error.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <google/protobuf/io/zero_copy_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message_lite.h>

#include "framework/basic_socket_traits.hpp"
#include "framework/cf_ipc_buffer.hpp"
#include "framework/cf_proto_error_impl.hpp"

// The largest body either link accepts in either direction: 64 MiB.
constexpr std::uint32_t cf_ipc_max_message_size = 64u * 1024u * 1024u;

template <class Socket, class Traits = basic_socket_traits<Socket>>
class cf_basic_ipc_link_t {
public:
    cf_basic_ipc_link_t(const cf_basic_ipc_link_t&) = delete;
    cf_basic_ipc_link_t& operator=(const cf_basic_ipc_link_t&) = delete;
    virtual ~cf_basic_ipc_link_t() = default;

    // Starts reading the next message; the link keeps reading by itself afterwards.
    void async_receive_message();

    // Frames the message behind what is pending and starts the write pump. A body above
    // the maximum throws system_error (EC_BAD_MESSAGE_SIZE, "async_send_message") and
    // queues nothing.
    void async_send_message(const google::protobuf::MessageLite& message);

    bool is_open() const { return socket_ && Traits::is_open(*socket_); }

    // Drops operation_aborted (the socket was cancelled or closed); the rest go to on_error.
    void handle_error(const boost::system::error_code& ec);

protected:
    explicit cf_basic_ipc_link_t(std::uint32_t max_message_size = cf_ipc_max_message_size)
        // A body is handed to protobuf with an int size.
        : max_message_size_(std::min<std::uint32_t>(max_message_size, std::numeric_limits<int>::max())) {}

    // One received body; the stream is valid during the call only.
    virtual void on_message(google::protobuf::io::ZeroCopyInputStream* stream) = 0;
    virtual void on_error(const boost::system::error_code& ec) = 0;
    // The derived class's shared_from_this(); held by every pending operation.
    virtual std::shared_ptr<cf_basic_ipc_link_t> get_shared() = 0;
    virtual void on_send_started() {}
    virtual void on_sent() {}
    virtual void on_all_sent() {}

    std::uint32_t max_message_size_;
    std::shared_ptr<Socket> socket_;
    cf_ipc_buffer_t read_buffer_;
    cf_ipc_buffer_t pending_buffer_;
    cf_ipc_buffer_t in_flight_buffer_;

private:
    static constexpr std::uint32_t header_size = 4;

    void on_header_read(const boost::system::error_code& ec);
    void on_body_read(const boost::system::error_code& ec);
    void pump();
    void on_written(const boost::system::error_code& ec);
};

// The instantiation the service uses.
using cf_ipc_link_t = cf_basic_ipc_link_t<boost::asio::local::stream_protocol::socket>;

template <class Socket, class Traits>
void cf_basic_ipc_link_t<Socket, Traits>::async_receive_message() {
    read_buffer_.resize_discard(header_size);
    auto self = get_shared();
    Traits::async_read(*socket_, read_buffer_.data(), header_size,
                       [this, self](const boost::system::error_code& ec, std::size_t) { on_header_read(ec); });
}

template <class Socket, class Traits>
void cf_basic_ipc_link_t<Socket, Traits>::on_header_read(const boost::system::error_code& ec) {
    if (!is_open())
        return;
    if (ec) {
        handle_error(ec);
        return;
    }
    std::uint32_t n = 0;
    std::memcpy(&n, read_buffer_.data(), header_size);  // host byte order
    if (n == 0 || n > max_message_size_) {
        handle_error(kx::make_error_code(kx::EC_BAD_MESSAGE_SIZE));
        return;
    }
    read_buffer_.resize_discard(n);
    auto self = get_shared();
    Traits::async_read(*socket_, read_buffer_.data(), n,
                       [this, self](const boost::system::error_code& ec, std::size_t) { on_body_read(ec); });
}

template <class Socket, class Traits>
void cf_basic_ipc_link_t<Socket, Traits>::on_body_read(const boost::system::error_code& ec) {
    if (!is_open())
        return;
    if (ec) {
        handle_error(ec);
        return;
    }
    {
        google::protobuf::io::ArrayInputStream stream(read_buffer_.data(), static_cast<int>(read_buffer_.size()));
        on_message(&stream);
    }
    read_buffer_.clear();
    if (is_open())  // on_message may have closed the socket
        async_receive_message();
}

template <class Socket, class Traits>
void cf_basic_ipc_link_t<Socket, Traits>::async_send_message(const google::protobuf::MessageLite& message) {
    const std::size_t n = message.ByteSizeLong();
    if (n > max_message_size_)
        throw boost::system::system_error(kx::make_error_code(kx::EC_BAD_MESSAGE_SIZE), "async_send_message");
    // Queued messages that the peer does not take could push the pending total past
    // 32 bits; refuse the message then instead of wrapping the size.
    unsigned char* frame = pending_buffer_.extend(std::uint64_t(header_size) + n);
    if (!frame)
        throw boost::system::system_error(kx::make_error_code(kx::EC_NO_MEMORY), "async_send_message");
    const auto length = static_cast<std::uint32_t>(n);
    std::memcpy(frame, &length, header_size);
    message.SerializeWithCachedSizesToArray(frame + header_size);
    pump();
}

template <class Socket, class Traits>
void cf_basic_ipc_link_t<Socket, Traits>::pump() {
    if (!in_flight_buffer_.empty())
        return;  // its completion runs the pump again
    if (pending_buffer_.empty()) {
        on_all_sent();
        return;
    }
    in_flight_buffer_.swap(pending_buffer_);
    on_send_started();
    auto self = get_shared();
    Traits::async_write(*socket_, in_flight_buffer_.data(), in_flight_buffer_.size(),
                        [this, self](const boost::system::error_code& ec, std::size_t) { on_written(ec); });
}

template <class Socket, class Traits>
void cf_basic_ipc_link_t<Socket, Traits>::on_written(const boost::system::error_code& ec) {
    if (!is_open())
        return;
    if (ec) {
        handle_error(ec);
        return;
    }
    in_flight_buffer_.clear();
    on_sent();
    pump();
}

template <class Socket, class Traits>
void cf_basic_ipc_link_t<Socket, Traits>::handle_error(const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted)
        return;
    on_error(ec);
}
