// Test helper: runs one exit or logging scenario named on its command line, so that the
// tests can watch a real process end (status, standard error) from outside.
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/filesystem/operations.hpp>

#include "framework/errors.hpp"
#include "framework/exit.hpp"
#include "framework/log.hpp"
#include "framework/log_factory.hpp"
#include "utils/startup.hpp"

namespace {

bool fail_allocations = false;
// Fails only the allocations made while some thread holds the log mutex.
std::atomic<bool> fail_under_log_lock{false};

bool log_mutex_held() {
    pthread_mutex_t* m = log_mutex().native_handle();
    if (::pthread_mutex_trylock(m) != 0)
        return true;
    ::pthread_mutex_unlock(m);
    return false;
}

// Shows on standard output when static destructors run.
struct destructor_witness_t {
    ~destructor_witness_t() { std::fputs("destructors ran\n", stdout); }
} witness;

void queue_four() {
    log_write(cf_log_t::debug, "queued debug");
    log_write(cf_log_t::info, "queued info");
    log_write(cf_log_t::warning, "queued warning");
    log_write(cf_log_t::error, "queued error");
}

}  // namespace

void* operator new(std::size_t size) {
    if (fail_allocations || (fail_under_log_lock && log_mutex_held()))
        throw std::bad_alloc();
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept {
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

int main(int argc, char* argv[]) {
    if (argc < 2)
        return 200;
    install_terminate_handler();
    const std::string scenario = argv[1];
    const int arg = argc > 2 ? std::atoi(argv[2]) : 0;

    if (scenario == "exit") {
        exit_with_status(arg);
    } else if (scenario == "exit-queued") {
        queue_four();
        exit_with_status(arg);
    } else if (scenario == "exit-quiet") {
        // An installed logger above Notice keeps the exit line back.
        log_threshold = cf_log_t::error;
        install_log(make_console_log());
        exit_with_status(arg);
    } else if (scenario == "flush-at-exit") {
        // No logger ever installed: the queue reaches standard error at exit.
        log_threshold = arg;
        queue_four();
        std::exit(4);
    } else if (scenario == "replay") {
        queue_four();
        log_threshold = arg;
        install_log(make_console_log());
        log_write(cf_log_t::error, "after install");
        std::exit(0);
    } else if (scenario == "terminate-thread") {
        log_write(cf_log_t::error, "queued before the failure");
        std::thread worker([] { throw std::runtime_error("worker failed"); });
        for (;;)
            std::this_thread::sleep_for(std::chrono::seconds(1));
    } else if (scenario == "terminate-proto") {
        throw cf_proto_exception_t(kx::EC_BAD_CONFIG, "Invalid settings");
    } else if (scenario == "terminate-error-code") {
        throw kx::EC_APP_TERMINATED;
    } else if (scenario == "terminate-none") {
        std::terminate();
    } else if (scenario == "terminate-filesystem") {
        boost::filesystem::file_size("/nonexistent-tavik-dir/file");
    } else if (scenario == "terminate-installed") {
        // The handler uses the installed logger and its threshold.
        log_threshold = cf_log_t::debug;
        install_log(make_console_log());
        throw std::logic_error("logic failure");
    } else if (scenario == "flush-at-exit-oom") {
        // The exit-time flush runs out of memory: reported, and the exit goes on.
        queue_four();
        fail_allocations = true;
        std::exit(4);
    } else if (scenario == "terminate-after-extra-log") {
        // Records copied to COM_TAVIK_ADD_LOG_PIPE under the log mutex; a failure
        // escaping a thread afterwards must still reach the terminate handler's exit.
        kx::Log settings;
        settings.set_type(kx::Log::FILE);
        settings.set_path("/dev/null");
        install_log(make_log(settings, nullptr, nullptr));
        std::thread worker([] {
            fail_under_log_lock = true;
            log_write(cf_log_t::error, "copied under the log mutex");
            fail_under_log_lock = false;
            throw std::runtime_error("worker failed");
        });
        for (;;)
            std::this_thread::sleep_for(std::chrono::seconds(1));
    } else if (scenario == "command-line-without-argv0") {
        const char* const none[] = {nullptr};
        parse_command_line("tavik-update", "1.2.3.4", 0, none);
    } else if (scenario == "log-file-oom") {
        // The log file opens but the logger cannot be built: the descriptor must not stay open.
        kx::Log settings;
        settings.set_type(kx::Log::FILE);
        settings.set_path(argv[2]);
        fail_allocations = true;
        try {
            make_log(settings, nullptr, nullptr);
        } catch (const std::bad_alloc&) {
        }
        fail_allocations = false;
        struct stat file {};
        if (::stat(argv[2], &file) != 0)
            return 202;
        bool open = false;
        for (int fd = 3; fd < 1024; ++fd) {
            struct stat st {};
            if (::fstat(fd, &st) == 0 && st.st_dev == file.st_dev && st.st_ino == file.st_ino)
                open = true;
        }
        std::fputs(open ? "log file left open\n" : "log file closed\n", stdout);
        std::exit(0);
    } else if (scenario == "terminate-oom") {
        fail_allocations = true;
        throw std::runtime_error("this text cannot be allocated");
    }
    return 201;
}
