// One HTTP/1.1 request at a time over TCP or TLS, directly or through an HTTP
// proxy (CONNECT tunnel for https), driven synchronously on an update run's
// private event loop; a connection whose last answer ended by its length is
// kept for the next request that goes the same way. Owned by the URL fetcher;
// used on the worker thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/core/noncopyable.hpp>
#include <boost/optional.hpp>
#include <boost/signals2/dummy_mutex.hpp>
#include <boost/signals2/signal_type.hpp>
#include <boost/system/error_code.hpp>

#include "net/byte_counter.hpp"
#include "net/http_headers.hpp"
#include "net/http_request.hpp"
#include "net/http_response.hpp"
#include "net/http_response_parser.hpp"
#include "net/proxy_authorization.hpp"
#include "net/resolver.hpp"
#include "net/step_timer.hpp"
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
    // An attempt whose reads bring fewer than `bytes_per_second` on average
    // over any `window` from its start ends as a time-out (by default 1024
    // bytes/s over 60 s), so a trickling server cannot hold a run.
    void set_rate_floor(const std::chrono::nanoseconds& window, std::uint32_t bytes_per_second);
    void add_header(const std::string& name, const std::string& value);
    void remove_header(const std::string& name);

    // Fixes the URL, the kind and the endpoints for the following `perform` calls;
    // resolves synchronously. A kept connection stays when the URL goes the
    // same way (same kind, origin and proxy), else it is closed. A failure
    // leaves the connection unprepared.
    void prepare(const url_t& url);
    // Runs the request to its end; throws on any failure, and std::logic_error
    // when no `prepare` has succeeded. A request on a kept connection that the
    // peer closed before any byte of the answer is sent once more, at once,
    // on a new connection.
    void perform();
    // Also closes a kept connection.
    void drop_endpoint();

    // True when the last failed `perform` went wrong beyond a proxy that had
    // taken the request (the proxy refused the tunnel, or the origin stayed
    // silent or broke off): another endpoint of the proxy would not help.
    bool failed_beyond_proxy() const { return failed_beyond_proxy_; }
    // True when the last failed `perform` was a time-out of the rate floor, not
    // of a silent step: the server trickles, and asking it again would not help.
    bool fell_below_rate_floor() const { return timer_.fell_below_rate_floor(); }

    const http_request_t& request() const { return request_; }

