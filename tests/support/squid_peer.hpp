// A real squid proxy on a free loopback port, open or demanding Basic or
// Digest proxy authentication, caching when asked, configured in a temporary directory and stopped with the
// holder. Owned by a test fixture or a benchmark's main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/background_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavik_test {

struct squid_access_t {
    std::string method;
    std::string url;
    int status = 0;
    std::string user;                 // "-" when no credential was accepted
    std::string client_port;          // the client's end of the connection it came on
    std::string cache_result;         // "TCP_MISS", "TCP_MEM_HIT", "TCP_DENIED", ...
    std::string proxy_authorization;  // the request's header, "-" when absent
};

class squid_peer_t {
public:
    // none: every client is served, without authentication.
    enum class auth_t { basic, digest, none };
    // on: what the origin allows is kept in memory and served by squid's
    // default freshness rules, as a shared cache in front of a fleet does.
    // collapsed: as on, and concurrent misses of one object wait for a
    // single fetch from the origin.
    enum class cache_t { off, on, collapsed };

    // Allows CONNECT to `tls_port` only; accepts `user` with `password`.
    squid_peer_t(auth_t auth, const std::string& user, const std::string& password, std::uint16_t tls_port,
                 cache_t cache = cache_t::off);
    ~squid_peer_t();

    std::uint16_t port() const { return port_; }
    std::vector<squid_access_t> access_log() const;

private:
    temp_dir_t dir_;
    std::uint16_t port_ = 0;
    std::unique_ptr<background_process_t> process_;
};

}  // namespace tavik_test
