#include "net/http_connection.hpp"

#include <openssl/ssl.h>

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
#include "update/progress.hpp"
#include "utils/synchronizer.hpp"

namespace upd {

namespace {

constexpr std::size_t receive_buffer_size = 4096;

void debug(const std::string& text) {
    if (log_threshold <= cf_log_t::debug)
        log_write(cf_log_t::debug, text);
}

bool is_aborted(const boost::system::error_code& ec) {
    return ec == boost::asio::error::operation_aborted;
}

}  // namespace

http_connection_t::http_connection_t(boost::asio::io_context& io_context, progress_t& progress,
                                     utils::synchronizer_t& synchronizer)
    : io_context_(io_context),
      progress_(progress),
      synchronizer_(synchronizer),
      resolver_(io_context),
      timer_(io_context),
      alive_(std::make_shared<int>(0)) {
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
    timeout_ = timeout;
}

void http_connection_t::add_header(const std::string& name, const std::string& value) {
    extra_headers_.add(name, value);
}

void http_connection_t::prepare(const url_t& url) {
    url_ = url;
    const bool via_proxy = proxy_.type() == kx::Proxy::PROXY_TYPE_HTTP;
    if (boost::iequals(url_.scheme(), std::string(url_t::http)))
        kind_ = via_proxy ? kind_proxy_http : kind_http;
    else if (boost::iequals(url_.scheme(), std::string(url_t::https)))
        kind_ = via_proxy ? kind_proxy_https : kind_https;
    else
        throw std::runtime_error("Unsupported protocol " + url_.scheme());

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
        std::uint16_t port = url_.port();
        if (port == 0)
            port = kind_ == kind_http ? 80 : 443;
        resolver_.resolve(url_.host(), port);
    }

    socket_.reset();
    tls_stream_.reset();
    tls_context_.reset();
    if (kind_ == kind_https || kind_ == kind_proxy_https) {
        // Throws system_error "context" when the TLS library cannot make one.
        tls_context_ = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
        tls_context_->set_options(boost::asio::ssl::context::no_compression);
        tls_context_->set_default_verify_paths();
        tls_context_->set_verify_mode(boost::asio::ssl::verify_peer);
    }
}

void http_connection_t::drop_endpoint() {
    resolver_.drop_endpoint();
}