private:
    // What `prepare` made of the URL and the proxy setting; set there only.
    enum class kind_t { none, http, https, proxy_http, proxy_https };
    // Where the exchange of an attempt stands. `go_state` is the one writer
    // and knows the moves allowed between them.
    enum class state_t {
        idle,        // no exchange: before the first attempt, after each one ends or fails
        connecting,  // TCP connect to the origin, or to the proxy
        tunnel,      // CONNECT being sent to the proxy, or waiting for its answer
        handshake,   // TLS handshake with the origin, directly or inside the tunnel
        request,     // the request being sent
        header,      // reading the response header
        body,        // reading the body, up to its length or the peer's close
    };

    using tcp = boost::asio::ip::tcp;
    using tls_stream_t = boost::asio::ssl::stream<tcp::socket>;

    // Member handlers of a step's completion, and the byte report of a transfer.
    using on_step_t = void (http_connection_t::*)(const boost::system::error_code&);
    using on_transfer_t = void (http_connection_t::*)(const boost::system::error_code&, std::size_t);
    using count_t = void (byte_counter_t::*)(std::uint32_t);

    bool via_proxy() const { return kind_ == kind_t::proxy_http || kind_ == kind_t::proxy_https; }
    bool uses_tls() const { return kind_ == kind_t::https || kind_ == kind_t::proxy_https; }

    void go_state(state_t next);
    static bool allowed(state_t from, state_t to);
    static const char* state_name(state_t state);

    void attempt();
    void make_transport();
    // Where a transport of `kind` to `url` leads; a kept one serves a URL
    // only when this is the same.
    std::string route_of(kind_t kind, const url_t& url) const;
    // The kept transport is still quiet: the peer has neither closed it nor
    // sent anything since the last answer.
    bool kept_transport_quiet();
    tcp::socket& tcp_socket();
    // Shares ownership of the current transport with a completion handler.
    std::shared_ptr<void> hold_transport() const;

    // The completion handler of a network step, bound to the current attempt
    // and holding its transport: it calls `on_done` only when the operation
    // was not aborted and its attempt is still the current one, and does
    // nothing at all once this connection is gone. A transfer reports its
    // bytes to `count` before the attempt is looked at. Defined in the .cpp
    // file, the only one that uses them.
    auto step(on_step_t on_done);
    auto step(on_transfer_t on_done, count_t count);

    // The steps, each started under a newly armed time-out. The state says
    // which stream a write or read goes through.
    void start_connect();
    void start_handshake();
    void send_request(const std::string& method);
    void start_read();

    // Each checks its error first, except that bytes a read brought count
    // before the error that came with them.
    void on_connect(const boost::system::error_code& ec);
    void on_handshake(const boost::system::error_code& ec);
    void on_write(const boost::system::error_code& ec, std::size_t n);
    void on_read(const boost::system::error_code& ec, std::size_t n);

    // Feeds the `n` bytes just read to the parser or the body listeners;
    // false when the exchange goes on elsewhere (the tunnel's handshake) or
    // has ended (a body of known length is complete).
    bool take_bytes(std::size_t n);
    static bool tls_bytes_waiting(tls_stream_t& stream);
    // The header just read: the proxy's answer to CONNECT, which opens the
    // tunnel (false: the exchange goes on with the handshake inside it), or
    // the response's header, after which the body follows (true).
    bool take_header(const http_response_t& response);
    // The request line and headers of `method` ("CONNECT" for the tunnel),
    // kept in request_.
    std::string make_request(const std::string& method);
    // The body ended (at its length or at the peer's close): the exchange is
    // complete.
    void finish_exchange();
    // Marks the attempt for one more try on a new connection when it ran on a
    // kept transport, no byte of the answer came, and `ec` is what a peer
    // that closed it meanwhile gives (end of file, reset, broken pipe).
    void note_closed_before_answer(const boost::system::error_code& ec);

    [[noreturn]] void network_error(const char* operation, const boost::system::error_code& ec);
    // Ends the transport; nothing is kept.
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
    step_timer_t timer_;
    state_t state_ = state_t::idle;
    kind_t kind_ = kind_t::none;
    std::string request_text_;
    url_t url_;
    std::string method_;
    http_headers_t extra_headers_;
    http_request_t request_;
    kx::Proxy proxy_;
    // The proxy's last challenge, answered anew in each request to the proxy.
    proxy_authorization_t proxy_authorization_;
    // Reads land in read_area_ (never initialised) and are copied into
    // receive_buffer_, whose capacity is reserved once: growing a vector for
    // each read would zero-fill the unused part of the buffer every time.
    std::unique_ptr<char[]> read_area_;
    std::vector<char> receive_buffer_;
    http_response_parser_t parser_;

    // Every completion handler carries the attempt it belongs to; one from an
    // earlier attempt (left queued after a failure) is ignored.
    unsigned attempt_ = 0;
    // Handlers left on the run's event loop after this connection is gone
    // (the worker runs that loop again while it waits for the installation)
    // find this expired and touch nothing.
    std::shared_ptr<void> alive_;
    bool finished_ = false;
    // Through a proxy: the proxy took the whole request (proxy_http) or
    // answered CONNECT (proxy_https); a later failure lies beyond it.
    bool request_forwarded_ = false;
    bool failed_beyond_proxy_ = false;

    // The transport is open and idle after an answer that ended by its length,
    // and leads to route_; cleared by close().
    bool kept_ = false;
    std::string route_;
    // The attempt under way runs on a kept transport.
    bool reused_ = false;
    // Bytes read by the attempt under way.
    std::uint64_t attempt_received_ = 0;
    // The attempt on a kept transport met the peer's close before any answer.
    bool closed_before_answer_ = false;
    // The body's bytes still to come when it ends by its length; none when it
    // lasts until the peer closes.
    boost::optional<std::uint64_t> body_left_;
    // The transport may carry the next request once this exchange is complete.
    bool keep_ = false;
};

}  // namespace upd
