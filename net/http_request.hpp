// The request record of the HTTP client: target, method, version and headers,
// and the request text written on the wire. Built by the HTTP connection on the
// worker thread for each request it sends.
#pragma once

#include <string>
#include <utility>

#include "net/http_headers.hpp"

namespace upd {

class http_request_t {
public:
    // Major and minor version.
    using version_t = std::pair<int, int>;

    const std::string& target() const { return target_; }
    const std::string& method() const { return method_; }
    const version_t& version() const { return version_; }
    const http_headers_t& headers() const { return headers_; }
    http_headers_t& headers() { return headers_; }

    void set_target(const std::string& target) { target_ = target; }
    void set_method(const std::string& method) { method_ = method; }
    void set_version(const version_t& version) { version_ = version; }
    void set_version(int major, int minor) { version_ = version_t(major, minor); }
    void set_headers(const http_headers_t& headers) { headers_ = headers; }

    // Request line, header lines and the empty line, each ended by CR LF; no body.
    std::string to_string() const;

private:
    std::string target_;
    std::string method_;
    version_t version_{1, 1};
    http_headers_t headers_;
};

}  // namespace upd
