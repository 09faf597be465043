#include "bench/caching_squid.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <boost/filesystem/operations.hpp>

namespace tavik_bench {

caching_squid_t::caching_squid_t(const std::string& user, const std::string& password) {
    const std::string d = dir_.str();
    // squid started by root runs as "proxy", which must write its logs here.
    const passwd* pw = ::geteuid() == 0 ? ::getpwnam("proxy") : nullptr;
    if (pw && ::chown(d.c_str(), pw->pw_uid, pw->pw_gid) != 0)
        throw std::runtime_error("chown of the squid directory failed");
    ::chmod(d.c_str(), 0755);
    for (int attempt = 1;; ++attempt) {
        port_ = tavik_test::free_port();
        std::ostringstream conf;
        conf << "http_port 127.0.0.1:" << port_ << "\n"
             << "pid_filename " << d << "/squid.pid\n"
             << "cache_log " << d << "/cache.log\n"
             << "cache_store_log none\n"
             << "logformat bench %Ss %>Hs %ru\n"
             << "access_log stdio:" << d << "/access.log logformat=bench buffer-size=0KB\n"
             << "logfile_rotate 0\n"
             << "cache_mem 512 MB\n"
             << "maximum_object_size_in_memory 4 MB\n"
             << "coredump_dir " << d << "\n"
             << "visible_hostname tavik-bench\n"
             << "shutdown_lifetime 0 seconds\n"
             << "dns_nameservers 127.0.0.1\n";
        if (!user.empty()) {
            dir_.write("passwd", user + ":" + password + "\n");
            ::chmod((dir_ / "passwd").c_str(), 0644);
            conf << "auth_param digest program /usr/lib/squid/digest_file_auth " << d << "/passwd\n"
                 << "auth_param digest children 4\n"
                 << "auth_param digest realm tavik-bench\n"
                 << "acl authed proxy_auth REQUIRED\n"
                 << "http_access allow authed\n";
        } else {
            conf << "http_access allow localhost\n";
        }
        conf << "http_access deny all\n";
        dir_.write("squid.conf", conf.str());
        // Shared-memory segments are named after the service name: one per squid.
        static std::atomic<unsigned> started{0};
        const std::string service = "tavikb" + std::to_string(::getpid()) + "n" + std::to_string(started++);
        process_ = std::make_unique<tavik_test::background_process_t>(
            "/usr/sbin/squid", std::vector<std::string>{"-N", "-n", service, "-f", d + "/squid.conf"},
            dir_ / "stderr.log");
        if (tavik_test::wait_for_port("127.0.0.1", port_, std::chrono::seconds(20), process_.get()))
            return;
        process_.reset();
        if (attempt == 5)
            throw std::runtime_error("squid did not start: " + tavik_test::read_file(dir_ / "stderr.log"));
    }
}

caching_squid_t::~caching_squid_t() {
    process_.reset();
}

std::vector<squid_result_t> caching_squid_t::access_log() const {
    std::vector<squid_result_t> lines;
    std::ifstream in((dir_ / "access.log").string());
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        squid_result_t r;
        fields >> r.code >> r.status >> r.url;
        // The start-up probe closes without a request.
        if (!r.url.empty() && r.url.compare(0, 6, "error:") != 0)
            lines.push_back(r);
    }
    return lines;
}

}  // namespace tavik_bench
