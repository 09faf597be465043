#include "tests/support/scripted_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <sstream>
#include <stdexcept>

#include <openssl/err.h>

#include "tests/support/test_pki.hpp"

namespace tavik_test {

std::string scripted_peer_t::conn_t::read_request() {
    std::string data = pending_;
    pending_.clear();
    for (;;) {
        const auto end = data.find("\r\n\r\n");
        if (end != std::string::npos) {
            pending_ = data.substr(end + 4);
            last_request_ = data.substr(0, end + 4);
            requests_.push_back(last_request_);
            return last_request_;
        }
        char buf[4096];
        const int n = ssl_ ? SSL_read(ssl_, buf, sizeof buf) : static_cast<int>(::read(fd_, buf, sizeof buf));
        if (n <= 0)
            return std::string();
        received_ += static_cast<std::uint64_t>(n);
        data.append(buf, static_cast<std::size_t>(n));
    }
}

// Loops because a write may take only part of the data. On failure sent_ still includes the part
// already accepted; empty input succeeds without a write.
bool scripted_peer_t::conn_t::send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const int n = ssl_ ? SSL_write(ssl_, bytes.data() + done, static_cast<int>(bytes.size() - done))
                           : static_cast<int>(::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL));
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
        sent_ += static_cast<std::uint64_t>(n);
    }
    return true;
}

// Each byte is a write of its own, and TCP_NODELAY, set in serve(), keeps the kernel from holding
// it back to merge with later ones.
void scripted_peer_t::conn_t::send_bytewise(const std::string& bytes, std::chrono::milliseconds gap) {
    for (char c : bytes) {
        if (!send(std::string(1, c)))
            return;
        std::this_thread::sleep_for(gap);
    }
}

// `piece` must be above zero or the loop never advances. Ten bytes in pieces of 4 go out as 4, 4
// and 2, with a pause after the last one too.
bool scripted_peer_t::conn_t::send_in_pieces(const std::string& bytes, std::size_t piece,
                                             std::chrono::milliseconds gap) {
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        if (!send(bytes.substr(at, piece)))
            return false;
        if (gap.count() > 0)
            std::this_thread::sleep_for(gap);
    }
    return true;
}

// Bytes that arrive meanwhile are counted but discarded, so a later read_request() will not see
// them. The time left is recomputed each round, so a client that keeps sending does not restart
// the limit.
void scripted_peer_t::conn_t::wait_close(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return;
        pollfd pfd{fd_, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char buf[4096];
        const int n = ssl_ ? SSL_read(ssl_, buf, sizeof buf) : static_cast<int>(::read(fd_, buf, sizeof buf));
        if (n <= 0)
            return;
        received_ += static_cast<std::uint64_t>(n);
    }
}

// Can be called twice, as serve() calls it again after a script that closed by itself. TLS clients
// get no close_notify, so to them the stream looks cut off.
void scripted_peer_t::conn_t::close() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    if (ssl_)
        SSL_free(ssl_);
    ssl_ = nullptr;
}

void scripted_peer_t::conn_t::close_with_notify() {
    // Sends close_notify without waiting for the client's own.
    if (ssl_)
        SSL_shutdown(ssl_);
    close();
}

void scripted_peer_t::conn_t::reset() {
    // A zero linger time makes close send RST.
    linger off{1, 0};
    if (fd_ >= 0)
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &off, sizeof off);
    close();
}

void scripted_peer_t::conn_t::close_seen() {
    if (ssl_)
        SSL_shutdown(ssl_);
    if (fd_ >= 0 && ::shutdown(fd_, SHUT_WR) == 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        tcp_info info{};
        socklen_t len = sizeof info;
        while (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_state != TCP_FIN_WAIT2 &&
               info.tcpi_state != TCP_CLOSE && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            len = sizeof info;
        }
    }
    close();
}

// Upgrades a connection that began in plain text; from here on reads and writes go through ssl_.
// Bytes already in pending_ do not reach the handshake. After a failed handshake close() still
// frees the session.
bool scripted_peer_t::conn_t::start_tls() {
    ssl_ = SSL_new(tunnel_tls_);
    SSL_set_fd(ssl_, fd_);
    return SSL_accept(ssl_) == 1;
}

scripted_peer_t::scripted_peer_t(script_t script, options_t options)
    : script_(std::move(script)), options_(std::move(options)) {
    // SSL_write has no MSG_NOSIGNAL: a client that goes away while a TLS
    // script still writes must not end the whole test program.
    ::signal(SIGPIPE, SIG_IGN);
    {
        const auto& pki = test_pki_t::instance();
        // Built even when options_.tls is off, because start_tls() needs it.
        tls_ = SSL_CTX_new(TLS_server_method());
        if (!tls_ || SSL_CTX_use_certificate_chain_file(tls_, pki.server_cert().c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(tls_, pki.server_key().c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("scripted peer: TLS set-up failed");
    }
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(options_.port);
    ::inet_pton(AF_INET, options_.address.c_str(), &sa.sin_addr);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listen_fd_, 16) != 0)
        throw std::runtime_error("scripted peer: cannot listen on " + options_.address);
    // With port 0 the kernel picks a free port, and this reads back which one.
    socklen_t len = sizeof sa;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { serve(); });
}

