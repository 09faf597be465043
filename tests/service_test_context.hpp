// What the end-to-end tests of tavik-update share: an installation and a signed
// server tree in a temporary directory, served by a real nginx, the configuration
// that names them, and the options that start the real binary under the ConfigD or
// control-client stand-in. Header-only; used from the test thread.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <gtest/gtest.h>

#include "schemas/update_config.pb.h"
#include "tests/fixtures/server_tree.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/nginx_peer.hpp"
#include "tests/support/temp_dir.hpp"
#include "tools/configd_peer.hpp"
#include "tools/ctl_peer.hpp"
#include "tools/service_process.hpp"

namespace tavik_test {

using namespace std::chrono_literals;
using from_service_t = kx::Update2ConfigdMessage;
using to_service_t = kx::Configd2UpdateMessage;

inline const std::vector<std::string>& all_kinds() {
    static const std::vector<std::string> kinds = {"BASE", "VERSION", "KXS", "ANTISPAM"};
    return kinds;
}

// A zone of `count` small files, every third one also offered packed. The
// anti-spam zone manages only "*.kwo" files.
inline fixture_zone_t make_zone(const std::string& kind, int count, std::int64_t timestamp = 100,
                                const std::string& salt = "") {
    fixture_zone_t zone{kind, timestamp, {}, {}};
    const std::string extension = kind == "ANTISPAM" ? ".kwo" : ".avc";
    for (int i = 0; i < count; ++i) {
        const std::string name = "f" + std::to_string(i) + extension;
        zone.files.push_back({name, kind + " file " + std::to_string(i) + salt + std::string(100 + i, 'x'), i % 3 == 0});
    }
    return zone;
}

// An installation, a server root with the given zones and a real nginx serving it.
class service_world_t {
public:
    explicit service_world_t(const std::vector<fixture_zone_t>& zones, bool start_nginx = true)
        : inst_(dir_ / "inst"), server_root_(dir_ / "server"), zones_(zones) {
        boost::filesystem::create_directories(server_root_);
        for (const auto& zone : zones_)
            write_server_root(server_root_, zone);
        if (start_nginx)
            nginx_ = std::make_unique<nginx_peer_t>(server_root_);
        for (const auto& zone : zones_)
            point_zone_at(zone.kind, server_url(zone));
    }

    // The installed update.zsl of the zone names `url` (a real server, or one that stalls).
    void point_zone_at(const std::string& kind, const std::string& url) {
        inst_.write_zone_ini(kind, url);
        inst_.write_update_zsl(kind, {url});
    }

    std::string server_url(const fixture_zone_t& zone) const {
        return "http://127.0.0.1:" + std::to_string(nginx_ ? nginx_->http_port() : 9) + "/" + zone.dir_name() + "/";
    }

    // Every path of the installation; only the served zones enabled; the service
    // stays the user it was started as, logs to standard error at Debug and plans
    // no runs of its own.
    kx::UpdateConfig config() const {
        kx::UpdateConfig c;
        inst_.fill_config(c);
        std::set<std::string> served;
        for (const auto& zone : zones_)
            served.insert(zone.kind);
        if (!served.count("BASE"))
            c.set_base_update_enabled(false);
        if (!served.count("VERSION"))
            c.set_version_update_enabled(false);
        if (!served.count("KXS"))
            c.set_kxs_update_enabled(false);
        if (!served.count("ANTISPAM"))
            c.set_antispam_update_enabled(false);
        c.set_log_level(kx::LOG_LEVEL_DEBUG);
        c.mutable_actual_log()->set_type(kx::Log::STDERR);
        c.mutable_log()->set_type(kx::Log::STDERR);
        c.mutable_run_as_user()->set_uid(::getuid());
        c.set_update_interval(0);
        c.set_network_timeout(10000);
        return c;
    }

    // Where the zone's file `name` is installed.
    boost::filesystem::path installed(const fixture_zone_t& zone, const std::string& name) const {
        return inst_.local_dir(zone.kind) / name;
    }

    // The files of every served zone that are missing or differ in `root`
    // (the installation's zone directories by default).
    std::vector<std::string> missing_files(std::optional<boost::filesystem::path> root = std::nullopt) const {
        std::vector<std::string> missing;
        for (const auto& zone : zones_)
            for (const auto& file : zone.files) {
                const auto path = root ? *root / installation_t::offline_dir(zone.kind) / file.name
                                       : installed(zone, file.name);
                if (!boost::filesystem::exists(path) || read_file(path) != file.content)
                    missing.push_back(path.string());
            }
        return missing;
    }

    temp_dir_t& dir() { return dir_; }
    const installation_t& inst() const { return inst_; }
    const std::vector<fixture_zone_t>& zones() const { return zones_; }
    const boost::filesystem::path& server_root() const { return server_root_; }
    nginx_peer_t* nginx() { return nginx_.get(); }

private:
    temp_dir_t dir_;
    installation_t inst_;
    boost::filesystem::path server_root_;
    std::vector<fixture_zone_t> zones_;
    std::unique_ptr<nginx_peer_t> nginx_;
};

inline tavik_tools::service_options_t service_options(tavik_tools::start_role_t role = tavik_tools::start_role_t::monitor) {
    tavik_tools::service_options_t options;
    options.program = built_program("service/tavik-update");
    options.role = role;
    options.env["COM_TAVIK_ADD_LOG_PIPE"] = std::nullopt;
    return options;
}

// The tags of the messages, in order.
inline std::vector<from_service_t::MessageTag> tags_of(const std::vector<from_service_t>& messages) {
    std::vector<from_service_t::MessageTag> tags;
    for (const auto& m : messages)
        tags.push_back(m.tag());
    return tags;
}

// The messages that are not MY_STAT_NOTIFICATION, whose timing no test controls.
inline std::vector<from_service_t> without_stats(const std::vector<from_service_t>& messages) {
    std::vector<from_service_t> out;
    for (const auto& m : messages)
        if (m.tag() != from_service_t::MY_STAT_NOTIFICATION)
            out.push_back(m);
    return out;
}

// Waits for the exit and returns the status, failing the test on a time-out.
// The reader of the service's standard error may lag behind the exit: the
// exit counts once all the service wrote has been read.
inline int exit_status(tavik_tools::service_process_t& service, std::chrono::milliseconds limit = 20s) {
    auto status = service.wait_exit(limit);
    EXPECT_TRUE(status) << "the service did not exit";
    if (!status)
        return -1000;
    EXPECT_TRUE(service.wait_stderr_end(limit)) << "the service's standard error did not end";
    EXPECT_EQ(status->signal, 0);
    return status->status;
}

inline std::string proc_status_line(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, key.size() + 1, key + ":") == 0)
            return line.substr(key.size() + 1);
    return "";
}

}  // namespace tavik_test
