// Stands in for the ConfigD link of an update run: records the progress reports
// and the installation requests, and answers each request at once or when the
// test says. Test-only, header-only; every call arrives on the main thread, and
// the test reads the records through the locked accessors from any thread.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "update/installer.hpp"
#include "update/progress.hpp"

namespace tavik_test {

class installer_double_t : public upd::installer_t, public upd::progress_t::delegate_t {
public:
    struct request_t {
        std::vector<std::pair<std::string, std::string>> to_place;
        std::vector<std::string> to_remove;
        std::vector<std::string> up_to_date;
    };
    // Which report a hook sees.
    enum report_t { prepare_report, check_report, download_report };

    void request_install(const std::vector<std::pair<std::string, std::string>>& to_place,
                         const std::vector<std::string>& to_remove, const std::vector<std::string>& up_to_date,
                         install_callback_t callback) override {
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back({to_place, to_remove, up_to_date});
            callback_ = std::move(callback);
            hook = on_request;
        }
        changed_.notify_all();
        if (hook)
            hook();
        if (request_failure)
            std::rethrow_exception(request_failure);
        if (answer_at_once)
            answer(answer_error);
    }

    // Main thread: answers the open request (once); false when none is open.
    bool answer(std::exception_ptr error = nullptr) {
        install_callback_t callback;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            callback = std::move(callback_);
            callback_ = nullptr;
        }
        if (!callback)
            return false;
        callback(error);
        return true;
    }

    // Keeps the callback beyond the run's end, for a late answer.
    install_callback_t take_callback() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(callback_, nullptr);
    }

    void on_prepare_progress(const kx::UpdatePrepareProgress& progress) override {
        record(prepare_report, [&] { prepares_.push_back(progress); });
    }
    void on_check_progress(const kx::UpdateCheckProgress& progress) override {
        record(check_report, [&] { checks_.push_back(progress); });
    }
    void on_download_progress(const kx::UpdateDownloadProgress& progress) override {
        record(download_report, [&] { downloads_.push_back(progress); });
    }

    std::vector<request_t> requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    std::vector<kx::UpdatePrepareProgress> prepares() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return prepares_;
    }
    std::vector<kx::UpdateDownloadProgress> downloads() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return downloads_;
    }
    std::size_t reports() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return prepares_.size() + checks_.size() + downloads_.size();
    }

    // Any thread: waits until an installation was requested.
    bool wait_request(std::chrono::milliseconds limit) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [this] { return !requests_.empty(); });
    }

    // Set before the run starts. The hooks run on the main thread inside the
    // call they follow; `on_report` sees every report with its kind.
    bool answer_at_once = true;
    std::exception_ptr answer_error;
    // Thrown by request_install itself (a request that could not be sent).
    std::exception_ptr request_failure;
    std::function<void()> on_request;
    std::function<void(report_t)> on_report;

private:
    template <class F>
    void record(report_t kind, F&& store) {
        std::function<void(report_t)> hook;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            store();
            hook = on_report;
        }
        if (hook)
            hook(kind);
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<request_t> requests_;
    install_callback_t callback_;
    std::vector<kx::UpdatePrepareProgress> prepares_;
    std::vector<kx::UpdateCheckProgress> checks_;
    std::vector<kx::UpdateDownloadProgress> downloads_;
};

}  // namespace tavik_test