scripted_peer_t::~scripted_peer_t() {
    stop_ = true;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const int fd : active_fds_)
            ::shutdown(fd, SHUT_RDWR);
    }
    thread_.join();
    for (auto& worker : workers_)
        worker.join();
    ::close(listen_fd_);
    if (tls_)
        SSL_CTX_free(tls_);
}

void scripted_peer_t::serve() {
    int index = 0;
    while (!stop_) {
        pollfd pfd{listen_fd_, POLLIN, 0};
        if (::poll(&pfd, 1, 20) <= 0)
            continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++connections_;
            active_fds_.push_back(fd);
            if (stop_)
                ::shutdown(fd, SHUT_RDWR);
        }
        if (options_.concurrent)
            workers_.emplace_back([this, fd, index] { serve_connection(fd, index); });
        else
            serve_connection(fd, index);
        ++index;
    }
}

void scripted_peer_t::serve_connection(int fd, int index) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    conn_t conn;
    conn.fd_ = fd;
    conn.index_ = index;
    conn.tunnel_tls_ = tls_;
    bool ready = true;
    if (options_.tls) {
        conn.ssl_ = SSL_new(tls_);
        SSL_set_fd(conn.ssl_, fd);
        ready = SSL_accept(conn.ssl_) == 1;
    }
    if (ready) {
        try {
            script_(conn);
        } catch (...) {
        }
    }
    std::unique_lock<std::mutex> lock(mutex_);
    active_fds_.erase(std::find(active_fds_.begin(), active_fds_.end(), fd));
    lock.unlock();
    conn.close();
    lock.lock();
    received_ += conn.received_;
    sent_ += conn.sent_;
    requests_.push_back(conn.last_request_);
    requests_by_connection_.push_back(conn.requests_);
    ++finished_;
    finished_changed_.notify_all();
}

int scripted_peer_t::connections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
}

// Gives up silently after ten seconds, so the caller's own assertions must detect a missing
// connection.
void scripted_peer_t::wait_finished(int n) const {
    std::unique_lock<std::mutex> lock(mutex_);
    finished_changed_.wait_for(lock, std::chrono::seconds(10), [&] { return finished_ >= n; });
}

std::vector<std::string> scripted_peer_t::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::vector<std::vector<std::string>> scripted_peer_t::requests_by_connection() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_by_connection_;
}

// Covers finished connections; one still in its script is not yet included.
std::uint64_t scripted_peer_t::bytes_received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

std::uint64_t scripted_peer_t::bytes_sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
}

std::string scripted_peer_t::request_path(const std::string& header) {
    std::istringstream is(header);
    std::string method, target;
    is >> method >> target;
    const auto scheme = target.find("://");
    if (scheme != std::string::npos)
        target = target.substr(target.find('/', scheme + 3));
    return target;
}

// Each line in `extra_headers` must bring its own "\r\n". Without a length, the client finds the
// end of the body by the connection closing.
std::string scripted_peer_t::response(int status, const std::string& reason, const std::string& body,
                                      const std::string& extra_headers, bool with_length) {
    std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    if (with_length)
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    text += extra_headers;
    text += "Connection: close\r\n\r\n";
    return text + body;
}

std::string scripted_peer_t::kept_response(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string scripted_peer_t::header_value(const std::string& header, const std::string& name) {
    const std::string key = "\r\n" + name + ": ";
    const auto at = header.find(key);
    if (at == std::string::npos)
        return {};
    const auto begin = at + key.size();
    return header.substr(begin, header.find("\r\n", begin) - begin);
}

std::string scripted_peer_t::ranged_response(const std::string& header, const std::string& body,
                                             const std::string& etag, std::size_t limit) {
    const std::string range = header_value(header, "Range");
    std::size_t from = 0;
    std::string text;
    if (range.compare(0, 6, "bytes=") == 0 && header_value(header, "If-Range") == etag) {
        from = std::stoul(range.substr(6));
        text = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-" +
               std::to_string(body.size() - 1) + "/" + std::to_string(body.size()) + "\r\n";
    } else {
        text = "HTTP/1.1 200 OK\r\n";
    }
    text += "ETag: " + etag + "\r\nAccept-Ranges: bytes\r\nContent-Length: " + std::to_string(body.size() - from) +
            "\r\nConnection: close\r\n\r\n";
    return text + body.substr(from, limit);
}

}  // namespace tavik_test
