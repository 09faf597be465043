// Routes the protobuf library's own messages into the process log. Called by the
// library on whichever thread it logs from.
#pragma once

#include <string>

#include <google/protobuf/stubs/logging.h>

void protobuf_log_handler(google::protobuf::LogLevel level, const char* filename, int line,
                          const std::string& message);
