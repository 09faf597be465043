/*
 * Runs the service as a child process that holds one end of a socket pair, and lets the caller
 * exchange frames with it, follow its standard error and collect its exit. The constructor forks
 * and executes, passing the descriptor's number in the environment. fill is the one place that
 * reads the socket; it appends to a buffer from which receive_bytes and receive_frame take their
 * share. A separate thread drains standard error under a mutex. The socket, the buffer and the
 * exit status have no lock, so calls that touch them must not overlap.
 */
#include "tools/service_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "framework/file_utils.hpp"

extern char** environ;

namespace tavik_tools {

namespace {

using clock_type = std::chrono::steady_clock;

// Reads errno on entry, so callers that clean up first save it and restore it before the call.
[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Milliseconds left until `deadline`, for poll(); 0 once it has passed.
int poll_wait(clock_type::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
    if (left.count() <= 0)
        return 0;
    // Rounded up so that a short remainder still waits.
    return static_cast<int>(std::min<long long>(left.count() + 1, 1000 * 60 * 60));
}

std::vector<std::string> child_environment(const service_options_t& options, int fd) {
    std::map<std::string, std::string> env;
    for (char** entry = environ; *entry; ++entry) {
        std::string text(*entry);
        // The first "=" separates, so a value may contain more of them. Entries without one are
        // dropped.
        auto eq = text.find('=');
        if (eq != std::string::npos)
            env[text.substr(0, eq)] = text.substr(eq + 1);
    }
    // Only the role chosen here decides the mode, not what our caller inherited.
    env.erase("COM_TAVIK_MONITOR");
    env.erase("COM_TAVIK_CLIENT_FD");
    // A given fd_text replaces the real descriptor number in the variable.
    std::string fd_text = options.fd_text.value_or(std::to_string(fd));
    if (options.role == start_role_t::monitor)
        env["COM_TAVIK_MONITOR"] = fd_text;
    else if (options.role == start_role_t::client)
        env["COM_TAVIK_CLIENT_FD"] = fd_text;
    // Applied last, so the caller's entries can override or remove even the role's variable. An
    // entry without a value removes the name.
    for (const auto& [name, value] : options.env) {
        if (value)
            env[name] = *value;
        else
            env.erase(name);
    }
    std::vector<std::string> result;
    for (const auto& [name, value] : env)
        result.push_back(name + "=" + value);
    return result;
}

// The result points into texts, which must outlive it unchanged; execve needs the null pointer at
// the end.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (auto& text : texts)
        result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

}  // namespace

std::string frame(const std::string& body) {
    // The prefix is four bytes in the machine's own byte order and does not count itself: "abc"
    // becomes 7 bytes with the length 3.
    auto length = static_cast<std::uint32_t>(body.size());
    std::string bytes(reinterpret_cast<const char*>(&length), sizeof(length));
    return bytes + body;
}

struct service_process_t::impl_t {
    pid_t pid = -1;
    int socket = -1;
    int err_pipe = -1;
    std::string in;                       // bytes received and not yet taken
    std::optional<exit_status_t> ended;

    // Guards err_text and err_done, which the reader thread writes. echo and err_pipe need no
    // lock, because they are set before that thread starts.
    mutable std::mutex err_mutex;
    mutable std::condition_variable err_changed;
    std::string err_text;
    bool err_done = false;
    bool echo = false;
    std::thread err_reader;

    void read_stderr() {
        char buffer[4096];
        for (;;) {
            const ssize_t n = read_some(err_pipe, buffer, sizeof(buffer));
            if (n <= 0)
                break;
            // Echoed before the lock is taken, so a slow terminal does not hold up callers who
            // want the text. A failed write gives up the echo of this block but not its capture.
            if (echo) {
                ssize_t off = 0;
                while (off < n) {
                    const ssize_t w = write_some(STDERR_FILENO, buffer + off, static_cast<size_t>(n - off));
                    if (w <= 0)
                        break;
                    off += w;
                }
            }
            std::lock_guard<std::mutex> lock(err_mutex);
            err_text.append(buffer, static_cast<size_t>(n));
            err_changed.notify_all();
        }
        // Waiters are woken at the end as well, or one waiting for a text that never came would
        // sit out its whole timeout.
        std::lock_guard<std::mutex> lock(err_mutex);
        err_done = true;
        err_changed.notify_all();
    }

    // Reads what is there into `in`; false at end of file or once the socket
    // is gone. Throws peer_timeout_t when nothing came before the deadline.
    bool fill(clock_type::time_point deadline, const char* waiting_for) {
        if (socket < 0)
            return false;
        for (;;) {
            pollfd p{socket, POLLIN, 0};
            int r = ::poll(&p, 1, poll_wait(deadline));
            if (r < 0) {
                // A signal only restarts the wait; the time left is worked out again from the same
                // deadline.
                if (errno == EINTR)
                    continue;
                throw_errno("poll");
            }
            if (r == 0)
                throw peer_timeout_t(std::string("no ") + waiting_for + " from the service in time");
            char buffer[65536];
            const ssize_t n = read_some(socket, buffer, sizeof(buffer));
            if (n < 0) {
                // The socket is non-blocking, so a read may find nothing even after poll reported
                // it ready.
                if (errno == EAGAIN)
                    continue;
                // A reset is treated as the end of the stream, since the service may have gone
                // with bytes of ours unread.
                if (errno == ECONNRESET)
                    return false;
                throw_errno("recv");
            }
            if (n == 0)
                return false;
            // One read may bring less than a caller needs or several frames at once, which is why
            // callers loop on the buffer's size.
            in.append(buffer, static_cast<size_t>(n));
            return true;
        }
    }

