#include "framework/cf_syslog_log.hpp"

#include <syslog.h>

#include <mutex>

namespace {

// The system log is one per process: the latest openlog() wins, and closelog() resets
// the ident. Counts the opens so that a logger released after its successor has opened
// leaves the successor's settings alone.
std::mutex open_mutex;
unsigned long last_open = 0;

}  // namespace

cf_syslog_log_t::api_t cf_syslog_log_t::system_api() {
    return api_t{::openlog, ::syslog, ::closelog};
}

cf_syslog_log_t::cf_syslog_log_t(callback_t own, callback_t relayed, int facility, const std::string& ident,
                                 api_t api)
    : cf_log_t(std::move(own), std::move(relayed)), facility_(facility), ident_(ident), api_(api) {}

cf_syslog_log_t::~cf_syslog_log_t() {
    std::lock_guard<std::mutex> lock(open_mutex);
    if (opened_ != 0 && opened_ == last_open)
        api_.close();
}

int cf_syslog_log_t::priority(int level) {
    switch (level) {
    case debug:
        return LOG_DEBUG;
    case info:
        return LOG_INFO;
    case notice:
        return LOG_NOTICE;
    case warning:
        return LOG_WARNING;
    default:
        return LOG_ERR;
    }
}

void cf_syslog_log_t::open() {
    std::lock_guard<std::mutex> lock(open_mutex);
    api_.open(ident_.empty() ? nullptr : ident_.c_str(), LOG_PID, facility_);
    opened_ = ++last_open;
}

// Texts always go through "%s": a record may hold '%' from outside input.
void cf_syslog_log_t::log(level_t level, const std::string& text) {
    api_.write(priority(level), "%s", text.c_str());
}

void cf_syslog_log_t::relay(const std::string& name, int pid, const std::string& text) {
    std::string line = name + "-" + std::to_string(pid) + ": " + text;
    api_.write(LOG_ERR, "%s", line.c_str());
}

void cf_syslog_log_t::out_of_memory() {
    api_.write(LOG_ERR, "%s", "Error: Not enough memory");
}
