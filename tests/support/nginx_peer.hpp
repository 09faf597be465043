// A real nginx serving a directory over HTTP and HTTPS on free loopback ports,
// configured in a temporary directory and stopped with the holder. Test-only;
// owned by a test fixture or a benchmark.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "tests/support/background_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavik_test {

// One line of nginx's access log, in the format the starter configures.
struct nginx_access_t {
    std::string request;         // the request line as received
    int status = 0;
    std::uint64_t request_length = 0;  // bytes received, request line and headers included
    std::uint64_t bytes_sent = 0;      // bytes sent, header included
    std::string host;            // "Host" header
    std::string server_port;
    // The request's validators and cache directive, "-" when absent.
    std::string if_none_match;
    std::string if_modified_since;
    std::string cache_control;
    std::uint64_t connection = 0;           // nginx's serial number of the connection
    std::uint64_t connection_requests = 0;  // the request's number on it, from 1
};

// The lines of `port`, each as "<k>#<n>": the request's connection, counted
// 1, 2, ... in the order connections first appear, and the request's number
// on it. Three requests on one connection read "1#1", "1#2", "1#3".
std::vector<std::string> connection_uses(const std::vector<nginx_access_t>& log, std::uint16_t port);

class nginx_peer_t {
public:
    // Serves `root`. The HTTPS ports use the test PKI (test_pki.hpp): one with
    // the "localhost" certificate, one with a certificate for a wrong name.
    explicit nginx_peer_t(const boost::filesystem::path& root);
    ~nginx_peer_t();

    std::uint16_t http_port() const { return http_port_; }
    std::uint16_t https_port() const { return https_port_; }
    std::uint16_t wrong_name_port() const { return wrong_port_; }

    // The access log so far (nginx writes each line when a request ends).
    std::vector<nginx_access_t> access_log() const;

private:
    temp_dir_t dir_;
    std::uint16_t http_port_ = 0;
    std::uint16_t https_port_ = 0;
    std::uint16_t wrong_port_ = 0;
    std::unique_ptr<background_process_t> process_;
};

}  // namespace tavik_test
