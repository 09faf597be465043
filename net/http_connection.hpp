// One HTTP/1.1 request at a time over TCP or TLS, directly or through an HTTP
// proxy (CONNECT tunnel for https), driven synchronously on an update run's
// private event loop. Owned by the URL fetcher; used on the worker thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/core/noncopyable.hpp>
#include <boost/signals2/dummy_mutex.hpp>
#include <boost/signals2/signal_type.hpp>
#include <boost/system/error_code.hpp>

#include "net/byte_counter.hpp"
#include "net/http_headers.hpp"
#include "net/http_request.hpp"
#include "net/http_response.hpp"
#include "net/http_response_parser.hpp"
#include "net/resolver.hpp"
#include "net/url.hpp"
#include "schemas/proxy.pb.h"

namespace upd {

namespace utils {
class synchronizer_t;
}

class http_connection_t : private boost::noncopyable {
public:
    template <class Signature>
    using signal_t = typename boost::signals2::signal_type<
        Signature, boost::signals2::keywords::mutex_type<boost::signals2::dummy_mutex>>::type;

    // Worker thread, once per request: the response header of the real request.
    signal_t<void(http_response_t const&)> response_received;
    // Worker thread, once per read that brought body bytes (at most
    // receive_buffer_size of them), in order.
    signal_t<void(std::vector<char> const&)> data_received;

    // The most one read takes in: large enough that a fast server costs few
    // reads, byte reports and hand-offs per GiB.
    static constexpr std::size_t receive_buffer_size = 256 * 1024;

    // `progress` receives the byte count of every completed read and write.
    http_connection_t(boost::asio::io_context& io_context, byte_counter_t& progress,
                      utils::synchronizer_t& synchronizer);
    virtual ~http_connection_t();

    void set_method(const std::string& method);
    void set_proxy(const kx::Proxy& proxy);
    void set_timeout(const std::chrono::nanoseconds& timeout);
    void add_header(const std::string& name, const std::string& value);

    // Fixes the URL, the kind and the endpoints for the following `perform` calls;
    // resolves synchronously. A failure leaves the connection unprepared.
    void prepare(const url_t& url);
    // Runs the request to its end; throws on any failure, and std::logic_error
    // when no `prepare` has succeeded.
    void perform();
    void drop_endpoint();

    // True when the last failed `perform` went wrong beyond a proxy that had
    // taken the request (the proxy refused the tunnel, or the origin stayed
    // silent or broke off): another endpoint of the proxy would not help.
    bool failed_beyond_proxy() const { return failed_beyond_proxy_; }

    const http_request_t& request() const { return request_; }

private:
    enum kind_t { kind_none = 0, kind_http = 1, kind_https = 2, kind_proxy_http = 3, kind_proxy_https = 4 };
    enum state_t { state_connecting = 0, state_header = 1, state_body = 2, state_idle = 3 };

    using tcp = boost::asio::ip::tcp;
    using tls_stream_t = boost::asio::ssl::stream<tcp::socket>;

    void attempt();
    void make_transport();
    tcp::socket& tcp_socket();
    // Shares ownership of the current transport with a completion handler.
    std::shared_ptr<void> hold_transport() const;
    std::string make_request(const std::string& method);
    // Starts a step under the time-out. The timer itself is set only when no
    // wait is pending: an expiry that finds a later step under way waits on
    // for the rest of that step's window.
    void arm_timer(const char* operation);
    void wait_timer(std::chrono::steady_clock::time_point expiry);
    std::chrono::steady_clock::time_point step_deadline() const;
    void stop_timer();
    void write_request(bool through_tls);
    void start_read();
    void start_handshake();

    void on_connect(unsigned attempt, const boost::system::error_code& ec);
    void on_handshake(unsigned attempt, const boost::system::error_code& ec);
    void on_write(unsigned attempt, const boost::system::error_code& ec, std::size_t n);
    void on_read(unsigned attempt, const boost::system::error_code& ec, std::size_t n);
    // Feeds the `n` bytes just read to the parser or the body listeners;
    // false when the exchange goes on elsewhere (the tunnel's handshake).
    bool take_bytes(std::size_t n);
    static bool tls_bytes_waiting(tls_stream_t& stream);
    // Returns true when the CONNECT reply opened the tunnel.
    bool handle_response_header();

    [[noreturn]] void network_error(const char* operation, const boost::system::error_code& ec);
    void close();

    boost::asio::io_context& io_context_;
    byte_counter_t& progress_;
    utils::synchronizer_t& synchronizer_;
    resolver_t resolver_;
    // Shared with the completion handlers of their operations: a TLS operation
    // that was cancelled still works on its stream when its completion runs,
    // which may be after this attempt, or this connection, is gone.
    std::shared_ptr<tcp::socket> socket_;
    std::unique_ptr<boost::asio::ssl::context> tls_context_;
    std::shared_ptr<tls_stream_t> tls_stream_;
    boost::asio::steady_timer timer_;
    int state_ = state_idle;
    int kind_ = kind_none;
    std::string request_text_;
    url_t url_;
    std::string method_;
    http_headers_t extra_headers_;
    http_request_t request_;
    kx::Proxy proxy_;
    std::string proxy_authorization_;
    // Reads land in read_area_ (never initialised) and are copied into
    // receive_buffer_, whose capacity is reserved once: growing a vector for
    // each read would zero-fill the unused part of the buffer every time.
    std::unique_ptr<char[]> read_area_;
    std::vector<char> receive_buffer_;
    http_response_parser_t parser_;
    std::chrono::nanoseconds timeout_{0};

    // Every completion handler carries the attempt it belongs to; one from an
    // earlier attempt (left queued after a failure) is ignored.
    unsigned attempt_ = 0;
    // Every arming of the timer gets a new number, so an expiry that was
    // already queued when the timer was re-armed or stopped is ignored too.
    unsigned timer_arming_ = 0;
    bool timer_waiting_ = false;
    const char* step_operation_ = "IO";
    std::chrono::steady_clock::time_point step_start_{};
    // Handlers left on the run's event loop after this connection is gone
    // (the worker runs that loop again while it waits for the installation)
    // find this expired and touch nothing.
    std::shared_ptr<void> alive_;
    bool finished_ = false;
    // Through a proxy: the proxy took the whole request (kind 3) or answered
    // CONNECT (kind 4); a later failure lies beyond it.
    bool request_forwarded_ = false;
    bool failed_beyond_proxy_ = false;
};

}  // namespace upd
