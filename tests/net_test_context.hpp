// What an update run gives the HTTP client, for the client's tests and the
// benchmark: a main event loop on a thread of its own with a strand and a real
// statistics store, the run's synchronizer and progress reporter, and the
// run's private event loop. Test-only; one per test, driven from the test
// thread, which plays the worker.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "framework/cf_console_log.hpp"
#include "framework/log.hpp"
#include "net/url_fetcher.hpp"
#include "schemas/proxy.pb.h"
#include "service/stat_store.hpp"
#include "tests/support/main_loop.hpp"
#include "update/progress.hpp"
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

class net_context_t {
public:
    // `idle_window`: how the main loop waits between handlers (see run_main_loop).
    explicit net_context_t(std::chrono::microseconds idle_window = upd::utils::default_idle_window)
        : main_(idle_window), stats(main_.io), strand(main_.strand), progress(strand, synchronizer, &stats, nullptr) {
        log_capture_t::instance();
        proxy.set_type(kx::Proxy::PROXY_TYPE_NONE);
    }
    // The loop stops before the statistics store it runs is destroyed.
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

    // The statistics store's counts, read on the main thread.
    std::pair<std::uint32_t, std::uint32_t> stat_bytes() {
        std::promise<std::pair<std::uint32_t, std::uint32_t>> result;
        boost::asio::post(strand, [&] {
            result.set_value({stats.stat().bytes_sent(), stats.stat().bytes_received()});
        });
        return result.get_future().get();
    }

private:
    main_loop_t main_;

public:
    upd::stat_store_t stats;
    upd::progress_t::executor_t strand;
    upd::utils::synchronizer_t synchronizer;
    upd::progress_t progress;
    boost::asio::io_context worker_loop;
    kx::Proxy proxy;
};

}  // namespace tavik_test
