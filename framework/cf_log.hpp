// The abstract process logger: one record in, one line out. The installed instance is
// shared by every thread (see framework/log.hpp) and owned by the process-wide log state.
#pragma once

#include <functional>
#include <string>

class cf_log_t {
public:
    enum level_t { debug = 0, info = 1, notice = 2, warning = 3, error = 4 };

    // Receives a copy of a record's line; called under the log mutex on the logging thread.
    using callback_t = std::function<void(const std::string&)>;

    // "Debug" to "Error", "Unknown" for any other value.
    static const char* level_name(int level);
    static void empty_callback(const std::string&);

    // An empty callback is replaced by empty_callback.
    cf_log_t(callback_t own, callback_t relayed);
    virtual ~cf_log_t();
    cf_log_t(const cf_log_t&) = delete;
    cf_log_t& operator=(const cf_log_t&) = delete;

    virtual void open() = 0;
    virtual void log(level_t level, const std::string& text) = 0;
    virtual void relay(const std::string& name, int pid, const std::string& text) = 0;
    // Must not allocate: it runs when memory is exhausted.
    virtual void out_of_memory() = 0;

    // Callback 1 gets "<Level>: <text>" of every own record, callback 2
    // "[<name>-<pid>] <text>" of every relayed one.
    const callback_t& own_callback() const { return own_; }
    const callback_t& relay_callback() const { return relayed_; }

private:
    callback_t own_;
    callback_t relayed_;
};
