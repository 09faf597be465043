/*
 * Starts a peer program in a process group of its own, watches it without reaping it, and ends it
 * together with its helpers. The pid stays reserved from the fork until stop() reaps the process,
 * and the checks and signals in between rely on that. For network peers, a test picks a port with
 * free_port(), starts the program on it and calls wait_for_port(), which connects until something
 * answers and then asks listens_on() whether the listener is the peer's own.
 */
#include "tests/support/background_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/filesystem/operations.hpp>

namespace tavik_test {

background_process_t::background_process_t(const std::string& program, const std::vector<std::string>& args,
                                           const boost::filesystem::path& log) {
    // The argument array is complete before the fork, so the child only makes plain system calls
    // before execv. The pointers refer to the caller's strings, which outlive the call.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0)
        throw std::runtime_error("cannot open " + log.string());
    pid_ = ::fork();
    if (pid_ < 0) {
        ::close(out);
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        // The peer reads end of file instead of sharing the test's input. The copies made by dup2
        // lose close-on-exec, so they survive execv while `out` itself does not.
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::setpgid(0, 0);
        ::signal(SIGPIPE, SIG_DFL);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    // Both sides set the group, so that a stop right after the fork finds it.
    ::setpgid(pid_, pid_);
    ::close(out);
}

background_process_t::~background_process_t() {
    stop();
}

// Looks without reaping: an ended peer stays a zombie until stop(), so its pid and group
// id cannot be handed to another process while we may still signal them.
bool background_process_t::ended(bool block) {
    siginfo_t info{};
    for (;;) {
        const int options = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
        // With WNOHANG and a child that still runs, waitid succeeds and leaves si_pid at 0, which
        // differs from pid_ and so means not ended.
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, options) == 0)
            return info.si_pid == pid_;
        if (errno != EINTR)
            return true;  // not our child (any more): nothing to wait for
    }
}

bool background_process_t::running() {
    return pid_ > 0 && !ended(false);
}

void background_process_t::stop(std::chrono::milliseconds grace) {
    // Makes a second call harmless, such as the destructor's after an explicit stop(): pid_ is -1
    // by then.
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (!ended(false)) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            // SIGKILL cannot be caught, so this blocking wait needs no deadline.
            ended(true);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Helpers the peer started in its own process group go with it; the unreaped
    // leader still holds the group's id.
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // The pid is free for reuse once reaped, so it must not be signalled again.
    pid_ = -1;
}

namespace {

sockaddr_in make_address(const std::string& address, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1)
        throw std::runtime_error("bad address " + address);
    return sa;
}

}  // namespace

std::uint16_t free_port(const std::string& address) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel choose a free port, and getsockname reads back which one. Closing the
    // socket releases it, so another program may take it before the caller does.
    sockaddr_in sa = make_address(address, 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        throw std::runtime_error("bind failed on " + address);
    }
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    return ntohs(sa.sin_port);
}

bool listens_on(pid_t pid, std::uint16_t port) {
    // /proc/net/tcp: "sl local_address rem_address st ... inode", addresses as
    // HEXIP:HEXPORT, state 0A for LISTEN.
    std::set<std::string> inodes;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    // Skips the heading line of the table.
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        const auto colon = local.find(':');
        if (state != "0A" || colon == std::string::npos)
            continue;
        // The port is the hexadecimal part after the colon: "0100007F:1F90" gives 0x1F90, which is
        // 8080. The address is not compared.
        if (std::stoul(local.substr(colon + 1), nullptr, 16) == port)
            inodes.insert("socket:[" + inode + "]");
    }
    if (inodes.empty())
        return false;
    boost::system::error_code ec;
    for (boost::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        // A descriptor that vanished since the listing sets ec and is skipped; increment() then
        // sets ec anew, so the scan goes on.
        const auto target = boost::filesystem::read_symlink(it->path(), ec);
        if (!ec && inodes.count(target.string()))
            return true;
    }
    return false;
}

bool wait_for_port(const std::string& address, std::uint16_t port, std::chrono::milliseconds limit,
                   background_process_t* process) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // Checked on every round, so a peer that fails at startup ends the wait at once instead of
        // using up the limit.
        if (process && !process->running())
            return false;
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa = make_address(address, port);
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        ::close(fd);
        if (ok)
            return !process || listens_on(process->pid(), port);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace tavik_test
