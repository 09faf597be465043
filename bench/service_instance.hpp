// One installation with its own tavik-update under the ConfigD stand-in, its
// zones fetched from a given server (and through a proxy when one is given),
// for benchmarks that time whole runs of the real service. Lives on one
// benchmark thread, which owns it and runs its updates.
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "schemas/proxy.pb.h"
#include "tests/service_test_context.hpp"
#include "tools/configd_peer.hpp"
#include "tools/run_log.hpp"

namespace tavik_bench {

class service_instance_t {
public:
    // `url`: the zone directory's URL on the server, for every zone.
    service_instance_t(const std::vector<tavik_test::fixture_zone_t>& zones, const std::string& url,
                       const std::optional<kx::Proxy>& proxy = std::nullopt)
        : world_(zones, false),
          settings_(settings(url, proxy)),
          service_(tavik_test::service_options()),
          configd_(service_, settings_) {
        if (!configd_.wait_ready(std::chrono::seconds(60)))
            throw std::runtime_error("the service did not start: " + service_.stderr_text());
    }

    // One online run; the seconds from its start to its end as the service's
    // log tells it (the statistics would tell it only up to a second later).
    double run(std::chrono::seconds limit = std::chrono::minutes(30)) {
        tavik_tools::run_log_t log(10);
        std::size_t read = service_.stderr_text().size();
        const auto t0 = std::chrono::steady_clock::now();
        std::optional<std::chrono::steady_clock::time_point> t1;
        tavik_tools::configd_observer_t observer;
        observer.run_succeeded = [&] {
            const std::string text = service_.stderr_text(read);
            read += text.size();
            log.feed(text);
            if (log.run_ended() && !t1)
                t1 = std::chrono::steady_clock::now();
            return log.run_ended();
        };
        const auto outcome = configd_.run_update(std::nullopt, limit, observer);
        if (!outcome.started || !outcome.ended || outcome.error)
            throw std::runtime_error("the run failed: " + service_.stderr_text());
        return std::chrono::duration<double>(t1.value_or(std::chrono::steady_clock::now()) - t0).count();
    }

    // Whether every file of every zone is installed as served.
    bool complete() const { return world_.missing_files().empty(); }

private:
    tavik_tools::configd_settings_t settings(const std::string& url, const std::optional<kx::Proxy>& proxy) {
        for (const auto& zone : world_.zones())
            world_.point_zone_at(zone.kind, url);
        tavik_tools::configd_settings_t s;
        s.config = world_.config();
        // Info carries the run's end; Debug would cost the service time of its own.
        s.config.set_log_level(kx::LOG_LEVEL_INFO);
        s.config.set_network_timeout(30000);
        if (proxy)
            *s.config.mutable_proxy() = *proxy;
        return s;
    }

    tavik_test::service_world_t world_;
    tavik_tools::configd_settings_t settings_;  // the installation points at the server before the start
    tavik_tools::service_process_t service_;
    tavik_tools::configd_peer_t configd_;
};

}  // namespace tavik_bench
