/*
 * Holds what the concrete loggers share: the level names and the two callbacks.
 */
#include "framework/cf_log.hpp"

const char* cf_log_t::level_name(int level) {
    switch (level) {
    case debug:
        return "Debug";
    case info:
        return "Info";
    case notice:
        return "Notice";
    case warning:
        return "Warning";
    case error:
        return "Error";
    default:
        return "Unknown";
    }
}

void cf_log_t::empty_callback(const std::string&) {}

cf_log_t::cf_log_t(callback_t own, callback_t relayed)
    : own_(own ? std::move(own) : callback_t(&cf_log_t::empty_callback)),
      relayed_(relayed ? std::move(relayed) : callback_t(&cf_log_t::empty_callback)) {}

cf_log_t::~cf_log_t() = default;
