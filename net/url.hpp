// A URL as the HTTP client needs it: scheme, host, port and path, split at fixed
// separators without validation, decoding or case folding. A plain value,
// built and read on whatever thread holds it (subsystem 4 builds them, the
// worker's connection reads them).
#pragma once

#include <cstdint>
#include <string>

namespace upd {

class url_t {
public:
    static const char http[];
    static const char https[];

    url_t();
    url_t(const std::string& text);
    // The relative text under the base, joined by one "/"; an empty base gives
    // the empty URL.
    url_t(std::string base, const std::string& relative);

    std::string to_string() const;

    const std::string& scheme() const { return scheme_; }
    const std::string& host() const { return host_; }
    std::uint16_t port() const { return port_; }
    const std::string& path() const { return path_; }

    void set_scheme(const std::string& scheme) { scheme_ = scheme; }
    void set_host(const std::string& host) { host_ = host; }
    void set_port(std::uint16_t port) { port_ = port; }
    void set_path(const std::string& path) { path_ = path; }

    // The last element of the path, read as a file-system path.
    std::string filename() const;

    void clear();

private:
    void parse(const std::string& text);

    std::string scheme_;
    std::string host_;
    std::uint16_t port_ = 0;
    std::string path_;
};

}  // namespace upd
