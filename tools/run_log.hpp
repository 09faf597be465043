// What one run's Debug log says about its zones, read line by line by the
// runner: which zones took part, which were skipped and why, and for a failed
// zone each server URL it tried with the cause in plain words. Owned by the
// runner's session and fed on its one thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/optional.hpp>

namespace tavik_tools {

class run_log_t {
public:
    struct attempt_t {
        std::string url;
        std::string cause;
    };
    struct zone_t {
        std::string name;
        bool failed = false;
        std::vector<attempt_t> attempts;  // failed requests only, in order
    };

    // `timeout_seconds` words a time-out ("timed out after 10 s").
    explicit run_log_t(double timeout_seconds) : timeout_seconds_(timeout_seconds) {}

    // Takes whatever text the service wrote since the last call; a line is
    // read once it is complete.
    void feed(const std::string& text);

    // The zones that took part, in the order the run planned them.
    const std::vector<zone_t>& zones() const { return zones_; }
    // Zones the service left out: name and its reason, in order.
    const std::vector<std::pair<std::string, std::string>>& skipped() const { return skipped_; }
    // The run's own end as the log tells it ("Update finished successfully"
    // or "Update failed: ..."), which comes before the next statistics.
    bool run_ended() const { return run_ended_; }
    // Bytes the run received, as the service counted them before the
    // installation; 0 until then.
    std::uint64_t network_received() const { return network_received_; }
    // The service's last Error line, without its "Error: " prefix.
    const std::string& last_error() const { return last_error_; }

    // The plain words for an exception text of the HTTP client.
    std::string cause_of(const std::string& text) const;

private:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    void line(const std::string& text);
    std::size_t zone(const std::string& name);
    void set_cause(const std::string& cause);
    // The service tries `url` again: the attempt that just failed is no
    // failure of the request, which stays open for the next one.
    void retry(const std::string& url);

    double timeout_seconds_;
    std::string partial_;
    std::vector<zone_t> zones_;
    std::vector<std::pair<std::string, std::string>> skipped_;
    std::map<std::string, std::string> endpoint_causes_;  // "host:port" -> its last failure
    std::size_t current_zone_ = npos;
    attempt_t attempt_;
    bool attempt_open_ = false;
    // What the last set_cause did to the attempts, so a retry can undo it.
    bool closed_pushed_ = false;
    boost::optional<attempt_t> closed_replaced_;
    std::string closed_url_;  // empty: no attempt closed since the last request
    bool run_ended_ = false;
    std::uint64_t network_received_ = 0;
    std::string last_error_;
};

}  // namespace tavik_tools
