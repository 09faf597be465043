#include "bench/delay_relay.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <memory>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

namespace tavik_bench {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using clock_type = std::chrono::steady_clock;

// Bytes read from one side, due at the other at `due`; no bytes: the end.
struct chunk_t {
    clock_type::time_point due;
    std::string bytes;
    bool end = false;
};

// Linux's first congestion window: ten segments of an Ethernet MSS with timestamps.
constexpr std::size_t initial_window = 10 * 1448;
// The least retransmission time-out: a sender idle for longer starts again from the first window.
constexpr std::chrono::milliseconds least_rto(200);

// One direction: reads as fast as the sender writes and writes each chunk
// when it is due, in order. Between the two it plays the sender's TCP on the
// link: what is in flight is bounded by a congestion window that starts at
// the first window and grows by every byte acknowledged a round trip after
// it went out (slow start, as on a link without loss). Bandwidth is not
// bounded.
struct direction_t {
    direction_t(tcp::socket& from, tcp::socket& to, asio::io_context& io) : from_(from), to_(to), timer_(io) {}
    tcp::socket& from_;
    tcp::socket& to_;
    asio::steady_timer timer_;
    std::deque<chunk_t> queue_;
    std::array<char, 64 * 1024> buffer_{};
    bool writing_ = false;
    clock_type::time_point held_until_{};
    std::size_t window_ = initial_window;
    std::size_t in_flight_ = 0;
    std::deque<std::pair<clock_type::time_point, std::size_t>> unacked_;  // when acknowledged, bytes
    clock_type::time_point last_sent_{};

    // The acknowledgements that have come back by `t`.
    void acknowledge(clock_type::time_point t) {
        while (!unacked_.empty() && unacked_.front().first <= t) {
            in_flight_ -= unacked_.front().second;
            window_ += unacked_.front().second;
            unacked_.pop_front();
        }
    }
};

class link_t : public std::enable_shared_from_this<link_t> {
public:
    link_t(tcp::socket client, asio::io_context& io, std::chrono::microseconds one_way)
        : client_(std::move(client)),
          server_(io),
          up_(client_, server_, io),
          down_(server_, client_, io),
          one_way_(one_way) {}

    void start(const tcp::endpoint& upstream, std::chrono::microseconds handshake) {
        up_.held_until_ = clock_type::now() + handshake;
        auto self = shared_from_this();
        server_.async_connect(upstream, [self](const boost::system::error_code& ec) {
            if (ec)
                return self->close();
            boost::system::error_code ignored;
            self->client_.set_option(tcp::no_delay(true), ignored);
            self->server_.set_option(tcp::no_delay(true), ignored);
            self->read(self->up_);
            self->read(self->down_);
        });
    }

private:
    void read(direction_t& d) {
        auto self = shared_from_this();
        d.from_.async_read_some(
            asio::buffer(d.buffer_), [self, &d](const boost::system::error_code& ec, std::size_t n) {
                if (ec) {
                    // End or reset: the other side learns it after the same delay.
                    const auto due = std::max({clock_type::now(), d.held_until_, d.last_sent_}) + self->one_way_;
                    d.queue_.push_back({due, {}, true});
                    return self->pump(d);
                }
                self->send(d, d.buffer_.data(), n);
                self->pump(d);
                self->read(d);
            });
    }

    // Splits what was read into the flights the sender's window allows.
    void send(direction_t& d, const char* data, std::size_t n) {
        auto t = std::max({clock_type::now(), d.held_until_, d.last_sent_});
        d.acknowledge(t);
        if (d.in_flight_ == 0 && t - d.last_sent_ > least_rto + 2 * one_way_)
            d.window_ = std::min(d.window_, initial_window);
        while (n > 0) {
            d.acknowledge(t);
            if (d.in_flight_ >= d.window_) {
                t = d.unacked_.front().first;
                continue;
            }
            const std::size_t k = std::min(n, d.window_ - d.in_flight_);
            d.queue_.push_back({t + one_way_, std::string(data, k), false});
            d.unacked_.push_back({t + 2 * one_way_, k});
            d.in_flight_ += k;
            d.last_sent_ = t;
            data += k;
            n -= k;
        }
    }

    void pump(direction_t& d) {
        if (d.writing_ || d.queue_.empty())
            return;
        d.writing_ = true;
        d.timer_.expires_at(d.queue_.front().due);
        auto self = shared_from_this();
        d.timer_.async_wait([self, &d](const boost::system::error_code& ec) {
            if (ec)
                return;
            if (d.queue_.front().end) {
                boost::system::error_code ignored;
                d.to_.shutdown(tcp::socket::shutdown_send, ignored);
                d.queue_.clear();
                return;
            }
            asio::async_write(d.to_, asio::buffer(d.queue_.front().bytes),
                              [self, &d](const boost::system::error_code& ec, std::size_t) {
                                  if (ec)
                                      return self->close();
                                  d.queue_.pop_front();
                                  d.writing_ = false;
                                  self->pump(d);
                              });
        });
    }

    void close() {
        boost::system::error_code ignored;
        client_.close(ignored);
        server_.close(ignored);
        up_.timer_.cancel();
        down_.timer_.cancel();
    }

    tcp::socket client_;
    tcp::socket server_;
    direction_t up_;
    direction_t down_;
    std::chrono::microseconds one_way_;
};

}  // namespace

delay_relay_t::delay_relay_t(std::uint16_t upstream_port, std::chrono::microseconds round_trip)
    : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
      upstream_(asio::ip::address_v4::loopback(), upstream_port),
      round_trip_(round_trip) {
    port_ = acceptor_.local_endpoint().port();
    accept();
    thread_ = std::thread([this] { io_.run(); });
}

delay_relay_t::~delay_relay_t() {
    io_.stop();
    thread_.join();
}

void delay_relay_t::accept() {
    acceptor_.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
        if (ec)
            return;
        ++connections_;
        std::make_shared<link_t>(std::move(socket), io_, round_trip_ / 2)->start(upstream_, round_trip_);
        accept();
    });
}

}  // namespace tavik_bench
