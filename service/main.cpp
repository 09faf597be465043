// Entry of tavik-update: installs the failure and log plumbing, picks the start mode
// from the environment and turns every ending into an exit status.
#include <signal.h>

#include <cstdlib>
#include <exception>
#include <string>

#include "framework/app_info.hpp"
#include "framework/descriptor.hpp"
#include "framework/errors.hpp"
#include "framework/exit.hpp"
#include "framework/log.hpp"
#include "framework/startup.hpp"

int main(int argc, char* argv[]) {
    // A closed log pipe or peer must end in an error, not kill the process.
    ::signal(SIGPIPE, SIG_IGN);

    install_terminate_handler();
    install_protobuf_log_handler();

    try {
        if (const char* monitor = std::getenv("COM_TAVIK_MONITOR")) {
            int fd = parse_descriptor(monitor);
            throw cf_proto_exception_t(kx::EC_NOT_IMPLEMENTED,
                                       "Monitor mode on descriptor " + std::to_string(fd) + " is not available yet");
        }
        if (const char* client = std::getenv("COM_TAVIK_CLIENT_FD")) {
            int fd = parse_descriptor(client);
            throw cf_proto_exception_t(kx::EC_NOT_IMPLEMENTED,
                                       "Client mode on descriptor " + std::to_string(fd) + " is not available yet");
        }
        parse_command_line("tavik-update", upd_version, argc, argv);
    } catch (kx::ErrorCode code) {
        exit_with_status(code);
    } catch (const std::exception& e) {
        if (log_threshold <= cf_log_t::error)
            log_write(cf_log_t::error, exception_message(e));
        exit_with_status(exception_error_code(e));
    }
}
