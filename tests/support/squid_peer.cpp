/*
 * Sets up and runs one squid process on a loopback port and reads its access log back. The
 * constructor first hands the directory to the user squid will run as, then makes up to five
 * attempts, each with a new port, a rewritten squid.conf and a new process, and returns at the
 * first one whose port answers. The configuration and the log reader depend on each other:
 * access_log() splits lines by the field order that the logformat directive sets, so the two must
 * change together.
 */
#include "tests/support/squid_peer.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/algorithm/string/split.hpp>
#include <boost/filesystem/operations.hpp>

#include "tests/support/child_process.hpp"

namespace tavik_test {

namespace {

constexpr const char* realm = "tavik-test";

// The result becomes part of a "user:hash" line, so the line end printed by the tool is cut off;
// left in, it would add an empty line to the file. A non-zero exit status throws with the tool's
// stderr text.
std::string apr1_hash(const std::string& password) {
    const auto result = run_child("/usr/bin/openssl", {"passwd", "-apr1", password});
    if (result.exit_status != 0)
        throw std::runtime_error("openssl passwd failed: " + result.err);
    std::string hash = result.out;
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r'))
        hash.pop_back();
    return hash;
}

// squid writes header values in the log with %-escapes.
std::string url_decode(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A "%" without two characters after it is copied as it stands. In "a%20b" the escape at 1
        // gives a space, i moves to 3 and the loop continues with "b" at 4.
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

squid_peer_t::squid_peer_t(auth_t auth, const std::string& user, const std::string& password, std::uint16_t tls_port,
                           cache_t cache) {
    const std::string d = dir_.str();
    // squid started by root drops to the "proxy" user: its pid file, logs and
    // helper files must be reachable and writable for that user. Started by
    // anyone else it stays that user, who owns the directory already.
    const passwd* pw = ::geteuid() == 0 ? ::getpwnam("proxy") : nullptr;
    if (pw) {
        if (::chown(d.c_str(), pw->pw_uid, pw->pw_gid) != 0)
            throw std::runtime_error("chown of the squid directory failed");
    }
    ::chmod(d.c_str(), 0755);

    // A parallel test's peer may take the picked port first: try another one.
    for (int attempt = 1;; ++attempt) {
        port_ = free_port();
        std::ostringstream conf;
        // The header is the last log field because access_log() reads it to the end of the line.
        // With buffer-size=0KB lines are written out at once, so a test can read them while squid
        // still runs.
        conf << "http_port 127.0.0.1:" << port_ << "\n"
             << "pid_filename " << d << "/squid.pid\n"
             << "cache_log " << d << "/cache.log\n"
             << "cache_store_log none\n"
             << "logformat tavik %rm %ru %>Hs %un %>p %Ss %{Proxy-Authorization}>h\n"
             << "access_log stdio:" << d << "/access.log logformat=tavik buffer-size=0KB\n"
             << "logfile_rotate 0\n"
             << (cache == cache_t::off ? "cache deny all\ncache_mem 8 MB\n"
                                       : "cache_mem 512 MB\nmaximum_object_size_in_memory 4 MB\n")
             << (cache == cache_t::collapsed ? "collapsed_forwarding on\n" : "")
             << "coredump_dir " << d << "\n"
             << "visible_hostname tavik-test\n"
             << "shutdown_lifetime 0 seconds\n"
             << "dns_nameservers 127.0.0.1\n";
        // The Basic helper compares against a hash, while the Digest helper is given the password
        // itself, from which it computes the digest.
        if (auth == auth_t::basic) {
            dir_.write("passwd", user + ":" + apr1_hash(password) + "\n");
            conf << "auth_param basic program /usr/lib/squid/basic_ncsa_auth " << d << "/passwd\n"
                 << "auth_param basic children 2\n"
                 << "auth_param basic realm " << realm << "\n";
        } else if (auth == auth_t::digest) {
            dir_.write("passwd", user + ":" + password + "\n");
            conf << "auth_param digest program /usr/lib/squid/digest_file_auth " << d << "/passwd\n"
                 << "auth_param digest children 2\n"
                 << "auth_param digest realm " << realm << "\n";
        }
        if (auth == auth_t::none)
            conf << "acl authed src all\n";
        else
            conf << "acl authed proxy_auth REQUIRED\n";
        // squid takes the first http_access rule that matches, so a CONNECT to another port is
        // denied before the credentials rule is reached. With auth_t::none "authed" matches every
        // source address, which lets these rules stay the same for all modes.
        conf << "acl tls_port port " << tls_port << "\n"
             << "acl CONNECT method CONNECT\n"
             << "http_access deny CONNECT !tls_port\n"
             << "http_access allow authed\n"
             << "http_access deny all\n";
        dir_.write("squid.conf", conf.str());
        ::chmod((dir_ / "passwd").c_str(), 0644);

        // squid names its shared-memory segments after the service name: squids
        // started at the same moment under the default name collide.
        static std::atomic<unsigned> started{0};
        // The process id separates test programs running in parallel, the counter separates peers
        // and retries within one: "tavik4210n0", then "tavik4210n1".
        const std::string service = "tavik" + std::to_string(::getpid()) + "n" + std::to_string(started++);
        process_ = std::make_unique<background_process_t>(
            "/usr/sbin/squid", std::vector<std::string>{"-N", "-n", service, "-f", d + "/squid.conf"},
            dir_ / "stderr.log");
        if (wait_for_port("127.0.0.1", port_, std::chrono::seconds(20), process_.get()))
            return;
        // The failed process is let go before the next attempt, which uses the same pid file, logs
        // and squid.conf.
        process_.reset();
        if (attempt == 5)
            throw std::runtime_error("squid did not start: " + read_file(dir_ / "stderr.log") +
                                     (boost::filesystem::exists(dir_ / "cache.log") ? read_file(dir_ / "cache.log") : ""));
    }
}

squid_peer_t::~squid_peer_t() {
    process_.reset();
}

// Reads the whole file again on each call, so the result covers everything since the start; a log
// that cannot be opened gives an empty list.
std::vector<squid_access_t> squid_peer_t::access_log() const {
    std::vector<squid_access_t> lines;
    std::ifstream in((dir_ / "access.log").string());
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        squid_access_t a;
        fields >> a.method >> a.url >> a.status >> a.user >> a.client_port >> a.cache_result;
        std::string header;
        std::getline(fields >> std::ws, header);
        a.proxy_authorization = url_decode(header);
        // A connection closed without a request (the start-up probe) is
        // logged as "error:transaction-end-before-headers".
        if (!a.method.empty() && a.url.compare(0, 6, "error:") != 0)
            lines.push_back(a);
    }
    return lines;
}

}  // namespace tavik_test