// A TLS session cannot be restarted once it failed or was shut down, and a
// socket may still hold completions of the last attempt: each attempt gets a
// transport of its own.
void http_connection_t::make_transport() {
    socket_.reset();
    tls_stream_.reset();
    if (kind_ == kind_http || kind_ == kind_proxy_http) {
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

void http_connection_t::perform() {
    failed_beyond_proxy_ = false;
    bool first = true;
    for (;;) {
        try {
            attempt();
            return;
        } catch (const utils::synchronizer_t::thread_interrupted_t&) {
            close();
            throw;
        } catch (const std::exception& e) {
            close();
            if (first && !proxy_authorization_.empty() && exception_error_code(e) == kx::EC_PROXY_AUTH_ERROR) {
                first = false;
                continue;
            }
            const auto code = exception_error_code(e);
            if (code == kx::EC_NETWORK_ERROR || code == kx::EC_NETWORK_TIMEDOUT)
                failed_beyond_proxy_ = (kind_ == kind_proxy_http || kind_ == kind_proxy_https) && request_forwarded_;
            throw;
        }
    }
}

void http_connection_t::attempt() {
    state_ = state_connecting;
    finished_ = false;
    request_forwarded_ = false;
    ++attempt_;
    synchronizer_.throw_if_interrupted();

    make_transport();
    const auto endpoint = resolver_.current_endpoint();
    const unsigned current = attempt_;
    tcp_socket().async_connect(endpoint, [this, alive = std::weak_ptr<void>(alive_), current,
                                          hold = hold_transport()](const boost::system::error_code& ec) {
        if (!alive.expired())
            on_connect(current, ec);
    });
    arm_timer("Connect");

    io_context_.restart();
    io_context_.run();

    synchronizer_.throw_if_interrupted();
    if (!finished_)
        throw std::runtime_error("Network exchange ended unexpectedly: " + resolver_.describe());
    close();
}

void http_connection_t::arm_timer(const char* operation) {
    const auto now = std::chrono::steady_clock::now();
    const auto limit = std::chrono::steady_clock::time_point::max();
    const auto span = std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout_);
    const auto expiry = span > limit - now ? limit : now + span;
    timer_.expires_at(expiry);  // cancels the wait still pending
    const unsigned arming = ++timer_arming_;
    timer_.async_wait([this, alive = std::weak_ptr<void>(alive_), arming, operation](
                          const boost::system::error_code& ec) {
        if (alive.expired() || is_aborted(ec) || arming != timer_arming_)
            return;
        if (ec)
            throw boost::system::system_error(ec, "Network timer");
        throw cf_proto_exception_t(kx::EC_NETWORK_TIMEDOUT,
                                   std::string(operation) + ": Network operation timed out: " + resolver_.describe());
    });
}

void http_connection_t::network_error(const char* operation, const boost::system::error_code& ec) {
    throw cf_proto_exception_t(kx::EC_NETWORK_ERROR,
                               std::string(operation) + ": " + ec.message() + ": " + resolver_.describe());
}

void http_connection_t::on_connect(unsigned attempt, const boost::system::error_code& ec) {
    if (is_aborted(ec) || attempt != attempt_)
        return;
    if (ec)
        network_error("Connect", ec);
    debug("Connected " + resolver_.describe());
    arm_timer("IO");
    switch (kind_) {
    case kind_http:
    case kind_proxy_http:
        parser_.reset();
        request_text_ = make_request(method_);
        write_request(false);
        break;
    case kind_https:
        start_handshake();
        break;
    case kind_proxy_https:
        parser_.reset();
        request_text_ = make_request("CONNECT");
        write_request(false);
        break;
    }
}

void http_connection_t::start_handshake() {
    const unsigned current = attempt_;
    tls_stream_->async_handshake(boost::asio::ssl::stream_base::client,
                                 [this, alive = std::weak_ptr<void>(alive_), current,
                                  hold = hold_transport()](const boost::system::error_code& ec) {
                                     if (!alive.expired())
                                         on_handshake(current, ec);
                                 });
}

void http_connection_t::on_handshake(unsigned attempt, const boost::system::error_code& ec) {
    if (is_aborted(ec) || attempt != attempt_)
        return;
    if (ec)
        network_error("SSL handshake", ec);
    arm_timer("IO");
    parser_.reset();
    request_text_ = make_request(method_);
    write_request(true);
}

void http_connection_t::write_request(bool through_tls) {
    const unsigned current = attempt_;
    auto handler = [this, alive = std::weak_ptr<void>(alive_), current, hold = hold_transport()](
                       const boost::system::error_code& ec, std::size_t n) {
        if (!alive.expired())
            on_write(current, ec, n);
    };
    if (through_tls)
        boost::asio::async_write(*tls_stream_, boost::asio::buffer(request_text_), handler);
    else
        boost::asio::async_write(tcp_socket(), boost::asio::buffer(request_text_), handler);
}

void http_connection_t::on_write(unsigned attempt, const boost::system::error_code& ec, std::size_t n) {
    progress_.add_bytes_sent(static_cast<std::uint32_t>(n));
    if (is_aborted(ec) || attempt != attempt_)
        return;
    if (ec)
        network_error("Send", ec);
    request_text_.clear();
    if (request_.method() != "CONNECT") {
        state_ = state_header;
        request_forwarded_ = kind_ == kind_proxy_http;
    }
    start_read();
}

void http_connection_t::start_read() {
    arm_timer("IO");
    receive_buffer_.resize(receive_buffer_size);
    const unsigned current = attempt_;
    auto handler = [this, alive = std::weak_ptr<void>(alive_), current, hold = hold_transport()](
                       const boost::system::error_code& ec, std::size_t n) {
        if (!alive.expired())
            on_read(current, ec, n);
    };
    auto buffer = boost::asio::buffer(receive_buffer_);
    if (socket_)
        socket_->async_read_some(buffer, handler);
    else if (kind_ == kind_proxy_https && state_ == state_connecting)
        tls_stream_->next_layer().async_read_some(buffer, handler);
    else
        tls_stream_->async_read_some(buffer, handler);
}

void http_connection_t::on_read(unsigned attempt, const boost::system::error_code& ec, std::size_t n) {
    progress_.add_bytes_received(static_cast<std::uint32_t>(n));
    if (is_aborted(ec) || attempt != attempt_)
        return;
    if (state_ == state_body && n == 0 &&
        (!ec || ec == boost::asio::error::eof || ec == boost::asio::ssl::error::stream_truncated)) {
        state_ = state_idle;
        finished_ = true;
        timer_.cancel();
        io_context_.stop();
        return;
    }
    if (ec)
        network_error("Receive", ec);
    if (n == 0)
        network_error("Receive", boost::asio::error::eof);

    receive_buffer_.resize(n);
    if (state_ == state_connecting || state_ == state_header) {
        std::size_t consumed = 0;
        const int result = parser_.feed(receive_buffer_, consumed);
        receive_buffer_.erase(receive_buffer_.begin(), receive_buffer_.begin() + consumed);
        if (result == 2)
            throw cf_proto_exception_t(kx::EC_NETWORK_ERROR, "Invalid HTTP response header: " + resolver_.describe());
        if (result == 0) {
            if (handle_response_header()) {
                // Bytes after the proxy's reply belong to no one: the origin
                // speaks only after our TLS hello.
                arm_timer("IO");
                start_handshake();
                return;
            }
            state_ = state_body;
        }
    }
    if (!receive_buffer_.empty())
        data_received(receive_buffer_);
    start_read();
}

bool http_connection_t::handle_response_header() {
    const http_response_t& response = parser_.response();
    if (response.status() == 407) {
        if (proxy_.type() == kx::Proxy::PROXY_TYPE_HTTP)
            proxy_authorization_ = make_proxy_authorization(request_, response, proxy_.user(), proxy_.password());
        throw boost::system::system_error(kx::make_error_code(kx::EC_PROXY_AUTH_ERROR));
    }
    if (state_ == state_connecting) {
        // The proxy's answer to CONNECT: anything but 2xx means there is no
        // tunnel, and a TLS hello sent into it would only fail obscurely.
        // From here on the proxy has done its part.
        request_forwarded_ = true;
        if (response.status() < 200 || response.status() > 299) {
            throw cf_proto_exception_t(kx::EC_NETWORK_ERROR, "CONNECT: Proxy returned HTTP status " +
                                                                 std::to_string(response.status()) + ": " +
                                                                 resolver_.describe());
        }
        return true;
    }
    response_received(response);
    return false;
}

std::string http_connection_t::make_request(const std::string& method) {
    const bool connect = method == "CONNECT";
    std::string host = url_.host();
    if (url_.port() != 0)
        host += ":" + std::to_string(url_.port());
    else if (connect)
        host += ":443";

    http_headers_t headers;
    headers.add("Host", host);
    if (!connect)
        headers.append(extra_headers_);
    const bool to_proxy = kind_ == kind_proxy_http || (kind_ == kind_proxy_https && connect);
    if (!proxy_authorization_.empty() && to_proxy)
        headers.add("Proxy-Authorization", proxy_authorization_);

    request_.set_target(connect ? host : url_.to_string());
    request_.set_method(method);
    request_.set_version(std::make_pair(1, 1));
    request_.set_headers(headers);
    return request_.to_string();
}

void http_connection_t::close() {
    boost::system::error_code ignored;
    // Completions already queued (a read that finished, an expiry that fired)
    // belong to the exchange that ends here: whenever the loop runs them,
    // they must find nothing to act on.
    ++attempt_;
    ++timer_arming_;
    timer_.cancel();
    if (socket_ || tls_stream_) {
        auto& socket = tcp_socket();
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }
    state_ = state_idle;
}

}  // namespace upd
