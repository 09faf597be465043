/*
 * Runs a program to its end with its own input, environment and time limit, and collects both
 * outputs and the way it ended. run_child() prepares arguments and environment, forks, and then
 * serves all three pipes from one poll loop, so that a child filling one output while the other is
 * quiet does not stall. The loop ends when both outputs are closed and the input is delivered, or
 * at the deadline; only then is the child reaped. built_program() supplies the path of a program
 * from the build tree.
 */
#include "tests/support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace tavik_test {

namespace {

void set_cloexec(int fd, bool on) {
    // Reads the flags first so that only the close-on-exec bit changes.
    int flags = ::fcntl(fd, F_GETFD);
    ::fcntl(fd, F_SETFD, on ? (flags | FD_CLOEXEC) : (flags & ~FD_CLOEXEC));
}

}  // namespace

child_result_t run_child(const std::string& program, const std::vector<std::string>& args,
                         const child_options_t& options) {
    int out_pipe[2], err_pipe[2], in_pipe[2];
    // Close-on-exec keeps the original pipe ends out of the new program. If it inherited the write
    // end of its own input, it would never see end of file.
    if (::pipe2(out_pipe, O_CLOEXEC) || ::pipe2(err_pipe, O_CLOEXEC) || ::pipe2(in_pipe, O_CLOEXEC))
        throw std::runtime_error("pipe failed");

    std::vector<std::string> env_text;
    // Inherited variables that options.env names are left out here, so that an entry with a value
    // replaces the old one and an entry with nullopt removes it.
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        auto name = entry.substr(0, entry.find('='));
        if (!options.env.count(name))
            env_text.push_back(entry);
    }
    for (const auto& [name, value] : options.env)
        if (value)
            env_text.push_back(name + "=" + *value);

    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    // Pointers are taken only once env_text is complete, since a growing vector would move its
    // strings.
    for (auto& e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::dup2(in_pipe[0], 0);
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        // This runs in the child, so the parent's descriptors keep their close-on-exec flag.
        for (int fd : options.inherit_fds)
            set_cloexec(fd, false);
        ::signal(SIGPIPE, SIG_DFL);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);

    child_result_t result;
    size_t input_done = 0;
    int in_fd = in_pipe[1];
    // Without input the pipe is closed at once, and the child reads end of file immediately.
    if (options.input.empty()) {
        ::close(in_fd);
        in_fd = -1;
    }
    auto deadline = std::chrono::steady_clock::now() + options.timeout;
    int open_outputs = 2;
    int fds[2] = {out_pipe[0], err_pipe[0]};
    while (open_outputs > 0 || in_fd >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            ::kill(pid, SIGKILL);
            // The waitpid below still collects the killed child, so a timeout normally reports
            // term_signal 9 as well.
            break;
        }
        pollfd pfd[3];
        int n = 0;
        for (int fd : fds)
            if (fd >= 0)
                pfd[n++] = {fd, POLLIN, 0};
        if (in_fd >= 0)
            pfd[n++] = {in_fd, POLLOUT, 0};
        // Waits one second at most, which keeps the value within int; with 5000 ms left it polls
        // for 1000 and computes the rest again. After an interrupted call the revents set to 0
        // above make the loop below skip each entry.
        int r = ::poll(pfd, n, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (r < 0 && errno != EINTR)
            break;
        for (int i = 0; i < n; ++i) {
            if (!pfd[i].revents)
                continue;
            if (pfd[i].fd == in_fd) {
                ssize_t w = ::write(in_fd, options.input.data() + input_done, options.input.size() - input_done);
                if (w > 0)
                    input_done += static_cast<size_t>(w);
                // Closing the pipe is what tells the child that its input is complete.
                if (w < 0 || input_done == options.input.size()) {
                    ::close(in_fd);
                    in_fd = -1;
                }
                continue;
            }
            char buf[65536];
            ssize_t got = ::read(pfd[i].fd, buf, sizeof buf);
            if (got > 0) {
                (pfd[i].fd == fds[0] ? result.out : result.err).append(buf, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                // The reference lets -1 mark this output as closed in fds, which keeps it out of
                // the next poll and of the cleanup below.
                int& slot = pfd[i].fd == fds[0] ? fds[0] : fds[1];
                ::close(slot);
                slot = -1;
                --open_outputs;
            }
        }
    }
    for (int fd : fds)
        if (fd >= 0)
            ::close(fd);
    if (in_fd >= 0)
        ::close(in_fd);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Just one of the two fields is set. An exit status of 127 can mean that execve failed in the
    // child.
    if (WIFEXITED(status))
        result.exit_status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.term_signal = WTERMSIG(status);
    return result;
}

std::string built_program(const std::string& relative_path) {
    const char* dir = std::getenv("TAVIK_BINARY_DIR");
    if (!dir)
        throw std::runtime_error("TAVIK_BINARY_DIR is not set (run the test through ctest)");
    return std::string(dir) + "/" + relative_path;
}

}  // namespace tavik_test
