/*
 * Each record is first built as one complete string and then written to descriptor 2 under the
 * shared log mutex, so two records cannot mix.
 */
#include "framework/cf_console_log.hpp"

#include <mutex>

#include "framework/log.hpp"

cf_console_log_t::cf_console_log_t(callback_t own, callback_t relayed)
    : cf_log_t(std::move(own), std::move(relayed)) {}

cf_console_log_t::~cf_console_log_t() = default;

void cf_console_log_t::open() {}

void cf_console_log_t::log(level_t level, const std::string& text) {
    std::string line = std::string(level_name(level)) + ": " + text + "\n";
    std::lock_guard<std::mutex> lock(log_mutex());
    write_fully(2, line.data(), line.size());
}

void cf_console_log_t::relay(const std::string& name, int pid, const std::string& text) {
    std::string line = name + "-" + std::to_string(pid) + ": " + text + "\n";
    std::lock_guard<std::mutex> lock(log_mutex());
    write_fully(2, line.data(), line.size());
}

void cf_console_log_t::out_of_memory() {
    // A static array needs no allocation, and the mutex is not taken here. The minus one drops the
    // terminating null.
    static const char line[] = "Error: Not enough memory\n";
    write_fully(2, line, sizeof line - 1);
}
