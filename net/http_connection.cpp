#include "net/http_connection.hpp"

#include <openssl/ssl.h>
#include <poll.h>

#include <stdexcept>
#include <utility>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "framework/errors.hpp"
#include "framework/log.hpp"
#include "net/proxy_authorization.hpp"
#include "utils/synchronizer.hpp"

namespace upd {

namespace {

bool is_aborted(const boost::system::error_code& ec) {
    return ec == boost::asio::error::operation_aborted;
}

}  // namespace

http_connection_t::http_connection_t(boost::asio::io_context& io_context, byte_counter_t& progress,
                                     utils::synchronizer_t& synchronizer)
    : io_context_(io_context),
      progress_(progress),
      synchronizer_(synchronizer),
      resolver_(io_context),
      timer_(io_context, [this] { return resolver_.describe(); }),
      read_area_(new char[receive_buffer_size]),
      alive_(std::make_shared<int>(0)) {
    receive_buffer_.reserve(receive_buffer_size);
    request_.set_version(std::make_pair(1, 1));
    proxy_.set_type(kx::Proxy::PROXY_TYPE_NONE);
}

http_connection_t::~http_connection_t() {
    close();
}

void http_connection_t::set_method(const std::string& method) {
    method_ = method;
}

void http_connection_t::set_proxy(const kx::Proxy& proxy) {
    proxy_.CopyFrom(proxy);
}

void http_connection_t::set_timeout(const std::chrono::nanoseconds& timeout) {
    timer_.set_window(timeout);
}

void http_connection_t::set_rate_floor(const std::chrono::nanoseconds& window, std::uint32_t bytes_per_second) {
    timer_.set_rate_floor(window, bytes_per_second);
}

void http_connection_t::add_header(const std::string& name, const std::string& value) {
    extra_headers_.add(name, value);
}

void http_connection_t::remove_header(const std::string& name) {
    extra_headers_.remove_all(name);
}

void http_connection_t::prepare(const url_t& url) {
    // Nothing of an earlier URL may survive a failure here: a `perform` after
    // it would mix the old transport with the new kind. A kept transport
    // stays only once the new URL is known to go the same way.
    kind_ = kind_t::none;
    const bool kept = kept_;
    kept_ = false;
    const auto drop_transport = [this] {
        close();
        socket_.reset();
        tls_stream_.reset();
        tls_context_.reset();
    };

    kind_t kind = kind_t::none;
    try {
        // A cancelled run resolves no further host: the lookup blocks and is
        // not under the time-out.
        synchronizer_.throw_if_interrupted();

        const bool via_proxy = proxy_.type() == kx::Proxy::PROXY_TYPE_HTTP;
        if (boost::iequals(url.scheme(), std::string(url_t::http)))
            kind = via_proxy ? kind_t::proxy_http : kind_t::http;
        else if (boost::iequals(url.scheme(), std::string(url_t::https)))
            kind = via_proxy ? kind_t::proxy_https : kind_t::https;
        else
            throw std::runtime_error("Unsupported protocol " + url.scheme());

        if (via_proxy) {
            try {
                resolver_.resolve(proxy_.host(), static_cast<std::uint16_t>(proxy_.port()));
            } catch (const utils::synchronizer_t::thread_interrupted_t&) {
                throw;
            } catch (const std::exception& e) {
                throw cf_exception_t(to_error_code(e), "Cannot resolve proxy address " + proxy_.host() + ":" +
                                                           std::to_string(proxy_.port()) + ": " +
                                                           exception_message(e));
            }
        } else {
            std::uint16_t port = url.port();
            if (port == 0)
                port = kind == kind_t::http ? 80 : 443;
            resolver_.resolve(url.host(), port);
        }
    } catch (...) {
        drop_transport();
        throw;
    }

    const std::string route = route_of(kind, url);
    if (kept && route == route_) {
        url_ = url;
        kind_ = kind;
        kept_ = true;
        return;
    }
    drop_transport();

    std::unique_ptr<boost::asio::ssl::context> tls_context;
    if (kind == kind_t::https || kind == kind_t::proxy_https) {
        // Throws system_error "context" when the TLS library cannot make one.
        tls_context = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
        tls_context->set_options(boost::asio::ssl::context::no_compression);
        tls_context->set_default_verify_paths();
        tls_context->set_verify_mode(boost::asio::ssl::verify_peer);
    }

    url_ = url;
    tls_context_ = std::move(tls_context);
    kind_ = kind;
    route_ = route;
}

std::string http_connection_t::route_of(kind_t kind, const url_t& url) const {
    std::uint16_t port = url.port();
    if (port == 0)
        port = kind == kind_t::http || kind == kind_t::proxy_http ? 80 : 443;
    const std::string origin = url.host() + ":" + std::to_string(port);
    const std::string proxy = proxy_.host() + ":" + std::to_string(static_cast<std::uint16_t>(proxy_.port()));
    switch (kind) {
    case kind_t::http:
        return "http " + origin;
    case kind_t::https:
        return "https " + origin;
    case kind_t::proxy_http:
        // The proxy takes every origin's requests on the same connection.
        return "proxy " + proxy;
    case kind_t::proxy_https:
        return "tunnel " + proxy + " " + origin;
    case kind_t::none:
        break;
    }
    return {};
}

void http_connection_t::drop_endpoint() {
    close();
    resolver_.drop_endpoint();
}

// The moves of one attempt, by kind:
//   http, proxy_http:  idle -> connecting -> request -> header -> body -> idle
//   https:             idle -> connecting -> handshake -> request -> header -> body -> idle
//   proxy_https:       idle -> connecting -> tunnel -> handshake -> request -> header -> body -> idle
// On a kept transport (of any kind) the connection, tunnel and handshake are
// there already:   idle -> request -> header -> body -> idle
// A body of known length may end in the header state's read (at once, when it
// is empty): header -> body -> idle within one completion.
// A failure, or the end of the attempt, goes to idle from anywhere.
bool http_connection_t::allowed(state_t from, state_t to) {
    static constexpr std::pair<state_t, state_t> moves[] = {
        {state_t::idle, state_t::connecting},
        {state_t::idle, state_t::request},
        {state_t::connecting, state_t::request},
        {state_t::connecting, state_t::handshake},
        {state_t::connecting, state_t::tunnel},
        {state_t::tunnel, state_t::handshake},
        {state_t::handshake, state_t::request},
        {state_t::request, state_t::header},
        {state_t::header, state_t::body},
    };
    if (to == state_t::idle)
        return true;
    for (const auto& move : moves)
        if (move.first == from && move.second == to)
            return true;
    return false;
}

const char* http_connection_t::state_name(state_t state) {
    switch (state) {
    case state_t::idle:
        return "idle";
    case state_t::connecting:
        return "connecting";
    case state_t::tunnel:
        return "tunnel";
    case state_t::handshake:
        return "handshake";
    case state_t::request:
        return "request";
    case state_t::header:
        return "header";
    case state_t::body:
        return "body";
    }
    return "?";
}

void http_connection_t::go_state(state_t next) {
    if (!allowed(state_, next))
        throw std::logic_error(std::string("HTTP connection: no move from ") + state_name(state_) + " to " +
                               state_name(next));
    state_ = next;
}

// A TLS session cannot be restarted once it failed or was shut down, and a
// socket may still hold completions of the last attempt: each attempt gets a
// transport of its own.
void http_connection_t::make_transport() {
    socket_.reset();
    tls_stream_.reset();
    if (!uses_tls()) {
        socket_ = std::make_shared<tcp::socket>(io_context_);
        return;
    }
    tls_stream_ = std::make_shared<tls_stream_t>(io_context_, *tls_context_);
    tls_stream_->set_verify_mode(boost::asio::ssl::verify_peer);
    tls_stream_->set_verify_callback(boost::asio::ssl::host_name_verification(url_.host()));
    if (!SSL_set_tlsext_host_name(tls_stream_->native_handle(), url_.host().c_str()))
        throw boost::system::system_error(
            boost::system::error_code(static_cast<int>(::ERR_get_error()), boost::asio::error::get_ssl_category()),
            "SNI");
}

http_connection_t::tcp::socket& http_connection_t::tcp_socket() {
    return socket_ ? *socket_ : tls_stream_->next_layer();
}

std::shared_ptr<void> http_connection_t::hold_transport() const {
    if (socket_)
        return socket_;
    return tls_stream_;
}

auto http_connection_t::step(on_step_t on_done) {
    return [this, on_done, alive = std::weak_ptr<void>(alive_), current = attempt_,
            hold = hold_transport()](const boost::system::error_code& ec) {
        if (alive.expired() || is_aborted(ec) || current != attempt_)
            return;
        (this->*on_done)(ec);
    };
}

auto http_connection_t::step(on_transfer_t on_done, count_t count) {
    return [this, on_done, count, alive = std::weak_ptr<void>(alive_), current = attempt_,
            hold = hold_transport()](const boost::system::error_code& ec, std::size_t n) {
        if (alive.expired())
            return;
        // Every byte that crossed the wire is reported, whatever became of
        // the attempt it belonged to.
        (progress_.*count)(static_cast<std::uint32_t>(n));
        if (is_aborted(ec) || current != attempt_)
            return;
        (this->*on_done)(ec, n);
    };
}

void http_connection_t::perform() {
    if (kind_ == kind_t::none)
        throw std::logic_error("HTTP connection: perform without a prepared URL");
    failed_beyond_proxy_ = false;
    bool first = true;
    bool sent_again = false;
    for (;;) {
        try {
            attempt();
            return;
        } catch (const utils::synchronizer_t::thread_interrupted_t&) {
            close();
            throw;
        } catch (const std::exception& e) {
            close();
            // The peer may close an idle connection just as the request goes
            // out: nothing was answered, so the request goes again, once.
            if (closed_before_answer_ && !sent_again) {
                sent_again = true;
                log_at(cf_log_t::debug,
                       std::string("Kept connection closed before an answer; sending again on a new one: ") +
                           exception_message(e));
                continue;
            }
            if (first && !proxy_authorization_.empty() && exception_error_code(e) == kx::EC_PROXY_AUTH_ERROR) {
                first = false;
                continue;
            }
            const auto code = exception_error_code(e);
            if (code == kx::EC_NETWORK_ERROR || code == kx::EC_NETWORK_TIMEDOUT)
                failed_beyond_proxy_ = via_proxy() && request_forwarded_;
            throw;
        }
    }
}

void http_connection_t::attempt() {
    if (kept_ && !kept_transport_quiet()) {
        log_at(cf_log_t::debug, "Kept connection was closed or spoke while idle: " + resolver_.describe());
        close();
    }
    // The floor's window starts before the connect: a slow handshake or
    // tunnel holds the run as much as a slow body.
    timer_.start_attempt();
    finished_ = false;
    request_forwarded_ = false;
    closed_before_answer_ = false;
    attempt_received_ = 0;
    body_left_ = boost::none;
    keep_ = false;
    ++attempt_;
    synchronizer_.throw_if_interrupted();

    reused_ = kept_;
    kept_ = false;
    if (reused_) {
        log_at(cf_log_t::debug, "Reusing connection to " + resolver_.describe());
        // The tunnel's proxy has answered CONNECT already.
        request_forwarded_ = kind_ == kind_t::proxy_https;
        go_state(state_t::request);
        send_request(method_);
    } else {
        make_transport();
        start_connect();
    }

    io_context_.restart();
    io_context_.run();

    synchronizer_.throw_if_interrupted();
    if (!finished_)
        throw std::runtime_error("Network exchange ended unexpectedly: " + resolver_.describe());
    if (keep_)
        kept_ = true;
    else
        close();
}

bool http_connection_t::kept_transport_quiet() {
    // Anything waiting (bytes, a TLS record, the peer's end or an error) is
    // no answer to a request not yet sent.
    if (tls_stream_ && tls_bytes_waiting(*tls_stream_))
        return false;
    pollfd ready{tcp_socket().native_handle(), POLLIN | POLLRDHUP, 0};
    return ::poll(&ready, 1, 0) == 0;
}

void http_connection_t::network_error(const char* operation, const boost::system::error_code& ec) {
    throw cf_proto_exception_t(kx::EC_NETWORK_ERROR,
                               std::string(operation) + ": " + ec.message() + ": " + resolver_.describe());
}

void http_connection_t::start_connect() {
    const auto endpoint = resolver_.current_endpoint();
    go_state(state_t::connecting);
    timer_.arm("Connect");
    tcp_socket().async_connect(endpoint, step(&http_connection_t::on_connect));
}

void http_connection_t::on_connect(const boost::system::error_code& ec) {
    if (ec)
        network_error("Connect", ec);
    log_at(cf_log_t::debug, "Connected " + resolver_.describe());
    switch (kind_) {
    case kind_t::http:
    case kind_t::proxy_http:
        go_state(state_t::request);
        send_request(method_);
        break;
    case kind_t::https:
        start_handshake();
        break;
    case kind_t::proxy_https:
        go_state(state_t::tunnel);
        send_request("CONNECT");
        break;
    case kind_t::none:
        break;
    }
}

void http_connection_t::start_handshake() {
    go_state(state_t::handshake);
    timer_.arm("IO");
    tls_stream_->async_handshake(boost::asio::ssl::stream_base::client, step(&http_connection_t::on_handshake));
}

void http_connection_t::on_handshake(const boost::system::error_code& ec) {
    if (ec)
        network_error("SSL handshake", ec);
    go_state(state_t::request);
    send_request(method_);
}

// In the tunnel state the CONNECT request goes to the proxy in the clear,
// below the TLS stream that the tunnel is for.
void http_connection_t::send_request(const std::string& method) {
    parser_.reset();
    request_text_ = make_request(method);
    timer_.arm("IO");
    auto handler = step(&http_connection_t::on_write, &byte_counter_t::add_bytes_sent);
    if (socket_ || state_ == state_t::tunnel)
        boost::asio::async_write(tcp_socket(), boost::asio::buffer(request_text_), std::move(handler));
    else
        boost::asio::async_write(*tls_stream_, boost::asio::buffer(request_text_), std::move(handler));
}

void http_connection_t::on_write(const boost::system::error_code& ec, std::size_t) {
    if (ec) {
        note_closed_before_answer(ec);
        network_error("Send", ec);
    }
    request_text_.clear();
    if (state_ == state_t::request) {
        go_state(state_t::header);
        request_forwarded_ = kind_ == kind_t::proxy_http;
    }
    start_read();
}

void http_connection_t::start_read() {
    timer_.arm("IO");
    auto handler = step(&http_connection_t::on_read, &byte_counter_t::add_bytes_received);
    auto buffer = boost::asio::buffer(read_area_.get(), receive_buffer_size);
    if (socket_) {
        socket_->async_read_some(buffer, std::move(handler));
    } else if (state_ == state_t::tunnel) {
        tls_stream_->next_layer().async_read_some(buffer, std::move(handler));
    } else {
        // TLS hands out one record (at most 16 KiB) per read; records that
        // have already arrived join the same read, so a fast server costs as
        // few reads as over plain TCP. A read never waits for a record that
        // has not begun to arrive.
        // A read left over from an earlier attempt (or a connection that is
        // gone) must not go on into a buffer that is no longer its own.
        boost::asio::async_read(
            *tls_stream_, buffer,
            [this, alive = std::weak_ptr<void>(alive_), current = attempt_, stream = tls_stream_.get()](
                const boost::system::error_code& ec, std::size_t total) -> std::size_t {
                if (ec || total >= receive_buffer_size || alive.expired() || current != attempt_)
                    return 0;
                if (total > 0 && !tls_bytes_waiting(*stream))
                    return 0;
                return receive_buffer_size - total;
            },
            std::move(handler));
    }
}

bool http_connection_t::tls_bytes_waiting(tls_stream_t& stream) {
    SSL* ssl = stream.native_handle();
    if (SSL_has_pending(ssl) || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0)
        return true;
    boost::system::error_code ignored;
    return stream.next_layer().available(ignored) > 0;
}

void http_connection_t::on_read(const boost::system::error_code& ec, std::size_t n) {
    if (n > 0)
        timer_.count_received(n);
    // A TLS read of several records may bring bytes and the end together:
    // the bytes count first. A peer that ended or broke the connection
    // leaves nothing to keep.
    if (n > 0 && !take_bytes(n)) {
        if (ec)
            keep_ = false;
        return;
    }
    if (n > 0 && !ec) {
        start_read();
        return;
    }
    // The body lasts until the peer closes, with or without TLS close_notify
    // (also one whose length was announced: the caller checks what came).
    if (state_ == state_t::body &&
        (!ec || ec == boost::asio::error::eof || ec == boost::asio::ssl::error::stream_truncated)) {
        keep_ = false;
        finish_exchange();
        return;
    }
    const auto error = ec ? ec : boost::system::error_code(boost::asio::error::eof);
    note_closed_before_answer(error);
    network_error("Receive", error);
}

void http_connection_t::note_closed_before_answer(const boost::system::error_code& ec) {
    if (!reused_ || attempt_received_ > 0)
        return;
    closed_before_answer_ = ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset ||
                            ec == boost::asio::error::broken_pipe || ec == boost::asio::ssl::error::stream_truncated;
}

void http_connection_t::finish_exchange() {
    go_state(state_t::idle);
    finished_ = true;
    timer_.stop();
    io_context_.stop();
}

bool http_connection_t::take_bytes(std::size_t n) {
    attempt_received_ += n;
    receive_buffer_.assign(read_area_.get(), read_area_.get() + n);
    if (state_ == state_t::tunnel || state_ == state_t::header) {
        std::size_t consumed = 0;
        const auto result = parser_.feed(receive_buffer_, consumed);
        receive_buffer_.erase(receive_buffer_.begin(), receive_buffer_.begin() + consumed);
        if (result == http_response_parser_t::invalid)
            throw cf_proto_exception_t(kx::EC_NETWORK_ERROR, "Invalid HTTP response header: " + resolver_.describe());
        if (result == http_response_parser_t::header_complete && !take_header(parser_.response()))
            return false;
    }
    if (state_ == state_t::body && body_left_) {
        // A body longer than announced puts the length in doubt: the answer
        // goes on until the peer closes, as one without a length does, and
        // the caller's checks see all of it. The connection is not kept.
        if (receive_buffer_.size() > *body_left_) {
            body_left_ = boost::none;
            keep_ = false;
        } else {
            *body_left_ -= receive_buffer_.size();
        }
    }
    if (!receive_buffer_.empty())
        data_received(receive_buffer_);
    if (state_ == state_t::body && body_left_ && *body_left_ == 0) {
        finish_exchange();
        return false;
    }
    return true;
}

bool http_connection_t::take_header(const http_response_t& response) {
    if (response.status() == 407) {
        if (proxy_.type() == kx::Proxy::PROXY_TYPE_HTTP)
            proxy_authorization_.take_challenge(response, proxy_.user(), proxy_.password());
        throw boost::system::system_error(kx::make_error_code(kx::EC_PROXY_AUTH_ERROR));
    }
    if (state_ == state_t::tunnel) {
        // The proxy's answer to CONNECT: anything but 2xx means there is no
        // tunnel, and a TLS hello sent into it would only fail obscurely.
        // From here on the proxy has done its part.
        request_forwarded_ = true;
        if (response.status() < 200 || response.status() > 299) {
            throw cf_proto_exception_t(kx::EC_NETWORK_ERROR, "CONNECT: Proxy returned HTTP status " +
                                                                 std::to_string(response.status()) + ": " +
                                                                 resolver_.describe());
        }
        // Bytes after the proxy's reply belong to no one: the origin
        // speaks only after our TLS hello.
        start_handshake();
        return false;
    }
    body_left_ = response.persistent_body_length();
    if (method_ == "HEAD" || closes_connection(request_.headers()))
        body_left_ = boost::none;
    keep_ = body_left_.has_value();
    response_received(response);
    go_state(state_t::body);
    return true;
}

std::string http_connection_t::make_request(const std::string& method) {
    const bool connect = method == "CONNECT";
    std::string host = url_.host();
    if (url_.port() != 0)
        host += ":" + std::to_string(url_.port());
    else if (connect)
        host += ":443";

    // Target and method first: a Digest answer covers them.
    request_.set_target(connect ? host : url_.to_string());
    request_.set_method(method);
    request_.set_version(std::make_pair(1, 1));

    http_headers_t headers;
    headers.add("Host", host);
    if (!connect)
        headers.append(extra_headers_);
    const bool to_proxy = kind_ == kind_t::proxy_http || (kind_ == kind_t::proxy_https && connect);
    if (!proxy_authorization_.empty() && to_proxy)
        headers.add("Proxy-Authorization", proxy_authorization_.answer(request_));
    request_.set_headers(headers);
    return request_.to_string();
}

void http_connection_t::close() {
    boost::system::error_code ignored;
    // Completions already queued (a read that finished, an expiry that fired)
    // belong to the exchange that ends here: whenever the loop runs them,
    // they must find nothing to act on.
    ++attempt_;
    kept_ = false;
    timer_.stop();
    if (socket_ || tls_stream_) {
        auto& socket = tcp_socket();
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }
    go_state(state_t::idle);
}

}  // namespace upd
