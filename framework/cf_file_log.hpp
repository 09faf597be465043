// Logger that writes "<local time> [<pid>] <Level>: <text>" lines to a descriptor (a log
// file, or standard error with time stamps). Shared by all threads; each line is written
// under the log mutex. Owns the descriptor when told so.
#pragma once

#include <string>

#include "framework/cf_log.hpp"

class cf_file_log_t : public cf_log_t {
public:
    cf_file_log_t(callback_t own, callback_t relayed, int fd, bool owns_fd);
    ~cf_file_log_t() override;

    void open() override;
    void log(level_t level, const std::string& text) override;
    void relay(const std::string& name, int pid, const std::string& text) override;
    void out_of_memory() override;

    int descriptor() const { return fd_; }
    bool owns_descriptor() const { return owns_fd_; }

    // The local time now, e.g. "2024-Jan-05 13:45:12".
    static std::string time_stamp();

private:
    int fd_;
    bool owns_fd_;
    int pid_;
};
