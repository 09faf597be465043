// The pauses that update servers asked for with a 429 or 503 and
// "Retry-After": a server (scheme, host and port) is skipped until its pause
// ends, across runs and restarts through "tavik-update.cooldown" in the
// update directory. One per online or mirror run, made by the worker and
// used on its thread and by its download lanes at once (one lock).
#pragma once

#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>

#include "net/url.hpp"

namespace upd {

class cooldown_store_t {
public:
    // No server is silenced for longer, whatever it asks or the file says.
    static constexpr std::time_t longest_pause = 24 * 60 * 60;
    static const char file_name[];  // "tavik-update.cooldown"

    // Seconds since 1970 (UTC); the service reads time(), tests a clock of their own.
    using clock_fn_t = std::function<std::time_t()>;

    // Reads the file of `update_dir`; with none given the pauses last the run.
    explicit cooldown_store_t(const std::string& update_dir, clock_fn_t now = nullptr);

    // "<scheme>://<host>:<port>" in lower case, the scheme's port when the
    // URL names none: what a pause is kept under.
    static std::string server_key(const url_t& server);

    // When the server's pause ends; none while it may be asked.
    boost::optional<std::time_t> paused_until(const url_t& server) const;

    // The server answered with "Retry-After: `retry_after`": it pauses until
    // then (at most longest_pause from now), with a Notice, and the file is
    // saved. False, and nothing changes, for a value that is not well formed
    // or names no time ahead.
    bool pause(const url_t& server, const std::string& retry_after);

    // True when every one of `servers` is cooling down; the run's hold then
    // ends no later than the earliest of their pauses.
    bool all_paused(const std::vector<url_t>& servers);

    // The earliest end of a pause that failed a zone of this run, 0 for none:
    // no run before then could reach that zone.
    std::time_t hold_until() const;

private:
    void load();
    // With mutex_ held (or in the constructor).
    void save();
    boost::optional<std::time_t> paused_until_locked(const url_t& server) const;

    clock_fn_t now_;
    boost::filesystem::path path_;
    mutable std::mutex mutex_;
    std::map<std::string, std::time_t> until_;
    std::time_t hold_until_ = 0;
};

}  // namespace upd
