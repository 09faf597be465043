// Entry of tavik-update: installs the failure and log plumbing, picks the start mode
// from the environment, owns the service object and turns every ending into an exit
// status.
#include <signal.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "framework/descriptor.hpp"
#include "framework/errors.hpp"
#include "framework/exit.hpp"
#include "framework/log.hpp"
#include "service/inventory.hpp"
#include "utils/app_info.hpp"
#include "utils/startup.hpp"

int main(int argc, char* argv[]) {
    // A closed log pipe or peer must end in an error, not kill the process.
    ::signal(SIGPIPE, SIG_IGN);

    install_terminate_handler();
    install_protobuf_log_handler();

    std::unique_ptr<upd::inventory_t> inventory;
    try {
        if (const char* monitor = std::getenv("COM_TAVIK_MONITOR")) {
            const int fd = parse_descriptor(monitor);
            inventory = std::make_unique<upd::inventory_t>();
            inventory->monitor(fd);
        } else if (const char* client = std::getenv("COM_TAVIK_CLIENT_FD")) {
            inventory = std::make_unique<upd::inventory_t>();
            const int fd = parse_descriptor(client);
            inventory->download_mirror(fd);
        } else {
            parse_command_line("tavik-update", upd_version, argc, argv);
        }
        inventory.reset();
        exit_with_status(0);
    } catch (kx::ErrorCode code) {
        // The running update is interrupted and joined and the cache saved before
        // the exit status is logged.
        inventory.reset();
        exit_with_status(code);
    } catch (const std::exception& e) {
        inventory.reset();
        if (log_threshold <= cf_log_t::error)
            log_write(cf_log_t::error, exception_message(e));
        exit_with_status(exception_error_code(e));
    }
}
