/*
 * Keeps a map from server key to the end of that server's pause and mirrors it in a small text
 * file, so that pauses survive a restart. Construction reads the file, drops or cuts the entries
 * that no longer fit the clock and writes the result back if anything changed. An accepted pause
 * updates the map and rewrites the whole file under the lock, while lookups compare the stored end
 * with the injected clock, so an ended entry can stay in the map without effect. File trouble is
 * logged as a warning and the pauses in memory go on working.
 */
#include "update/cooldown_store.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <boost/system/system_error.hpp>

#include "framework/errors.hpp"
#include "framework/file_utils.hpp"
#include "framework/log.hpp"
#include "framework/quoted.hpp"
#include "net/retry_after.hpp"

namespace upd {

namespace {

// The first line; a later format gets a new number and reads as damaged here.
const char header[] = "tavik-update cool-down 1";
// Far more than any zone list holds; a longer file is not ours.
constexpr std::size_t max_file_size = 64 * 1024;

std::string utc_text(std::time_t at) {
    struct tm tm {};
    char text[32];
    // A time that gmtime_r cannot express, or text that does not fit, is shown as the bare number
    // of seconds.
    if (::gmtime_r(&at, &tm) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm) == 0)
        return std::to_string(at);
    return text;
}

std::string lower(std::string text) {
    // std::tolower is undefined for negative values other than EOF, so each char goes in as
    // unsigned char.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

[[noreturn]] void damaged() {
    throw std::runtime_error("invalid format");
}

// "<key> <seconds since 1970>" per line after the header, every line ended.
std::map<std::string, std::time_t> parse(const std::string& text) {
    std::map<std::string, std::time_t> entries;
    std::istringstream lines(text);
    std::string line;
    if (!std::getline(lines, line) || line != header)
        damaged();
    while (std::getline(lines, line)) {
        const auto space = line.find(' ');
        // eof() after a successful getline means the line had no newline, as in a file cut short.
        // An empty line has no space and fails here too.
        if (lines.eof() || space == 0 || space == std::string::npos)
            damaged();
        const std::string key = line.substr(0, space);
        const std::string until = line.substr(space + 1);
        // A number of at most 18 digits fits a long long, so std::stoll cannot go out of range. A
        // second space ends up in `until` and fails the digit test, and emplace refuses a key
        // already seen.
        if (until.empty() || until.size() > 18 || until.find_first_not_of("0123456789") != std::string::npos ||
            key.find_first_of(" \t\r") != std::string::npos || !entries.emplace(key, std::stoll(until)).second)
            damaged();
    }
    // Catches a header without its newline: no line follows it, so the loop body never runs.
    if (!text.empty() && text.back() != '\n')
        damaged();
    return entries;
}

}  // namespace

const char cooldown_store_t::file_name[] = "tavik-update.cooldown";

cooldown_store_t::cooldown_store_t(const std::string& update_dir, clock_fn_t now)
    : now_(now ? std::move(now) : clock_fn_t([] { return std::time(nullptr); })) {
    // path_ stays empty, which save() takes as the sign to write nothing.
    if (update_dir.empty())
        return;
    path_ = boost::filesystem::path(update_dir) / file_name;
    load();
}

std::string cooldown_store_t::server_key(const url_t& server) {
    const std::string scheme = lower(server.scheme());
    std::uint16_t port = server.port();
    if (port == 0)
        port = scheme == url_t::https ? 443 : 80;
    return scheme + "://" + lower(server.host()) + ":" + std::to_string(port);
}

boost::optional<std::time_t> cooldown_store_t::paused_until(const url_t& server) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return paused_until_locked(server);
}

std::time_t cooldown_store_t::hold_until() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return hold_until_;
}

// Takes no lock itself because all_paused() calls it with mutex_ held and std::mutex is not
// recursive. A pause that ends in the current second is over, the same boundary as in load().
boost::optional<std::time_t> cooldown_store_t::paused_until_locked(const url_t& server) const {
    const auto it = until_.find(server_key(server));
    if (it == until_.end() || it->second <= now_())
        return boost::none;
    return it->second;
}

bool cooldown_store_t::pause(const url_t& server, const std::string& retry_after) {
    const std::time_t now = now_();
    const auto end = retry_after_end(retry_after, now);
    if (!end || *end <= now) {
        log_at(cf_log_t::debug, "Ignoring Retry-After " + quoted(retry_after) + " of " + server_key(server));
        return false;
    }
    const std::time_t until = std::min(*end, now + longest_pause);
    const std::string key = server_key(server);
    std::lock_guard<std::mutex> lock(mutex_);
    // A new key starts at 0, so the maximum is the new end. With 600 seconds stored, a request for
    // 60 leaves the 600 in place.
    until_[key] = std::max(until_[key], until);
    log_at(cf_log_t::notice, "Server " + key + " asked for a pause until " + utc_text(until_[key]));
    // Saved before the lock is released, so lanes cannot overwrite a newer state with an older
    // one.
    save();
    return true;
}

bool cooldown_store_t::all_paused(const std::vector<url_t>& servers) {
    if (servers.empty())
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    std::time_t earliest = 0;
    for (const auto& server : servers) {
        const auto until = paused_until_locked(server);
        if (!until)
            return false;
        earliest = earliest == 0 ? *until : std::min(earliest, *until);
    }
    // 0 stands for no hold yet and must stay out of the minimum, which it would otherwise win.
    hold_until_ = hold_until_ == 0 ? earliest : std::min(hold_until_, earliest);
    return true;
}

void cooldown_store_t::load() {
    bool rewrite = false;
    try {
        // A link planted at the name is not followed: it reads as damaged and
        // the save replaces the link itself.
        std::string text;
        if (!read_regular_file(path_.string(), max_file_size, text))
            damaged();
        // parse() hands over a map only when the whole text is good, so a failure leaves until_
        // empty, not half filled.
        until_ = parse(text);
    } catch (const boost::system::system_error& e) {
        // A missing file is the ordinary first run: no warning, and no file until a pause is
        // accepted.
        if (e.code() == boost::system::errc::no_such_file_or_directory)
            return;
        log_at(cf_log_t::warning, "Cool-down store: " + quoted(path_) + ": " + e.what());
        rewrite = true;
    } catch (const std::exception& e) {
        log_at(cf_log_t::warning, "Cool-down store: " + quoted(path_) + ": " + e.what());
        rewrite = true;
    }
    // Pauses that ended are dropped; one that reaches beyond the longest
    // pause from now (a clock set back, an edited file) is cut to it.
    const std::time_t now = now_();
    for (auto it = until_.begin(); it != until_.end();) {
        if (it->second <= now) {
            it = until_.erase(it);
            rewrite = true;
            continue;
        }
        if (it->second > now + longest_pause) {
            it->second = now + longest_pause;
            rewrite = true;
        }
        ++it;
    }
    if (rewrite)
        save();
}

void cooldown_store_t::save() {
    if (path_.empty())
        return;
    std::string text = std::string(header) + "\n";
    for (const auto& entry : until_)
        text += entry.first + " " + std::to_string(static_cast<long long>(entry.second)) + "\n";
    try {
        replace_file_atomically(path_.string(), [&text](int fd) { write_all(fd, text.data(), text.size()); });
    } catch (const std::exception& e) {
        log_at(cf_log_t::warning, "Cool-down store: " + quoted(path_) + ": " + exception_message(e));
    }
}

}  // namespace upd
