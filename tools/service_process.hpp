// One tavik-update process started the way the suite starts it: on one end of
// a socket pair handed over in COM_TAVIK_MONITOR or COM_TAVIK_CLIENT_FD. Owns the
// child, our end of the socket and the capture of its standard error; used from
// one thread (the test's or the runner's), every wait bounded by a deadline.
//
//   tavik_tools::service_options_t options;
//   options.program = built_program("service/tavik-update");
//   options.env["SSL_CERT_FILE"] = pki.ca_file();
//   tavik_tools::service_process_t service(options);      // monitor role
//   auto message = service.receive_message<kx::Update2ConfigdMessage>(5s);
//   service.send_bytes(std::string("\0\0\0\0", 4));         // a broken frame
//   auto status = service.wait_exit(10s);                    // {status, signal}
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavik_tools {

// A wait ran out of time. The bytes of a frame read so far are kept, so a
// later receive continues where this one stopped.
class peer_timeout_t : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Which variable carries our descriptor: ConfigD's, the control client's, or
// none (the command line).
enum class start_role_t { monitor, client, none };

struct service_options_t {
    std::string program;             // path of tavik-update
    std::vector<std::string> args;
    start_role_t role = start_role_t::monitor;
    // Text of the role's variable instead of the descriptor number, for the
    // descriptor rules ("abc", "+5", ...). The socket is still inherited.
    std::optional<std::string> fd_text;
    // Set in (or, with an empty optional, removed from) our environment.
    std::map<std::string, std::optional<std::string>> env;
    // Captured into stderr_text(); when false the child writes to our stderr.
    bool capture_stderr = true;
    // With capture on, also copy every captured byte to our stderr.
    bool echo_stderr = false;
};

struct exit_status_t {
    int status = -1;   // the exit status, -1 when a signal ended the child
    int signal = 0;    // the signal that ended it, or 0
};

// Largest body either side accepts.
constexpr std::uint32_t max_frame_body = 64u * 1024u * 1024u;

// The 4-byte host-order length and the body.
std::string frame(const std::string& body);

class service_process_t {
public:
    explicit service_process_t(const service_options_t& options);
    // A child still running is killed (SIGKILL) and reaped.
    ~service_process_t();
    service_process_t(const service_process_t&) = delete;
    service_process_t& operator=(const service_process_t&) = delete;

    pid_t pid() const;

    // Byte level. send_bytes throws when the bytes cannot all be written in time
    // (peer_timeout_t) or the socket fails (std::system_error).
    void send_bytes(const std::string& bytes,
                    std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Exactly n bytes; an empty optional when the service closed its end first.
    std::optional<std::string> receive_bytes(std::size_t n, std::chrono::milliseconds timeout);
    // True when the service has closed its end (end of file) within the time;
    // bytes still arriving meanwhile are discarded.
    bool wait_closed(std::chrono::milliseconds timeout);

    // Frames: one length-prefixed body. receive_frame returns an empty optional
    // at end of file, throws peer_timeout_t when no whole frame came in time and
    // std::runtime_error for a length of 0 or above max_frame_body.
    void send_frame(const std::string& body,
                    std::chrono::milliseconds timeout = std::chrono::seconds(5));
    std::optional<std::string> receive_frame(std::chrono::milliseconds timeout);

    // Messages: serialised (required fields may be missing on purpose: partial
    // serialisation) and parsed (a body that does not parse throws).
    template <class Message>
    void send_message(const Message& message,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        send_frame(message.SerializePartialAsString(), timeout);
    }
    template <class Message>
    std::optional<Message> receive_message(std::chrono::milliseconds timeout) {
        auto body = receive_frame(timeout);
        if (!body)
            return std::nullopt;
        Message message;
        if (!message.ParseFromString(*body))
            throw std::runtime_error("the service sent a message that does not parse as " +
                                     message.GetTypeName());
        return message;
    }

    // No more bytes from us (the service reads end of file), or the whole socket.
    void shutdown_write();
    void close_socket();
    bool socket_open() const;

    void send_signal(int signal);
    // The child's ending, or an empty optional when it is still running.
    std::optional<exit_status_t> wait_exit(std::chrono::milliseconds timeout);
    bool running();

    // Standard error captured so far; wait_stderr polls it until the text
    // appears (true) or the time is up or the child has gone quiet (false).
    std::string stderr_text() const;
    // Only what came after the first `from` bytes: a reader that follows a
    // long log copies each byte once.
    std::string stderr_text(std::size_t from) const;
    bool wait_stderr(const std::string& text, std::chrono::milliseconds timeout) const;
    // True once standard error has reached its end (the child and everything
    // it started have closed it); always true when it is not captured.
    bool wait_stderr_end(std::chrono::milliseconds timeout) const;

private:
    struct impl_t;
    std::unique_ptr<impl_t> impl_;
};

}  // namespace tavik_tools
