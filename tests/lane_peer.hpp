// A zone's server in memory for the download lanes' tests: the scripted peer
// serving every connection at once, holding file answers until enough
// requests are under way. Test-side; its scripts run on the peer's threads,
// the counters are read by the test thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include <boost/algorithm/string/predicate.hpp>

#include "tests/fixtures/server_tree.hpp"
#include "tests/support/scripted_peer.hpp"

namespace tavik_test {

// A zone's server in memory, every connection served at once. File requests
// wait, once, until `hold` of them are under way; `answers` takes over the
// request of a path. Counts how many file requests were under way at most.
class lane_peer_t {
public:
    using answer_t = std::function<void(scripted_peer_t::conn_t&)>;

    // `hold_limit` bounds the hold: a test that expects fewer requests at
    // once than `hold` waits that long.
    lane_peer_t(const fixture_zone_t& zone, std::size_t hold, std::map<std::string, answer_t> answers = {},
                std::chrono::milliseconds hold_limit = std::chrono::seconds(20))
        : lst_(zone.lst_text()),
          hold_(hold),
          hold_limit_(hold_limit),
          answers_(std::move(answers)),
          peer_([this](scripted_peer_t::conn_t& c) { serve(c); }, concurrent()) {
        for (const auto& file : zone.files)
            files_[stock_path(file.content)] = file.content;
    }

    // A file's content address on the server.
    static std::string stock_path(const std::string& bytes) {
        const std::string hex = hex_sha256(bytes);
        return "/stock/" + hex.substr(0, 2) + "/" + hex;
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(peer_.port()) + "/bases/"; }
    std::size_t most_at_once() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return most_;
    }
    // True when the held requests went on because `hold` of them had come,
    // not because the bounded wait ran out.
    bool released_by_count() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return released_by_count_;
    }
    // Waits (bounded) until `n` file requests are under way at once.
    bool wait_under_way(std::size_t n) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return under_way_ >= n; });
    }
    // Marks a request that a custom answer holds as under way, and back.
    void enter() { change(+1); }
    void leave() { change(-1); }

private:
    static scripted_peer_t::options_t concurrent() {
        scripted_peer_t::options_t options;
        options.concurrent = true;
        return options;
    }

    void change(int by) {
        std::lock_guard<std::mutex> lock(mutex_);
        under_way_ = static_cast<std::size_t>(static_cast<int>(under_way_) + by);
        most_ = std::max(most_, under_way_);
        changed_.notify_all();
    }

    void serve(scripted_peer_t::conn_t& c) {
        for (;;) {
            const std::string header = c.read_request();
            if (header.empty())
                return;
            const std::string path = scripted_peer_t::request_path(header);
            const auto custom = answers_.find(path);
            const auto file = files_.find(path);
            if (path == "/bases/version2.lst") {
                c.send(scripted_peer_t::kept_response(lst_));
            } else if (custom != answers_.end()) {
                custom->second(c);
                return;
            } else if (file != files_.end()) {
                {
                    std::unique_lock<std::mutex> lock(mutex_);
                    ++under_way_;
                    most_ = std::max(most_, under_way_);
                    changed_.notify_all();
                    if (!released_) {
                        released_by_count_ =
                            changed_.wait_for(lock, hold_limit_, [&] { return released_ || under_way_ >= hold_; });
                        released_ = true;
                        changed_.notify_all();
                    }
                    // Before the answer: the client's next request follows it.
                    --under_way_;
                }
                c.send(scripted_peer_t::kept_response(file->second));
            } else {
                c.send(scripted_peer_t::response(404, "Not Found", "missing"));
                return;
            }
            if (boost::iequals(scripted_peer_t::header_value(header, "Connection"), "close"))
                return;
        }
    }

    const std::string lst_;
    const std::size_t hold_;
    const std::chrono::milliseconds hold_limit_;
    const std::map<std::string, answer_t> answers_;
    std::map<std::string, std::string> files_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::size_t under_way_ = 0;
    std::size_t most_ = 0;
    bool released_ = false;
    bool released_by_count_ = false;
    scripted_peer_t peer_;  // last: its scripts use the members above
};

}  // namespace tavik_test
