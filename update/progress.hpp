// The update run's progress reporter: keeps the prepare, check and download
// progress of the run and hands every change, and every network byte count, to
// the main thread, waiting until it has run there. Owned by the worker; its
// operations run on the worker thread and, during downloads, on the download
// lanes' threads at once. Each hand-off is a point at which a cancelled run
// stops (thread_interrupted_t).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "net/byte_counter.hpp"
#include "schemas/update.pb.h"
#include "utils/synchronizer.hpp"

namespace upd {

class progress_t : public byte_counter_t {
public:
    // Where the run's byte counts end up: the statistics store. Called on the
    // main thread, once per completed read or write of the run.
    class stats_t {
    public:
        virtual void add_sent(std::uint32_t n) = 0;
        virtual void add_received(std::uint32_t n) = 0;

    protected:
        ~stats_t() = default;
    };

    // Receives the reports on the main thread, one call per report handed
    // over (check reports at most one per 0.3 s), and sends each out at once.
    class delegate_t {
    public:
        virtual void on_prepare_progress(const kx::UpdatePrepareProgress& progress) = 0;
        virtual void on_check_progress(const kx::UpdateCheckProgress& progress) = 0;
        virtual void on_download_progress(const kx::UpdateDownloadProgress& progress) = 0;

    protected:
        ~delegate_t() = default;
    };

    // The update store's strand on the main event loop.
    using executor_t = boost::asio::strand<boost::asio::io_context::executor_type>;
    using clock_t = std::chrono::steady_clock;
    // Test seam for the check throttle.
    using now_fn_t = std::function<clock_t::time_point()>;

    // Check reports closer than this to the last one handed over are dropped.
    static constexpr std::chrono::nanoseconds check_report_interval{300000000};

    // `stats` may be null; the statistics store converts to it.
    progress_t(const executor_t& executor, utils::synchronizer_t& synchronizer, stats_t* stats,
               delegate_t* delegate);

    void begin_check(std::uint32_t total);
    void set_bytes_checked(std::uint32_t done);

    void begin_download(std::uint32_t files, std::uint32_t bytes);
    void set_current_file(const std::string& name);
    void file_done(std::uint32_t bytes);

    // A null `reason` leaves the zone's reason unset.
    void add_skipped_zone(const std::string& zone, std::exception_ptr reason);

    // The HTTP connection's reports, after each completed write or read.
    void add_bytes_sent(std::uint32_t n) override;
    void add_bytes_received(std::uint32_t n) override;

    void send_prepare_progress();
    void send_check_progress();
    void send_download_progress();

    std::uint32_t bytes_sent() const { return bytes_sent_.load(std::memory_order_relaxed); }
    std::uint32_t bytes_received() const { return bytes_received_.load(std::memory_order_relaxed); }

    // While no download lane runs.
    const kx::UpdatePrepareProgress& prepare() const { return prepare_; }
    const kx::UpdateCheckProgress& check() const { return check_; }
    const kx::UpdateDownloadProgress& download() const { return download_; }

    void set_clock_for_testing(now_fn_t now) { now_ = std::move(now); }

private:
    // The synchronized hand-off of one byte count to the statistics store.
    void hand_to_stats(void (stats_t::*add)(std::uint32_t), std::uint32_t n);

    executor_t executor_;
    utils::synchronizer_t* synchronizer_;
    stats_t* stats_;
    delegate_t* delegate_;
    // Guards the messages and the throttle: lanes change them while the main
    // thread's handler of another lane's report reads them. Never held while
    // a hand-off waits.
    mutable std::mutex mutex_;
    kx::UpdatePrepareProgress prepare_;
    kx::UpdateCheckProgress check_;
    kx::UpdateDownloadProgress download_;
    clock_t::time_point last_check_report_{};
    std::atomic<std::uint32_t> bytes_sent_{0};
    std::atomic<std::uint32_t> bytes_received_{0};
    now_fn_t now_;
};

}  // namespace upd
