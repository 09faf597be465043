// A logger for tests that keeps every record as "<Level>: <text>" in memory.
// Header-only (the test links the framework); records may come from any thread.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "framework/log.hpp"

namespace tavik_test {

class capture_log_t : public cf_log_t {
public:
    capture_log_t() : cf_log_t(nullptr, nullptr) {}

    void open() override {}
    void log(level_t level, const std::string& text) override {
        std::function<void(const std::string&)> hook;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(std::string(level_name(level)) + ": " + text);
            hook = std::move(on_line);
            on_line = nullptr;
        }
        if (hook)
            hook(text);  // once
    }
    void relay(const std::string&, int, const std::string&) override {}
    void out_of_memory() override {}

    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // The records so far, leaving none behind.
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(lines_, {});
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }
    std::size_t count(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::count(lines_.begin(), lines_.end(), line);
    }

    // Installs a fresh capture as the process logger with the threshold at Debug.
    static std::shared_ptr<capture_log_t> install() {
        log_threshold = cf_log_t::debug;
        auto log = std::make_shared<capture_log_t>();
        install_log(log);
        return log;
    }

    // Runs once, on the next record, while the code that logged it waits.
    // Set it before the code under test runs.
    std::function<void(const std::string&)> on_line;

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace tavik_test