    bool reap(int flags) {
        // A child can be waited for successfully once only, so the result is kept and later calls
        // answer from it.
        if (ended)
            return true;
        int status = 0;
        pid_t r;
        do
            r = ::waitpid(pid, &status, flags);
        while (r < 0 && errno == EINTR);
        // With WNOHANG a result of 0 means that the child is still running.
        if (r != pid)
            return false;
        exit_status_t result;
        if (WIFEXITED(status))
            result.status = WEXITSTATUS(status);
        else if (WIFSIGNALED(status))
            result.signal = WTERMSIG(status);
        ended = result;
        return true;
    }
};

service_process_t::service_process_t(const service_options_t& options) : impl_(new impl_t) {
    int pair[2];
    // Both ends close on exec, so programs started elsewhere in this process do not inherit them
    // and keep the connection open.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        throw_errno("socketpair");
    int err[2] = {-1, -1};
    if (options.capture_stderr && ::pipe2(err, O_CLOEXEC) != 0) {
        int saved = errno;
        ::close(pair[0]);
        ::close(pair[1]);
        errno = saved;
        throw_errno("pipe2");
    }
    // Everything the child needs is built before fork: only exec follows it.
    std::vector<std::string> args{options.program};
    args.insert(args.end(), options.args.begin(), options.args.end());
    // Descriptor numbers survive the fork, so the number of pair[1] here is also the right one in
    // the child.
    std::vector<std::string> env = child_environment(options, pair[1]);
    auto argv = pointers(args);
    auto envp = pointers(env);

    pid_t pid = ::fork();
    if (pid < 0) {
        int saved = errno;
        for (int fd : {pair[0], pair[1], err[0], err[1]})
            if (fd >= 0)
                ::close(fd);
        errno = saved;
        throw_errno("fork");
    }
    if (pid == 0) {
        // The service starts with a clean signal state, as from ConfigD, not
        // with whatever our own caller blocked or ignored.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        // Only the child's own end is kept across exec; the parent's end still closes by itself.
        int flags = ::fcntl(pair[1], F_GETFD);
        ::fcntl(pair[1], F_SETFD, flags & ~FD_CLOEXEC);
        int null_fd = ::open("/dev/null", O_RDONLY);
        if (null_fd >= 0)
            ::dup2(null_fd, STDIN_FILENO);
        // Standard output joins standard error: the caller's own output stays clean.
        if (err[1] >= 0)
            ::dup2(err[1], STDERR_FILENO);
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        ::execve(options.program.c_str(), argv.data(), envp.data());
        // Reached only when execve failed. write and _exit are allowed after a fork in a threaded
        // program, and 127 is the status a shell gives for a command it cannot find.
        static const char failed[] = "cannot execute the service\n";
        (void)!::write(STDERR_FILENO, failed, sizeof(failed) - 1);
        ::_exit(127);
    }
    ::close(pair[1]);
    impl_->pid = pid;
    // Non-blocking, so that the waiting happens in poll, where the deadline applies, and not
    // inside send or read.
    impl_->socket = pair[0];
    ::fcntl(impl_->socket, F_SETFL, ::fcntl(impl_->socket, F_GETFL) | O_NONBLOCK);
    if (options.capture_stderr) {
        ::close(err[1]);
        // The write end was closed just before; a copy left open here would keep the reader from
        // ever seeing the end of file.
        impl_->err_pipe = err[0];
        impl_->echo = options.echo_stderr;
        // Started after err_pipe and echo are set, because the thread reads both without the lock.
        impl_->err_reader = std::thread([this] { impl_->read_stderr(); });
    } else {
        // With no reader to report the end, this lets the wait functions return at once.
        impl_->err_done = true;
    }
}

service_process_t::~service_process_t() {
    // A child still running is killed and then waited for without WNOHANG, so that no zombie stays
    // behind.
    if (!impl_->reap(WNOHANG)) {
        ::kill(impl_->pid, SIGKILL);
        impl_->reap(0);
    }
    close_socket();
    // The join lasts until every holder of the pipe's write end is gone, and the read end must
    // stay open until then.
    if (impl_->err_reader.joinable())
        impl_->err_reader.join();
    if (impl_->err_pipe >= 0)
        ::close(impl_->err_pipe);
}

pid_t service_process_t::pid() const { return impl_->pid; }

void service_process_t::send_bytes(const std::string& bytes, std::chrono::milliseconds timeout) {
    if (impl_->socket < 0)
        throw std::runtime_error("the socket to the service is closed");
    // One deadline covers the whole text, however many pieces it is sent in.
    auto deadline = clock_type::now() + timeout;
    std::size_t off = 0;
    while (off < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a service that has gone into an EPIPE error; otherwise
        // SIGPIPE could end this process.
        ssize_t n = ::send(impl_->socket, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n > 0) {
            off += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN)
            throw_errno("send");
        pollfd p{impl_->socket, POLLOUT, 0};
        int r = ::poll(&p, 1, poll_wait(deadline));
        if (r < 0 && errno != EINTR)
            throw_errno("poll");
        if (r == 0)
            throw peer_timeout_t("the service did not take our bytes in time");
    }
}

std::optional<std::string> service_process_t::receive_bytes(std::size_t n,
                                                            std::chrono::milliseconds timeout) {
    auto deadline = clock_type::now() + timeout;
    // At end of file or on a time-out the bytes that did arrive stay in the buffer, and a later
    // call can still take them.
    while (impl_->in.size() < n)
        if (!impl_->fill(deadline, "bytes"))
            return std::nullopt;
    std::string result = impl_->in.substr(0, n);
    impl_->in.erase(0, n);
    return result;
}

bool service_process_t::wait_closed(std::chrono::milliseconds timeout) {
    auto deadline = clock_type::now() + timeout;
    try {
        // Whatever still arrives is thrown away, so frames that matter have to be received before
        // this call.
        while (impl_->fill(deadline, "end of file"))
            impl_->in.clear();
    } catch (const peer_timeout_t&) {
        return false;
    }
    return true;
}

void service_process_t::send_frame(const std::string& body, std::chrono::milliseconds timeout) {
    send_bytes(frame(body), timeout);
}

std::optional<std::string> service_process_t::receive_frame(std::chrono::milliseconds timeout) {
    auto deadline = clock_type::now() + timeout;
    while (impl_->in.size() < 4)
        if (!impl_->fill(deadline, "message"))
            return std::nullopt;
    std::uint32_t length;
    std::memcpy(&length, impl_->in.data(), sizeof(length));
    // Checked before waiting for the body, so a bad length fails at once. The four bytes stay in
    // the buffer.
    if (length == 0 || length > max_frame_body)
        throw std::runtime_error("the service sent a frame of length " + std::to_string(length));
    // Nothing is removed until the frame is complete, so a call after a time-out starts again at
    // the same header. A body of 5 needs 9 bytes, and more than that belongs to the next frame.
    while (impl_->in.size() < 4 + static_cast<std::size_t>(length))
        if (!impl_->fill(deadline, "whole message"))
            return std::nullopt;
    std::string body = impl_->in.substr(4, length);
    impl_->in.erase(0, 4 + static_cast<std::size_t>(length));
    return body;
}

void service_process_t::shutdown_write() {
    // Ends our direction only: the service sees end of file, while its answers can still be read.
    if (impl_->socket >= 0)
        ::shutdown(impl_->socket, SHUT_WR);
}

void service_process_t::close_socket() {
    if (impl_->socket >= 0) {
        ::close(impl_->socket);
        // The -1 makes a second close do nothing, fill report the end and send_bytes throw.
        impl_->socket = -1;
    }
}

bool service_process_t::socket_open() const { return impl_->socket >= 0; }

void service_process_t::send_signal(int signal) {
    // Once the child is reaped the system may give its pid to another process, which must not get
    // the signal.
    if (!impl_->ended)
        ::kill(impl_->pid, signal);
}

std::optional<exit_status_t> service_process_t::wait_exit(std::chrono::milliseconds timeout) {
    auto deadline = clock_type::now() + timeout;
    // The child is asked before the clock, so a timeout of zero still collects one that has
    // already ended.
    while (!impl_->reap(WNOHANG)) {
        if (clock_type::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return impl_->ended;
}

// Asking also reaps a child that has ended; its status stays available to wait_exit.
bool service_process_t::running() { return !impl_->reap(WNOHANG); }

std::string service_process_t::stderr_text() const {
    std::lock_guard<std::mutex> lock(impl_->err_mutex);
    return impl_->err_text;
}

std::string service_process_t::stderr_text(std::size_t from) const {
    std::lock_guard<std::mutex> lock(impl_->err_mutex);
    // An offset at or past the end gives an empty text. A caller can pass the length it has
    // already seen to get only what is new.
    return from < impl_->err_text.size() ? impl_->err_text.substr(from) : std::string();
}

bool service_process_t::wait_stderr(const std::string& text, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(impl_->err_mutex);
    // The wait also stops when the stream ends, so the text is searched for once more to tell
    // success from an early end.
    return impl_->err_changed.wait_for(lock, timeout, [&] {
        return impl_->err_text.find(text) != std::string::npos || impl_->err_done;
    }) && impl_->err_text.find(text) != std::string::npos;
}

bool service_process_t::wait_stderr_end(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(impl_->err_mutex);
    return impl_->err_changed.wait_for(lock, timeout, [&] { return impl_->err_done; });
}

}  // namespace tavik_tools
