// What an update run gives the HTTP client, for the client's tests and the
// benchmark: a main event loop on a thread of its own with a strand, the run's
// synchronizer, a byte counter that hands every count to the main thread and
// waits (as the run's progress reporter does), and the run's private event
// loop. Test-only; one per test, driven from the test thread, which plays the
// worker.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "framework/cf_console_log.hpp"
#include "framework/log.hpp"
#include "net/byte_counter.hpp"
#include "net/file_sink.hpp"
#include "net/resolver.hpp"
#include "net/url_fetcher.hpp"
#include "schemas/proxy.pb.h"
#include "tests/support/main_loop.hpp"
#include "utils/event_loop.hpp"
#include "utils/synchronizer.hpp"

namespace tavik_test {

// Every log line of the process ("<Level>: <text>"), kept for the test.
class log_capture_t {
public:
    static log_capture_t& instance() {
        static log_capture_t capture;
        return capture;
    }
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }
    // Lines that begin with `prefix`.
    std::vector<std::string> starting_with(const std::string& prefix) const {
        std::vector<std::string> found;
        for (const auto& line : lines())
            if (line.compare(0, prefix.size(), prefix) == 0)
                found.push_back(line);
        return found;
    }

private:
    log_capture_t() {
        log_threshold = cf_log_t::debug;
        install_log(std::make_shared<cf_console_log_t>(
            [this](const std::string& line) {
                std::lock_guard<std::mutex> lock(mutex_);
                lines_.push_back(line);
            },
            nullptr));
    }
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Counts on the worker thread, then hands the count to the main thread and
// waits there, so a cancelled run stops at a byte report as it does with the
// progress reporter. Worker thread only, except `main_counts` (main thread).
class counting_progress_t : public upd::byte_counter_t {
public:
    using strand_t = main_loop_t::strand_t;

    counting_progress_t(const strand_t& strand, upd::utils::synchronizer_t& synchronizer)
        : strand_(strand), synchronizer_(synchronizer) {}

    void add_bytes_sent(std::uint32_t n) override {
        sent_ += n;
        synchronizer_.run_and_wait(strand_, [this, n] { main_sent_ += n; });
    }
    void add_bytes_received(std::uint32_t n) override {
        received_ += n;
        synchronizer_.run_and_wait(strand_, [this, n] { main_received_ += n; });
    }

    std::uint32_t bytes_sent() const { return sent_; }
    std::uint32_t bytes_received() const { return received_; }
    // What reached the main thread: (sent, received).
    std::pair<std::uint32_t, std::uint32_t> main_counts() const { return {main_sent_, main_received_}; }

private:
    strand_t strand_;
    upd::utils::synchronizer_t& synchronizer_;
    std::uint32_t sent_ = 0;
    std::uint32_t received_ = 0;
    std::uint32_t main_sent_ = 0;
    std::uint32_t main_received_ = 0;
};

class net_context_t {
public:
    // `idle_window`: how the main loop waits between handlers (see run_main_loop).
    // The pause before a first retry in these tests (process-wide).
    static constexpr std::chrono::milliseconds retry_pause{20};

    explicit net_context_t(std::chrono::microseconds idle_window = upd::utils::default_idle_window)
        : main_(idle_window), strand(main_.strand), progress(strand, synchronizer) {
        log_capture_t::instance();
        proxy.set_type(kx::Proxy::PROXY_TYPE_NONE);
        // A retried fault would otherwise cost each test seconds of pauses.
        upd::url_fetcher_t::set_retry_pause(retry_pause);
    }
    // The loop stops before the counter it hands counts to is destroyed.
    ~net_context_t() { main_.stop(); }

    std::unique_ptr<upd::url_fetcher_t> make_fetcher(std::chrono::nanoseconds timeout = std::chrono::seconds(5),
                                                     const upd::url_fetcher_t::headers_t& headers = {}) {
        return std::make_unique<upd::url_fetcher_t>(worker_loop, progress, synchronizer, headers, proxy, timeout);
    }

    // Sends the run's requests through an HTTP proxy at `host`:`port`; the
    // credentials are set only when a user is given.
    void use_proxy(const std::string& host, std::uint32_t port, const std::string& user = {},
                   const std::string& password = {}) {
        proxy.set_type(kx::Proxy::PROXY_TYPE_HTTP);
        proxy.set_host(host);
        proxy.set_port(port);
        if (!user.empty()) {
            proxy.set_user(user);
            proxy.set_password(password);
        }
    }

    // What the worker's cancel does: interrupt, then throw on the run's loop.
    // Callable from any thread.
    void cancel() {
        synchronizer.interrupt();
        boost::asio::post(worker_loop, [this] { synchronizer.throw_if_interrupted(); });
    }

    // The byte counts that reached the main thread: (sent, received).
    std::pair<std::uint32_t, std::uint32_t> stat_bytes() {
        std::promise<std::pair<std::uint32_t, std::uint32_t>> result;
        boost::asio::post(strand, [&] { result.set_value(progress.main_counts()); });
        return result.get_future().get();
    }

private:
    main_loop_t main_;

public:
    main_loop_t::strand_t strand;
    upd::utils::synchronizer_t synchronizer;
    counting_progress_t progress;
    boost::asio::io_context worker_loop;
    kx::Proxy proxy;
};

// A new empty file open for reading and writing, as the updater's temporaries
// are, for a download into an open file.
inline std::unique_ptr<upd::file_sink_t> open_sink(const boost::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        throw std::runtime_error("open_sink: cannot create " + path.string());
    return std::make_unique<upd::file_sink_t>(fd, path);
}

// What the descriptor of `sink` reads, from its start.
inline std::string read_sink(const upd::file_sink_t& sink) {
    std::string bytes;
    char block[65536];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(sink.fd(), block, sizeof block, at);
        if (n <= 0)
            return bytes;
        bytes.append(block, static_cast<std::size_t>(n));
        at += n;
    }
}

// While it lives, every host lookup of the process fails with "host not found"
// and is counted.
class failing_lookup_t {
public:
    failing_lookup_t() {
        upd::resolver_t::set_lookup_for_testing(
            [this](const std::string&, const std::string&, boost::system::error_code& ec) {
                ++lookups;
                ec = boost::asio::error::host_not_found;
                return std::vector<upd::resolver_t::endpoint_t>{};
            });
    }
    ~failing_lookup_t() { upd::resolver_t::set_lookup_for_testing(nullptr); }
    failing_lookup_t(const failing_lookup_t&) = delete;
    failing_lookup_t& operator=(const failing_lookup_t&) = delete;

    int lookups = 0;
};

}  // namespace tavik_test
