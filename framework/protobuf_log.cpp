/*
 * Maps the library's log levels onto the process log's and writes what passes the threshold, after
 * dropping one known warning.
 */
#include "framework/protobuf_log.hpp"

#include "framework/log.hpp"

void protobuf_log_handler(google::protobuf::LogLevel level, const char*, int, const std::string& message) {
    static const std::string large_message = "Reading dangerously large protocol message.";
    cf_log_t::level_t ours;
    switch (level) {
    case google::protobuf::LOGLEVEL_INFO:
        ours = cf_log_t::info;
        break;
    case google::protobuf::LOGLEVEL_WARNING:
        if (message.compare(0, large_message.size(), large_message) == 0)
            return;
        ours = cf_log_t::warning;
        break;
    // ERROR and FATAL both land here, as would a level added later.
    default:
        ours = cf_log_t::error;
        break;
    }
    if (log_threshold <= ours)
        log_write(ours, message);
}
