// The response record of the HTTP client: status, reason, version and headers
// of one response. Filled by the response parser on the worker thread and read
// by the connection, the proxy authentication and the URL fetcher.
#pragma once

#include <string>
#include <utility>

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

private:
    int status_ = 0;
    std::string reason_;
    version_t version_{1, 1};
    http_headers_t headers_;
};

}  // namespace upd
