#include "framework/log.hpp"

#include <new>
#include <utility>
#include <vector>

#include "framework/cf_console_log.hpp"
#include "framework/file_utils.hpp"

std::atomic<int> log_threshold{cf_log_t::debug};

namespace {

enum log_mode_t { mode_queueing = 0, mode_installed = 1, mode_stderr = 2 };

std::atomic<int> log_mode{mode_queueing};
std::mutex the_log_mutex;

// The installed logger is read only under the mutex; users work on a copy of the
// pointer so that a concurrent install_log cannot destroy it under them.
std::shared_ptr<cf_log_t> installed_log;

// Records written before any logger existed; only the main thread writes then.
std::vector<std::pair<cf_log_t::level_t, std::string>> pending;

std::shared_ptr<cf_log_t> current_log() {
    std::lock_guard<std::mutex> lock(the_log_mutex);
    return installed_log;
}

void write_stderr_line(cf_log_t::level_t level, const std::string& text) {
    std::string line = std::string(cf_log_t::level_name(level)) + ": " + text + "\n";
    write_fully(2, line.data(), line.size());
}

// Destroyed during static destruction before the installed logger and the queue (it is
// defined after them): from here on records go to standard error, and records still
// queued because no logger was ever installed are written there.
struct log_static_guard_t {
    ~log_static_guard_t() {
        log_mode = mode_stderr;
        if (pending.empty())
            return;
        // Nothing may escape a destructor that runs during exit.
        try {
            log_write(cf_log_t::debug, "Flushing log...");
            auto records = std::move(pending);
            pending.clear();
            for (auto& record : records)
                log_write(record.first, record.second);
        } catch (const std::bad_alloc&) {
            notify_out_of_memory();
        } catch (...) {
        }
    }
};

log_static_guard_t log_static_guard;

}  // namespace

std::mutex& log_mutex() {
    return the_log_mutex;
}

void write_fully(int fd, const char* data, size_t size) noexcept {
    while (size > 0) {
        const ssize_t n = write_some(fd, data, size);
        if (n < 0)
            return;
        data += n;
        size -= static_cast<size_t>(n);
    }
}

void log_write(cf_log_t::level_t level, const std::string& text) {
    switch (log_mode.load()) {
    case mode_installed:
        if (auto log = current_log()) {
            log->log(level, text);
            std::string line = std::string(cf_log_t::level_name(level)) + ": " + text;
            std::lock_guard<std::mutex> lock(the_log_mutex);
            log->own_callback()(line);
        }
        return;
    case mode_stderr:
        if (level >= log_threshold)
            write_stderr_line(level, text);
        return;
    default:
        pending.emplace_back(level, text);
        return;
    }
}

void log_relay(const std::string& name, int pid, const std::string& text) {
    std::shared_ptr<cf_log_t> log;
    if (log_mode == mode_installed)
        log = current_log();
    if (!log) {
        log_write(cf_log_t::error, name + "-" + std::to_string(pid) + ": " + text);
        return;
    }
    log->relay(name, pid, text);
    std::string line = "[" + name + "-" + std::to_string(pid) + "] " + text;
    std::lock_guard<std::mutex> lock(the_log_mutex);
    log->relay_callback()(line);
}

void install_log(std::shared_ptr<cf_log_t> log) {
    std::shared_ptr<cf_log_t> previous;
    {
        std::lock_guard<std::mutex> lock(the_log_mutex);
        previous = std::exchange(installed_log, log);
        log->open();
        if (log_mode != mode_stderr)
            log_mode = mode_installed;
    }
    // The old logger goes once nobody uses it any more, outside the lock.
    previous.reset();
    auto records = std::move(pending);
    pending.clear();
    for (auto& record : records)
        if (record.first >= log_threshold)
            log_write(record.first, record.second);
}

bool log_installed() {
    std::lock_guard<std::mutex> lock(the_log_mutex);
    return installed_log != nullptr;
}

void notify_out_of_memory() noexcept {
    if (log_mode == mode_installed) {
        // Copying the pointer allocates nothing.
        std::shared_ptr<cf_log_t> log;
        {
            std::lock_guard<std::mutex> lock(the_log_mutex);
            log = installed_log;
        }
        if (log) {
            log->out_of_memory();
            return;
        }
    }
    static const char line[] = "Error: Not enough memory\n";
    write_fully(2, line, sizeof line - 1);
}

std::shared_ptr<cf_log_t> make_console_log() {
    return std::make_shared<cf_console_log_t>(nullptr, nullptr);
}
