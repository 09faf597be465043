/*
 * Each line, time stamp included, is built before the log mutex is taken, so the lock covers only
 * the write; under contention, lines can land slightly out of time order.
 */
#include "framework/cf_file_log.hpp"

#include <unistd.h>

#include <mutex>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "framework/log.hpp"

// The process id is read once, so a child forked later would keep logging its parent's id.
cf_file_log_t::cf_file_log_t(callback_t own, callback_t relayed, int fd, bool owns_fd)
    : cf_log_t(std::move(own), std::move(relayed)), fd_(fd), owns_fd_(owns_fd), pid_(::getpid()) {}

cf_file_log_t::~cf_file_log_t() {
    if (owns_fd_ && fd_ >= 0)
        ::close(fd_);
}

std::string cf_file_log_t::time_stamp() {
    return boost::posix_time::to_simple_string(boost::posix_time::second_clock::local_time());
}

void cf_file_log_t::open() {}

void cf_file_log_t::log(level_t level, const std::string& text) {
    std::string line =
        time_stamp() + " [" + std::to_string(pid_) + "] " + level_name(level) + ": " + text + "\n";
    std::lock_guard<std::mutex> lock(log_mutex());
    write_fully(fd_, line.data(), line.size());
}

void cf_file_log_t::relay(const std::string& name, int pid, const std::string& text) {
    std::string line = time_stamp() + " [" + name + "-" + std::to_string(pid) + "] " + text + "\n";
    std::lock_guard<std::mutex> lock(log_mutex());
    write_fully(fd_, line.data(), line.size());
}

void cf_file_log_t::out_of_memory() {
    // Goes to descriptor 2, not fd_, and without the usual prefix, because building that would
    // allocate.
    static const char line[] = "Error: Not enough memory\n";
    write_fully(2, line, sizeof line - 1);
}
