/*
 * Turns log settings into a logger object, opening the log file if the settings ask for one, and
 * leaves installing it to the caller. The callbacks are settled first: a missing own callback may
 * become a copy to the descriptor named in the environment, and a missing relayed callback takes
 * over the own one. Only then does the settings' type choose the logger. Messages about the
 * environment variable go through the log as it stands before the new logger is installed.
 */
#include "framework/log_factory.hpp"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/path.hpp>

#include "framework/cf_console_log.hpp"
#include "framework/cf_file_log.hpp"
#include "framework/cf_syslog_log.hpp"
#include "framework/descriptor.hpp"
#include "framework/log.hpp"

namespace {

int syslog_facility(const kx::Log& settings) {
    switch (settings.facility()) {
    case kx::Log::USER:
        return LOG_USER;
    case kx::Log::MAIL:
        return LOG_MAIL;
    case kx::Log::LOCAL0:
        return LOG_LOCAL0;
    case kx::Log::LOCAL1:
        return LOG_LOCAL1;
    case kx::Log::LOCAL2:
        return LOG_LOCAL2;
    case kx::Log::LOCAL3:
        return LOG_LOCAL3;
    case kx::Log::LOCAL4:
        return LOG_LOCAL4;
    case kx::Log::LOCAL5:
        return LOG_LOCAL5;
    case kx::Log::LOCAL6:
        return LOG_LOCAL6;
    case kx::Log::LOCAL7:
        return LOG_LOCAL7;
    default:
        return LOG_DAEMON;
    }
}

// The log file never follows a symbolic link planted at its path, and is not
// inherited by programs the service might start.
int open_log_file(const std::string& path) {
    const int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC;
    // The mode counts only when the file is created; an existing file keeps its permissions.
    int fd = ::open(path.c_str(), flags | O_CREAT, 0600);
    if (fd >= 0)
        return fd;
    // Kept because the retry overwrites errno: in a directory without write permission the first
    // error is EACCES, while the retry on a missing file would report ENOENT.
    int first_errno = errno;
    // Without O_CREAT an existing file can still be opened where only the creating form is
    // refused.
    fd = ::open(path.c_str(), flags);
    if (fd >= 0)
        return fd;
    throw boost::filesystem::filesystem_error(
        "Cannot create log", boost::filesystem::path(path),
        boost::system::error_code(first_errno, boost::system::system_category()));
}

}  // namespace

// Configured 1 to 4 become levels 0 to 3, so 1 gives debug and 4 gives warning. Everything else,
// such as 0, 5 or a negative number, gives error.
cf_log_t::level_t level_from_config(int log_level) {
    // Compared before subtracting: the lowest int has no predecessor.
    if (log_level >= 1 && log_level <= cf_log_t::warning + 1)
        return static_cast<cf_log_t::level_t>(log_level - 1);
    return cf_log_t::error;
}

std::shared_ptr<cf_log_t> make_log(const kx::Log& settings, cf_log_t::callback_t own,
                                   cf_log_t::callback_t relayed) {
    // Remembered because own is no longer empty by the time the STDERR case needs to know where it
    // came from.
    bool own_defaulted = false;
    if (!own) {
        own_defaulted = true;
        // Stays in place when the variable is absent or cannot be parsed, so own is callable
        // either way.
        own = &cf_log_t::empty_callback;
        if (const char* pipe = std::getenv("COM_TAVIK_ADD_LOG_PIPE")) {
            if (auto fd = parse_decimal_int(pipe)) {
                if (log_threshold <= cf_log_t::debug)
                    log_write(cf_log_t::debug, "Log Factory: Additional log - " + std::to_string(*fd));
                int target = *fd;
                // Runs under the log mutex: allocates nothing, so a failure cannot
                // leave the mutex held for the terminate handler.
                own = [target](const std::string& line) {
                    write_fully(target, line.data(), line.size());
                    write_fully(target, "\n", 1);
                };
            } else if (log_threshold <= cf_log_t::error) {
                log_write(cf_log_t::error, "Log Factory: Wrong environment variable COM_TAVIK_ADD_LOG_PIPE");
            }
        }
    }
    // Must come before the switch: the STDERR case may clear own, and relayed records still need
    // the copy made here.
    if (!relayed)
        relayed = own;

    switch (settings.type()) {
    case kx::Log::FILE: {
        int fd = open_log_file(settings.path());
        try {
            return std::make_shared<cf_file_log_t>(std::move(own), std::move(relayed), fd, true);
        } catch (...) {
            // The logger never took the descriptor over.
            ::close(fd);
            throw;
        }
    }
    case kx::Log::STDERR:
        // A defaulted callback is dropped here, so own records go to standard error alone while
        // relayed ones still reach the extra descriptor.
        if (own_defaulted)
            own = nullptr;
        // Descriptor 2 is passed as not owned, so it stays open when the logger goes.
        if (settings.show_timestamp())
            return std::make_shared<cf_file_log_t>(std::move(own), std::move(relayed), 2, false);
        return std::make_shared<cf_console_log_t>(std::move(own), std::move(relayed));
    case kx::Log::SYSLOG:
        return std::make_shared<cf_syslog_log_t>(std::move(own), std::move(relayed), syslog_facility(settings),
                                                 settings.has_ident() ? settings.ident() : std::string());
    // AUTO ends here; the caller must test for the empty pointer, since install_log calls open()
    // on what it is given.
    default:
        return nullptr;
    }
}
