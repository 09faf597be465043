// Logger that writes "<Level>: <text>" lines to standard error. Shared by all threads;
// each line is written under the log mutex.
#pragma once

#include "framework/cf_log.hpp"

class cf_console_log_t : public cf_log_t {
public:
    cf_console_log_t(callback_t own, callback_t relayed);
    ~cf_console_log_t() override;

    void open() override;
    void log(level_t level, const std::string& text) override;
    void relay(const std::string& name, int pid, const std::string& text) override;
    void out_of_memory() override;
};
