/*
 * Installs a console logger at Notice if none is present, so the exit line has somewhere to go
 * before exit() runs.
 */
#include "framework/exit.hpp"

#include <cstdlib>
#include <string>

#include "framework/errors.hpp"
#include "framework/log.hpp"

void exit_with_status(int status) {
    if (!log_installed()) {
        log_threshold = cf_log_t::notice;
        install_log(make_console_log());
    }
    if (log_threshold <= cf_log_t::notice)
        log_write(cf_log_t::notice,
                  "Exit with status " + std::to_string(status) + " (" + error_code_text(status) + ")");
    std::exit(status);
}
