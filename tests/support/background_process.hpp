// A long-running peer program (nginx, squid) started for a test and stopped
// when the holder goes away; plus helpers for free loopback ports. Test-only;
// owned by the peer starter that launched it, used from the test thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

namespace tavik_test {

class background_process_t {
public:
    // Starts `program` with `args`; its standard output and error go to `log`.
    background_process_t(const std::string& program, const std::vector<std::string>& args,
                         const boost::filesystem::path& log);
    ~background_process_t();
    background_process_t(const background_process_t&) = delete;
    background_process_t& operator=(const background_process_t&) = delete;

    // SIGTERM, then SIGKILL after `grace`; waits for the process to end, then kills
    // what is left of its process group and only then reaps it.
    void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));
    // False once the process has ended; it is reaped only by stop().
    bool running();
    pid_t pid() const { return pid_; }

private:
    bool ended(bool block);

    pid_t pid_ = -1;
};

// A TCP port on `address` that nothing listens on right now.
std::uint16_t free_port(const std::string& address = "127.0.0.1");

// True when `pid` holds a listening TCP socket on `port` (read from /proc):
// a port picked by free_port can be taken by a peer of a parallel test before
// ours binds it, and then connecting to it proves nothing.
bool listens_on(pid_t pid, std::uint16_t port);

// Waits until a TCP connection to address:port succeeds; false when `limit`
// passes first or `process` ends. With a process, the listener must be that
// process's own: a port another program holds gives false at once.
bool wait_for_port(const std::string& address, std::uint16_t port, std::chrono::milliseconds limit,
                   background_process_t* process = nullptr);

}  // namespace tavik_test
