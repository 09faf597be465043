// The far end of an IPC link for in-process tests: holds one end of a socket pair,
// writes frames (whole, broken or raw) and reads the link's frames while it runs the
// link's event loop, so one test thread drives both sides. Header-only; test thread only.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/io_context.hpp>
#include <google/protobuf/message_lite.h>

#include "framework/errors.hpp"
#include "framework/fd_holder.hpp"

namespace tavik_test {

// How a run of the event loop ended when a handler threw: a bare suite code, or an
// exception's code and text.
struct loop_failure_t {
    bool bare_code = false;  // a kx::ErrorCode value was thrown
    int code = 0;
    std::string text;
};

class ipc_test_peer_t {
public:
    // Makes the pair; the link's end is `link_fd()`, to be adopted by the link.
    ipc_test_peer_t() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            throw std::runtime_error("socketpair failed");
        link_fd_ = fds[0];
        fd_.reset(fds[1]);
        ::fcntl(fd_.get(), F_SETFL, ::fcntl(fd_.get(), F_GETFL) | O_NONBLOCK);
    }
    ipc_test_peer_t(const ipc_test_peer_t&) = delete;
    ipc_test_peer_t& operator=(const ipc_test_peer_t&) = delete;

    int link_fd() const { return link_fd_; }

    void close() { fd_.reset(); }

    static std::string frame(const std::string& body) {
        const auto n = static_cast<std::uint32_t>(body.size());
        return std::string(reinterpret_cast<const char*>(&n), 4) + body;
    }

    void write_raw(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EAGAIN)
                continue;
            if (n <= 0)
                throw std::runtime_error("peer write failed");
            done += static_cast<std::size_t>(n);
        }
    }
    void write(const google::protobuf::MessageLite& message) { write_raw(frame(message.SerializeAsString())); }

    // Runs `io` until the link has written one whole frame, and returns its body;
    // empty when the time is up or the loop threw (see `failure`).
    std::optional<std::string> read_body(boost::asio::io_context& io,
                                         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::optional<std::string> body;
        run_until(io, [&] { return (body = take_frame()).has_value(); }, limit);
        return body;
    }

    template <class Message>
    std::optional<Message> read(boost::asio::io_context& io,
                                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        auto body = read_body(io, limit);
        if (!body)
            return std::nullopt;
        Message message;
        if (!message.ParseFromString(*body))
            throw std::runtime_error("the link sent a body that does not parse");
        return message;
    }

    // Everything the link wrote so far and nobody took, as raw bytes.
    std::string received_bytes() {
        pull();
        return std::exchange(buffer_, std::string());
    }

    // Runs the loop until `done` holds, the time is up or a handler throws; a throw
    // is kept in `failure`. True when `done` held.
    bool run_until(boost::asio::io_context& io, const std::function<bool()>& done,
                   std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (failure || std::chrono::steady_clock::now() >= end)
                return false;
            try {
                io.restart();
                io.run_one_for(std::chrono::milliseconds(5));
            } catch (kx::ErrorCode code) {
                failure = loop_failure_t{true, code, ""};
            } catch (const std::exception& e) {
                failure = loop_failure_t{false, exception_error_code(e), exception_message(e)};
            }
        }
        return true;
    }
    // Runs the loop for `period` (or until a handler throws).
    void run_for(boost::asio::io_context& io, std::chrono::milliseconds period) {
        run_until(io, [] { return false; }, period);
    }

    std::optional<loop_failure_t> failure;

private:
    void pull() {
        if (fd_.get() < 0)
            return;
        char chunk[65536];
        for (;;) {
            const ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
            if (n <= 0)
                return;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    std::optional<std::string> take_frame() {
        pull();
        if (buffer_.size() < 4)
            return std::nullopt;
        std::uint32_t n = 0;
        std::memcpy(&n, buffer_.data(), 4);
        if (buffer_.size() < 4 + std::size_t(n))
            return std::nullopt;
        std::string body = buffer_.substr(4, n);
        buffer_.erase(0, 4 + std::size_t(n));
        return body;
    }

    int link_fd_ = -1;
    fd_holder_t fd_;
    std::string buffer_;
};

}  // namespace tavik_test
