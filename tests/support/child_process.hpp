// Runs a program as a child process for a test and collects what it wrote and
// how it ended. Test-only; the call blocks the calling thread until the child
// has exited or its time is up (then it is killed).
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavik_test {

struct child_result_t {
    std::string out;          // everything written to standard output
    std::string err;          // everything written to standard error
    int exit_status = -1;     // the exit status, or -1 when killed by a signal
    int term_signal = 0;      // the signal that ended the child, or 0
    bool timed_out = false;
};

struct child_options_t {
    // Added to (or, with an empty optional, removed from) the parent's environment.
    std::map<std::string, std::optional<std::string>> env;
    std::string input;                                   // fed to standard input, then closed
    std::vector<int> inherit_fds;                        // descriptors kept open in the child
    std::chrono::milliseconds timeout{std::chrono::seconds(60)};
};

child_result_t run_child(const std::string& program, const std::vector<std::string>& args,
                         const child_options_t& options = {});

// Path of a program built by this tree, from the build directory CTest passes in.
std::string built_program(const std::string& relative_path);

}  // namespace tavik_test
