// The far end of a link's socket pair for the link fuzz targets: frames the bodies
// cut from the input, writes them, closes its writing side and runs the event loop
// until a handler throws, as the links end the process on any failure. Used on
// the fuzzer's one thread; owns the event loop the link runs on.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "framework/errors.hpp"
#include "tests/support/capture_log.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <google/protobuf/stubs/logging.h>

namespace tavik_fuzz {

inline void check(bool ok) {
    if (!ok)
        __builtin_trap();
}

// Start-up of a link target: a log capture for the links' Error lines, and
// protobuf kept quiet, as it reports every body that does not parse on standard
// error and here that is most inputs.
inline std::shared_ptr<tavik_test::capture_log_t> start_link_target() {
    google::protobuf::SetLogHandler([](google::protobuf::LogLevel, const char*, int, const std::string&) {});
    return tavik_test::capture_log_t::install();
}

// Where a stream that breaks no rule ends: the peer's close.
inline boost::system::error_code end_of_stream() {
    return boost::asio::error::make_error_code(boost::asio::error::eof);
}

// The bodies of the input: each a 16-bit little-endian length and that many
// bytes; the last one takes what is left. A body of length 0 goes out as a
// frame of length 0.
inline std::vector<std::string> split_bodies(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> bodies;
    std::size_t pos = 0;
    while (pos + 2 <= size) {
        const std::size_t n = std::min<std::size_t>(data[pos] | std::size_t(data[pos + 1]) << 8, size - pos - 2);
        bodies.emplace_back(reinterpret_cast<const char*>(data) + pos + 2, n);
        pos += 2 + n;
    }
    return bodies;
}

// How a link must end for an input, as a plain reading of the input predicts.
struct link_end_t {
    enum kind_t { link_error, bad_format, violation } kind = link_error;
    boost::system::error_code code;  // of link_error and violation
    std::string prefix;              // of a violation's text
};

// The loop ended as the link documents for `expected`: EC_MONITOR_IPC_ERROR
// after the Error line "Invalid IPC message format" or `error_line` and the
// code's message, or the violation's system_error and text. `log` holds the
// run's records.
inline void check_end(const std::exception_ptr& end, const std::vector<std::string>& log, const link_end_t& expected,
                      const std::string& error_line) {
    check(end != nullptr);
    try {
        std::rethrow_exception(end);
    } catch (kx::ErrorCode code) {
        check(code == kx::EC_MONITOR_IPC_ERROR && !log.empty());
        if (expected.kind == link_end_t::bad_format)
            check(log.back() == "Error: Invalid IPC message format");
        else
            check(expected.kind == link_end_t::link_error &&
                  log.back() == "Error: " + error_line + expected.code.message());
    } catch (const boost::system::system_error& e) {
        check(expected.kind == link_end_t::violation && e.code() == expected.code);
        check(std::string(e.what()).compare(0, expected.prefix.size(), expected.prefix) == 0);
    }
}

class link_peer_t {
public:
    link_peer_t() {
        check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) == 0);
        check(::fcntl(fds_[1], F_SETFL, O_NONBLOCK) == 0);
    }
    ~link_peer_t() {
        if (fds_[0] != -1)
            ::close(fds_[0]);
        ::close(fds_[1]);
    }
    link_peer_t(const link_peer_t&) = delete;
    link_peer_t& operator=(const link_peer_t&) = delete;

    boost::asio::io_context& io() { return io_; }

    // The link's end; the link owns it from here on.
    int take_link_fd() {
        const int fd = fds_[0];
        fds_[0] = -1;
        return fd;
    }

    // Sends the bodies, each behind its 32-bit host-order length, then ends the
    // stream. Returns what the loop threw, or null when the link neither failed
    // nor kept reading within a few seconds.
    std::exception_ptr run(const std::vector<std::string>& bodies) {
        std::string out;
        for (const std::string& body : bodies) {
            const auto n = static_cast<std::uint32_t>(body.size());
            out.append(reinterpret_cast<const char*>(&n), 4);
            out += body;
        }
        try {
            std::size_t pos = 0;
            while (pos < out.size()) {
                const ssize_t n = ::send(fds_[1], out.data() + pos, out.size() - pos, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0)
                    pos += static_cast<std::size_t>(n);
                else if (errno != EAGAIN && errno != EINTR)
                    break;  // the link's end is gone
                drain();
                io_.poll();
            }
            ::shutdown(fds_[1], SHUT_WR);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (std::chrono::steady_clock::now() < deadline && !io_.stopped()) {
                io_.run_for(std::chrono::milliseconds(20));
                drain();
            }
        } catch (...) {
            drain();
            return std::current_exception();
        }
        return nullptr;
    }

    // The bodies of the frames the link wrote so far.
    std::vector<std::string> received() {
        drain();
        std::vector<std::string> bodies;
        std::size_t pos = 0;
        while (pos + 4 <= in_.size()) {
            std::uint32_t n = 0;
            std::memcpy(&n, in_.data() + pos, 4);
            if (in_.size() - pos - 4 < n)
                break;
            bodies.push_back(in_.substr(pos + 4, n));
            pos += 4 + n;
        }
        return bodies;
    }

private:
    void drain() {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(fds_[1], buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0)
                return;
            in_.append(buffer, static_cast<std::size_t>(n));
        }
    }

    int fds_[2] = {-1, -1};
    boost::asio::io_context io_;
    std::string in_;
};

}  // namespace tavik_fuzz
