// The response record of the HTTP client: status, reason, version and headers
// of one response. Filled by the response parser on the worker thread and read
// by the connection, the proxy authentication and the URL fetcher.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include <boost/optional.hpp>

#include "net/http_headers.hpp"

namespace upd {

class http_response_t {
public:
    // Major and minor version.
    using version_t = std::pair<int, int>;

    int status() const { return status_; }
    const std::string& reason() const { return reason_; }
    const version_t& version() const { return version_; }
    const http_headers_t& headers() const { return headers_; }
    http_headers_t& headers() { return headers_; }

    void set_status(int status) { status_ = status; }
    void set_reason(const std::string& reason) { reason_ = reason; }
    void set_version(const version_t& version) { version_ = version; }
    void set_version(int major, int minor) { version_ = version_t(major, minor); }
    void set_headers(const http_headers_t& headers) { headers_ = headers; }

    // Status line, header lines and the empty line, each ended by CR LF.
    std::string to_string() const;

    // The length of the body when it ends by its length and the connection
    // may carry another request after it: HTTP/1.1, no transfer coding, no
    // "close", and a single plain "Content-Length" (0 for 204 and 304, which
    // have no body). None where anything is in doubt: the body then lasts
    // until the peer closes.
    boost::optional<std::uint64_t> persistent_body_length() const;

private:
    int status_ = 0;
    std::string reason_;
    version_t version_{1, 1};
    http_headers_t headers_;
};

// True when a "Connection" (or "Proxy-Connection") header of `headers` names
// the token "close", in any letter case.
bool closes_connection(const http_headers_t& headers);

}  // namespace upd
