// What the process entry sets up before it knows its mode: the terminate handler, the
// routing of the protobuf library's log, and the command line of a start by hand.
// Main thread, before anything else starts.
#pragma once

#include <string>

// Any exception that escapes a thread is logged and ends the process at once with its
// code (125 without one, 21 when memory runs out while reporting); no clean-up runs.
void install_terminate_handler();
void install_protobuf_log_handler();

// Answers help, version and dump-app-info, else refuses to run standalone; exits the
// process. A command line the parser rejects escapes as the library's exception.
[[noreturn]] void parse_command_line(const std::string& name, const std::string& version, int argc,
                                     const char* const argv[]);
