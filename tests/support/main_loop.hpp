// The service's main event loop on a thread of its own, with the strand that
// workers hand their work to, for tests and benchmarks whose own thread plays
// the worker. Test-only; the loop stops and its thread is joined on destruction.
#pragma once

#include <chrono>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "utils/event_loop.hpp"

namespace tavik_test {

class main_loop_t {
public:
    using strand_t = boost::asio::strand<boost::asio::io_context::executor_type>;

    // `idle_window`: how the loop waits between handlers (see run_main_loop).
    explicit main_loop_t(std::chrono::microseconds idle_window = upd::utils::default_idle_window)
        : thread_([this, idle_window] { upd::utils::run_main_loop(io, idle_window); }) {}
    ~main_loop_t() { stop(); }

    // Stops the loop and joins its thread; for owners whose other members must
    // outlive the loop's last handler. Called again, it does nothing.
    void stop() {
        guard_.reset();
        io.stop();
        if (thread_.joinable())
            thread_.join();
    }
    main_loop_t(const main_loop_t&) = delete;
    main_loop_t& operator=(const main_loop_t&) = delete;

    std::thread::id thread_id() const { return thread_.get_id(); }

    boost::asio::io_context io;
    strand_t strand{boost::asio::make_strand(io)};

private:
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{io.get_executor()};
    std::thread thread_;  // last: starts once the loop has its work guard
};

}  // namespace tavik_test
