// A TCP relay on a free loopback port that stands for a slow link to one
// upstream port: each direction's bytes go on half a round trip after they
// were sent, a new connection's first client bytes wait one round trip more,
// as the handshake would have cost, and each direction sends no more per round
// trip than TCP's slow start allows. Owned by a benchmark; runs its own thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace tavik_bench {

class delay_relay_t {
public:
    delay_relay_t(std::uint16_t upstream_port, std::chrono::microseconds round_trip);
    ~delay_relay_t();
    delay_relay_t(const delay_relay_t&) = delete;
    delay_relay_t& operator=(const delay_relay_t&) = delete;

    std::uint16_t port() const { return port_; }
    // Connections accepted so far; each one is one connection to the upstream.
    std::uint64_t connections() const { return connections_; }

private:
    void accept();

    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::ip::tcp::endpoint upstream_;
    std::chrono::microseconds round_trip_;
    std::uint16_t port_ = 0;
    std::atomic<std::uint64_t> connections_{0};
    std::thread thread_;
};

}  // namespace tavik_bench
