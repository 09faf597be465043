#include "tests/support/nginx_peer.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <boost/algorithm/string/split.hpp>
#include <boost/filesystem/operations.hpp>

#include "tests/support/test_pki.hpp"

namespace tavik_test {

nginx_peer_t::nginx_peer_t(const boost::filesystem::path& root) {
    const auto& pki = test_pki_t::instance();
    const std::string d = dir_.str();
    boost::filesystem::create_directories(dir_ / "tmp");
    // A parallel test's peer may take a picked port first: try other ports.
    for (int attempt = 1;; ++attempt) {
        http_port_ = free_port();
        https_port_ = free_port();
        wrong_port_ = free_port();
        std::ostringstream conf;
        conf << "daemon off;\n"
                "master_process off;\n"
                "worker_processes 1;\n"
                "pid " << d << "/nginx.pid;\n"
                "error_log " << d << "/error.log info;\n"
                "events { worker_connections 4096; }\n"
                "http {\n"
                "  log_format tavik '$request\\t$status\\t$request_length\\t$bytes_sent\\t$http_host\\t$server_port"
                "\\t$http_if_none_match\\t$http_if_modified_since\\t$http_cache_control\\t$connection\\t$connection_requests';\n"
                "  access_log " << d << "/access.log tavik;\n"
                "  client_body_temp_path " << d << "/tmp/body;\n"
                "  proxy_temp_path " << d << "/tmp/proxy;\n"
                "  fastcgi_temp_path " << d << "/tmp/fastcgi;\n"
                "  uwsgi_temp_path " << d << "/tmp/uwsgi;\n"
                "  scgi_temp_path " << d << "/tmp/scgi;\n"
                "  sendfile on;\n"
                "  tcp_nopush on;\n"
                "  keepalive_requests 100000;\n"
                "  types { application/octet-stream bin; }\n"
                "  default_type application/octet-stream;\n"
                "  server { listen 127.0.0.1:" << http_port_ << "; root " << root.string() << "; }\n"
                "  server { listen 127.0.0.1:" << https_port_ << " ssl; root " << root.string() << ";\n"
                "    ssl_certificate " << pki.server_cert().string() << "; ssl_certificate_key " << pki.server_key().string() << "; }\n"
                "  server { listen 127.0.0.1:" << wrong_port_ << " ssl; root " << root.string() << ";\n"
                "    ssl_certificate " << pki.wrong_cert().string() << "; ssl_certificate_key " << pki.wrong_key().string() << "; }\n"
                "}\n";
        dir_.write("nginx.conf", conf.str());
        process_ = std::make_unique<background_process_t>(
            "/usr/sbin/nginx", std::vector<std::string>{"-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"},
            dir_ / "stderr.log");
        bool up = true;
        for (auto port : {http_port_, https_port_, wrong_port_})
            up = up && wait_for_port("127.0.0.1", port, std::chrono::seconds(10), process_.get());
        if (up)
            return;
        process_.reset();
        if (attempt == 5)
            throw std::runtime_error("nginx did not start: " + read_file(dir_ / "stderr.log") +
                                     (boost::filesystem::exists(dir_ / "error.log") ? read_file(dir_ / "error.log") : ""));
    }
}

nginx_peer_t::~nginx_peer_t() {
    process_.reset();
}

std::vector<std::string> connection_uses(const std::vector<nginx_access_t>& log, std::uint16_t port) {
    std::vector<std::uint64_t> seen;
    std::vector<std::string> uses;
    for (const auto& a : log) {
        if (a.server_port != std::to_string(port))
            continue;
        auto at = std::find(seen.begin(), seen.end(), a.connection);
        if (at == seen.end())
            at = seen.insert(seen.end(), a.connection);
        uses.push_back(std::to_string(at - seen.begin() + 1) + "#" + std::to_string(a.connection_requests));
    }
    return uses;
}

std::vector<nginx_access_t> nginx_peer_t::access_log() const {
    std::vector<nginx_access_t> lines;
    std::ifstream in((dir_ / "access.log").string());
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        boost::split(f, line, [](char c) { return c == '\t'; });
        if (f.size() < 6)
            continue;
        nginx_access_t a;
        a.request = f[0];
        a.status = std::stoi(f[1]);
        a.request_length = std::stoull(f[2]);
        a.bytes_sent = std::stoull(f[3]);
        a.host = f[4];
        a.server_port = f[5];
        if (f.size() >= 9) {
            a.if_none_match = f[6];
            a.if_modified_since = f[7];
            a.cache_control = f[8];
        }
        if (f.size() >= 11) {
            a.connection = std::stoull(f[9]);
            a.connection_requests = std::stoull(f[10]);
        }
        lines.push_back(a);
    }
    return lines;
}

}  // namespace tavik_test
