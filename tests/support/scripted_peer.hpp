// A TCP (optionally TLS) server of our own on a loopback address that answers
// each accepted connection with a script, for byte-level misbehaviour that real
// servers never show. Test-only; the scripts run on the peer's own thread, one
// connection at a time (or each on a thread of its own, for a client that
// sends several requests at once); counters are read by the test thread after
// the fact.
#pragma once

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

namespace tavik_test {

class scripted_peer_t {
public:
    // One accepted connection, as the script sees it.
    class conn_t {
    public:
        // Reads up to the end of the request header (CR LF CR LF); empty when
        // the client closed first.
        std::string read_request();
        // False once the client has gone away.
        bool send(const std::string& bytes);
        // One write per byte with `gap` in between, so the client reads them one by one.
        void send_bytewise(const std::string& bytes, std::chrono::milliseconds gap = std::chrono::milliseconds(2));
        // One write per `piece` bytes (the last one may be shorter), with
        // `gap` after each; false once the client has gone away.
        bool send_in_pieces(const std::string& bytes, std::size_t piece,
                            std::chrono::milliseconds gap = std::chrono::milliseconds(0));
        // Reads and discards until the client closes or `limit` passes.
        void wait_close(std::chrono::milliseconds limit);
        // Ends the connection; over TLS without a close_notify alert.
        void close();
        // Over TLS: sends close_notify first.
        void close_with_notify();
        // Ends the connection with a TCP reset instead of an orderly close.
        void reset();
        // Ends the connection (over TLS with close_notify, as a server ends
        // an idle one) and returns once the client's end has taken the close
        // (it acknowledged our FIN; at most 5 s): from then on the client
        // finds it closed.
        void close_seen();
        // Plays the origin at the far end of a CONNECT tunnel: TLS from here
        // on, with the test PKI's "localhost" certificate. False when the
        // client's handshake failed.
        bool start_tls();
        int index() const { return index_; }

    private:
        friend class scripted_peer_t;
        int fd_ = -1;
        SSL* ssl_ = nullptr;
        int index_ = 0;
        std::uint64_t received_ = 0;
        std::uint64_t sent_ = 0;
        std::string pending_;       // bytes read past the request header
        std::string last_request_;  // the last header read_request returned
        std::vector<std::string> requests_;  // every header read_request returned
        SSL_CTX* tunnel_tls_ = nullptr;
    };

    using script_t = std::function<void(conn_t&)>;

    struct options_t {
        std::string address = "127.0.0.1";
        std::uint16_t port = 0;  // 0: a free one
        bool tls = false;        // with the test PKI's "localhost" certificate
        // Each connection's script on a thread of its own, all at once: the
        // script then guards what it shares.
        bool concurrent = false;
    };

    explicit scripted_peer_t(script_t script) : scripted_peer_t(std::move(script), options_t()) {}
    scripted_peer_t(script_t script, options_t options);
    ~scripted_peer_t();
    scripted_peer_t(const scripted_peer_t&) = delete;
    scripted_peer_t& operator=(const scripted_peer_t&) = delete;

    std::uint16_t port() const { return port_; }
    int connections() const;
    // Waits (up to 10 s) until `n` connections have been served to their end.
    void wait_finished(int n) const;
    std::vector<std::string> requests() const;  // request headers, one per connection
    // Every request header read on each connection, in the order the
    // connections were accepted.
    std::vector<std::vector<std::string>> requests_by_connection() const;
    std::uint64_t bytes_received() const;       // application bytes, all connections
    std::uint64_t bytes_sent() const;

    // The path of a request header's target, also when it names the scheme
    // and host (as a request to a proxy does).
    static std::string request_path(const std::string& header);

    // The value of the first header `name` in a request header, or empty.
    static std::string header_value(const std::string& header, const std::string& name);
    // The answer of a server of `body` under the strong validator `etag` to
    // the request `header`, honouring "Range" when "If-Range" names `etag`
    // (as nginx does): a 206 of the rest, else a 200 of the whole; of that
    // body only the first `limit` bytes.
    static std::string ranged_response(const std::string& header, const std::string& body, const std::string& etag,
                                       std::size_t limit = std::string::npos);
    // Canned answers.
    static std::string response(int status, const std::string& reason, const std::string& body,
                                const std::string& extra_headers = "", bool with_length = true);
    // A 200 of `body` with its length and without "Connection: close": the
    // client may send its next request on the same connection.
    static std::string kept_response(const std::string& body);

private:
    void serve();
    void serve_connection(int fd, int index);

    script_t script_;
    options_t options_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    SSL_CTX* tls_ = nullptr;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    // The connections scripts are serving, shut down when the peer stops so
    // that a script waiting for a client that keeps its connection ends.
    std::vector<int> active_fds_;
    int connections_ = 0;
    int finished_ = 0;
    mutable std::condition_variable finished_changed_;
    std::vector<std::string> requests_;
    std::vector<std::vector<std::string>> requests_by_connection_;
    std::uint64_t received_ = 0;
    std::uint64_t sent_ = 0;
    std::thread thread_;
    // Concurrent scripts; touched by the serving thread, then joined after it.
    std::vector<std::thread> workers_;
};

}  // namespace tavik_test
