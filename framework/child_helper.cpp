// Test helper: runs one exit or logging scenario named on its command line, so that the
// tests can watch a real process end (status, standard error) from outside.
#include <unistd.h>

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
#include "framework/startup.hpp"

namespace {

bool fail_allocations = false;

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
    if (fail_allocations)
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
    } else if (scenario == "terminate-oom") {
        fail_allocations = true;
        throw std::runtime_error("this text cannot be allocated");
    }
    return 201;
}
