/*
 * Gathers progress changes and byte counts from several threads and passes them to the main thread
 * through the synchronizer. A message changes under the mutex in a block of its own, and the send
 * follows once that block has ended. Check reports go through a time throttle first; the other
 * reports and the byte counts are handed over each time.
 */
#include "update/progress.hpp"

#include "framework/errors.hpp"

namespace upd {

progress_t::progress_t(const executor_t& executor, utils::synchronizer_t& synchronizer, stats_t* stats,
                       delegate_t* delegate)
    : executor_(executor), synchronizer_(&synchronizer), stats_(stats), delegate_(delegate) {}

void progress_t::begin_check(std::uint32_t total) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        check_.set_bytes_to_check(total);
        check_.set_bytes_checked(0);
    }
    // The handler locks the same non-recursive mutex while this thread waits for it, so sending
    // from inside the block would deadlock.
    send_check_progress();
}

void progress_t::set_bytes_checked(std::uint32_t done) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        check_.set_bytes_checked(done);
    }
    send_check_progress();
}

void progress_t::begin_download(std::uint32_t files, std::uint32_t bytes) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        download_.set_files_to_process(files);
        download_.set_bytes_to_process(bytes);
        download_.set_files_processed(0);
        download_.set_bytes_processed(0);
        download_.clear_current_file();
    }
    send_download_progress();
}

void progress_t::set_current_file(const std::string& name) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        download_.set_current_file(name);
    }
    send_download_progress();
}

void progress_t::file_done(std::uint32_t bytes) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Read and written back under one lock, as lanes finish files at once: 100 and 50 bytes
        // from zero give 150 bytes and two files in either order.
        download_.set_bytes_processed(download_.bytes_processed() + bytes);
        download_.set_files_processed(download_.files_processed() + 1);
        download_.clear_current_file();
    }
    send_download_progress();
}

void progress_t::add_skipped_zone(const std::string& zone, std::exception_ptr reason) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto* skipped = prepare_.add_skipped_zones();
        skipped->set_zone_name(zone);
        if (reason)
            fill_error_from_exception_ptr(skipped->mutable_reason(), reason);
    }
    send_prepare_progress();
}

void progress_t::add_bytes_sent(std::uint32_t n) {
    // Counted before the hand-off, so the bytes stay in the total even if the hand-off throws on a
    // cancel. Relaxed order is enough: the counter publishes no other data.
    bytes_sent_.fetch_add(n, std::memory_order_relaxed);
    hand_to_stats(&stats_t::add_sent, n);
}

void progress_t::add_bytes_received(std::uint32_t n) {
    bytes_received_.fetch_add(n, std::memory_order_relaxed);
    hand_to_stats(&stats_t::add_received, n);
}

void progress_t::hand_to_stats(void (stats_t::*add)(std::uint32_t), std::uint32_t n) {
    stats_t* stats = stats_;
    // Without a store the hand-off still takes place, which keeps every read and write a point
    // where a cancelled run stops.
    synchronizer_->run_and_wait(executor_, [stats, add, n] {
        if (stats)
            (stats->*add)(n);
    });
}

// The handlers read the messages on the main thread under the lock, as they
// stand when the handler runs: a lane's report may carry what another lane
// changed since, never less than its own change.

void progress_t::send_prepare_progress() {
    synchronizer_->run_and_wait(executor_, [this] {
        std::lock_guard<std::mutex> lock(mutex_);
        if (delegate_)
            delegate_->on_prepare_progress(prepare_);
    });
}

void progress_t::send_check_progress() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto now = now_ ? now_() : clock_t::now();
        // With a report handed over at 0 ms, one at 200 ms is dropped and one at 300 ms passes. A
        // dropped value stays in `check_` for the next report, but that call makes no hand-off and
        // so is no cancel point.
        if (now - last_check_report_ < check_report_interval)
            return;
        last_check_report_ = now;
    }
    synchronizer_->run_and_wait(executor_, [this] {
        std::lock_guard<std::mutex> lock(mutex_);
        if (delegate_)
            delegate_->on_check_progress(check_);
    });
}

void progress_t::send_download_progress() {
    synchronizer_->run_and_wait(executor_, [this] {
        std::lock_guard<std::mutex> lock(mutex_);
        if (delegate_)
            delegate_->on_download_progress(download_);
    });
}

}  // namespace upd
