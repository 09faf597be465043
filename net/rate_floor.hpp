// The slowest transfer a connection puts up with: from the start of an attempt,
// every window (60 s by default) must bring at least the floor's bytes
// (1 KiB/s by default), or the attempt has to end. Plain arithmetic on the time
// points it is given, so it can be tested without waiting. Owned by the step
// timer of the HTTP connection; used on the worker thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>

namespace upd {

class rate_floor_t {
public:
    using time_point_t = std::chrono::steady_clock::time_point;

    static constexpr std::chrono::seconds default_window{60};
    static constexpr std::uint32_t default_bytes_per_second = 1024;

    rate_floor_t();

    // A floor of 0 bytes per second, or an empty window, never ends anything.
    void set(const std::chrono::nanoseconds& window, std::uint32_t bytes_per_second);

    // A new attempt begins at `now`: nothing of the last one counts.
    void start(time_point_t now);
    // `bytes` arrived at `at` (no earlier than the last call's time).
    void add(time_point_t at, std::uint64_t bytes);

    // The first moment at which the window ending there holds fewer bytes than
    // the floor asks for, unless more arrive first; never earlier than one
    // window after the start. The clock's last time point when there is no floor.
    time_point_t deadline() const;

    std::chrono::nanoseconds window() const { return window_; }
    std::uint32_t bytes_per_second() const { return bytes_per_second_; }

private:
    // The bytes that arrived up to `at`, counted from the start.
    struct sample_t {
        time_point_t opened;
        time_point_t at;
        std::uint64_t total;
    };

    bool active() const { return !samples_.empty() && least_bytes_ > 0; }
    // Samples that can no longer decide a deadline go.
    void forget_old();

    std::chrono::nanoseconds window_{default_window};
    std::uint32_t bytes_per_second_ = default_bytes_per_second;
    // What a window must hold: bytes_per_second_ over window_, rounded up.
    std::uint64_t least_bytes_ = 0;
    // Reads closer together than this share one sample (timed at the later
    // read), so a peer of many tiny reads costs a bounded list.
    std::chrono::nanoseconds grain_{0};
    std::uint64_t total_ = 0;
    // From the oldest that still matters; the first one is the start (no bytes).
    std::deque<sample_t> samples_;
};

}  // namespace upd
