// How the IPC link drives its socket type: open test, whole-buffer asynchronous read
// and write. Stateless; used on the link's event-loop thread.
#pragma once

#include <cstddef>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

template <class Socket>
struct basic_socket_traits {
    static bool is_open(Socket& socket) { return socket.is_open() && socket.native_handle() != -1; }

    // Completes once all `size` bytes are in, or on error.
    template <class Handler>
    static void async_read(Socket& socket, void* data, std::size_t size, Handler&& handler) {
        boost::asio::async_read(socket, boost::asio::buffer(data, size), std::forward<Handler>(handler));
    }

    // Completes once all `size` bytes are out, or on error.
    template <class Handler>
    static void async_write(Socket& socket, const void* data, std::size_t size, Handler&& handler) {
        boost::asio::async_write(socket, boost::asio::buffer(data, size), std::forward<Handler>(handler));
    }
};
