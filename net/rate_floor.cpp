#include "net/rate_floor.hpp"

#include <limits>

namespace upd {

rate_floor_t::rate_floor_t() {
    set(default_window, default_bytes_per_second);
}

void rate_floor_t::set(const std::chrono::nanoseconds& window, std::uint32_t bytes_per_second) {
    window_ = window;
    bytes_per_second_ = bytes_per_second;
    least_bytes_ = 0;
    if (window.count() > 0) {
        // Whole seconds and the rest apart, so the product cannot overflow
        // below the saturation.
        constexpr std::uint64_t per_second = 1000000000;
        const auto ns = static_cast<std::uint64_t>(window.count());
        const std::uint64_t whole = ns / per_second;
        const std::uint64_t rest = ns % per_second;
        const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() / 2;
        least_bytes_ = whole > limit / (bytes_per_second + 1ull)
                           ? limit
                           : whole * bytes_per_second + (rest * bytes_per_second + per_second - 1) / per_second;
    }
    grain_ = window.count() > 0 ? window / 64 : std::chrono::nanoseconds(0);
}

void rate_floor_t::start(time_point_t now) {
    total_ = 0;
    samples_.clear();
    samples_.push_back({now, now, 0});
}

void rate_floor_t::add(time_point_t at, std::uint64_t bytes) {
    if (bytes == 0 || samples_.empty())
        return;
    total_ += bytes;
    // The start's sample stays as it is: it stands for the time before any byte.
    auto& last = samples_.back();
    if (samples_.size() > 1 && at - last.opened < grain_) {
        last.at = at;
        last.total = total_;
    } else {
        samples_.push_back({at, at, total_});
    }
    forget_old();
}

// The window that ends at t holds the bytes after t - window. Once the bytes
// up to a sample are floor-many behind the total, no later window can reach
// back to it and come up short: only the first sample past that mark decides.
void rate_floor_t::forget_old() {
    while (samples_.size() > 1 && samples_.front().total + least_bytes_ <= total_)
        samples_.pop_front();
}

rate_floor_t::time_point_t rate_floor_t::deadline() const {
    const auto limit = time_point_t::max();
    if (!active())
        return limit;
    const auto from = samples_.front().at;
    const auto span = std::chrono::duration_cast<std::chrono::steady_clock::duration>(window_);
    return span > limit - from ? limit : from + span;
}

}  // namespace upd
