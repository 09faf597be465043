// The process-wide log: the global threshold, the installed logger, the start-up queue
// and the exit-time fall-back to standard error. Any thread may log; each call site
// tests log_threshold first, e.g.
//     if (log_threshold <= cf_log_t::error) log_write(cf_log_t::error, text);
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "framework/cf_log.hpp"

// A record of level L is produced only when log_threshold <= L. Starts at Debug.
extern std::atomic<int> log_threshold;

// Serialises descriptor output of the loggers and every callback call. Not recursive.
std::mutex& log_mutex();

void log_write(cf_log_t::level_t level, const std::string& text);

// Writes `text` when the threshold lets level through; for texts that are cheap to build.
inline void log_at(cf_log_t::level_t level, const std::string& text) {
    if (log_threshold <= level)
        log_write(level, text);
}
void log_relay(const std::string& name, int pid, const std::string& text);

// Makes `log` (not empty) the installed logger, opens it and replays the queued records
// that pass the threshold, in order.
void install_log(std::shared_ptr<cf_log_t> log);
bool log_installed();

// Allocates nothing.
void notify_out_of_memory() noexcept;

std::shared_ptr<cf_log_t> make_console_log();

// Writes every byte to `fd`, retrying after EINTR; gives up silently on other errors.
void write_fully(int fd, const char* data, size_t size) noexcept;
