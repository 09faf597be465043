/*
 * Decides how the process ends on an uncaught exception or after a start by hand, and where
 * protobuf's log messages go. The terminate handler reports the current exception and leaves with
 * a code taken from it. The command-line function installs a console log, parses, prints one
 * answer and exits; a parser error leaves it as an exception, which reaches the terminate handler
 * if that is installed and nobody catches it. Both write to the same process-wide log settings.
 */
#include "utils/startup.hpp"

#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include <boost/program_options.hpp>

#include "framework/errors.hpp"
#include "framework/log.hpp"
#include "framework/protobuf_log.hpp"
#include "utils/app_info.hpp"

namespace {

[[noreturn]] void terminate_handler() {
    try {
        // A failure before any log exists would otherwise go unreported. A log that is already
        // installed keeps its own threshold.
        if (!log_installed()) {
            log_threshold = cf_log_t::notice;
            install_log(make_console_log());
        }
        std::exception_ptr current = std::current_exception();
        // std::terminate can also run without an exception, for example when a joinable
        // std::thread is destroyed. The bare error code thrown in its place is no std::exception,
        // so it ends in the catch-all below.
        if (!current)
            current = std::make_exception_ptr(kx::EC_UNEXPECTED_ERROR);
        // The inner try finds out the exception's type. Whatever its handlers throw while
        // reporting goes to the outer try, so a std::bad_alloc that escaped a thread is reported
        // normally, and only one raised during reporting reaches the out-of-memory branch.
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            if (log_threshold <= cf_log_t::error)
                log_write(cf_log_t::error, exception_message(e));
            ::_exit(exception_error_code(e));
        } catch (...) {
            if (log_threshold <= cf_log_t::error)
                log_write(cf_log_t::error, "Unexpected exception");
            ::_exit(kx::EC_UNEXPECTED_ERROR);
        }
    } catch (const std::bad_alloc&) {
        notify_out_of_memory();
        ::_exit(kx::EC_NO_MEMORY);
    } catch (...) {
        // The handler must not return or throw, whatever its reporting ran into.
    }
    ::_exit(kx::EC_UNEXPECTED_ERROR);
}

}  // namespace

void install_terminate_handler() {
    std::set_terminate(terminate_handler);
}

void install_protobuf_log_handler() {
    google::protobuf::SetLogHandler(protobuf_log_handler);
}

void parse_command_line(const std::string& name, const std::string& version, int argc, const char* const argv[]) {
    namespace po = boost::program_options;

    log_threshold = cf_log_t::error;
    install_log(make_console_log());

    po::options_description listed("Command line options");
    listed.add_options()
        ("help,h", "print help message and exit")
        ("version,v", "print version and exit");
    po::options_description all;
    // dump-app-info is added to `all` only, so it parses but does not show in the help text, which
    // prints `listed`.
    all.add(listed).add_options()("dump-app-info", "dump exe file info");

    // No positional arguments: an empty table makes the parser refuse them.
    po::positional_options_description no_positional;
    po::variables_map vm;
    // The arguments after argv[0]; a process may be started without even argv[0].
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);
    po::store(po::command_line_parser(args)
                  .options(all)
                  .positional(no_positional)
                  .style(po::command_line_style::default_style | po::command_line_style::long_case_insensitive)
                  .run(),
              vm);
    po::notify(vm);

    // The checks run in this order and each one exits, so help wins when several options are
    // given.
    if (vm.count("help")) {
        std::cout << listed << std::endl;
        std::exit(0);
    }
    if (vm.count("version")) {
        std::cout << name << " " << version << std::endl;
        std::exit(0);
    }
    if (vm.count("dump-app-info")) {
        kx::AppExeInfo info;
        try {
            info = app_exe_info_of_self(version, argc, argv);
        } catch (const std::exception&) {
            // The information is optional: on failure an empty message is still printed as JSON
            // and the exit code stays 0.
            info.Clear();
        }
        print_json(std::cout, info);
        std::cout << std::endl;
        std::exit(0);
    }
    std::cout << "Cannot run standalone. See " << name << "(1) for details." << std::endl;
    std::exit(1);
}
