// Logger that hands every record to syslog(3). Installed process-wide and shared by all
// threads; syslog(3) serialises the output itself. A replaced logger closes the system
// log only when no newer one has opened it since (closelog() also drops the ident).
#pragma once

#include <string>

#include "framework/cf_log.hpp"

class cf_syslog_log_t : public cf_log_t {
public:
    // The calls into the system log; replaceable so that tests can watch them.
    struct api_t {
        void (*open)(const char* ident, int option, int facility);
        void (*write)(int priority, const char* format, ...);
        void (*close)();
    };
    static api_t system_api();

    // An empty ident opens the log without one.
    cf_syslog_log_t(callback_t own, callback_t relayed, int facility, const std::string& ident,
                    api_t api = system_api());
    ~cf_syslog_log_t() override;

    void open() override;
    void log(level_t level, const std::string& text) override;
    void relay(const std::string& name, int pid, const std::string& text) override;
    void out_of_memory() override;

    int facility() const { return facility_; }
    const std::string& ident() const { return ident_; }

    // LOG_DEBUG for Debug up to LOG_ERR for Error; LOG_ERR for any other value.
    static int priority(int level);

private:
    int facility_;
    std::string ident_;  // openlog() keeps the pointer: must live as long as the logger
    api_t api_;
    unsigned long opened_ = 0;  // which openlog() of the process was ours, 0 for none
};
