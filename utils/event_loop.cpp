#include "utils/event_loop.hpp"

#include <algorithm>

#include "utils/cpu_relax.hpp"
#include "utils/synchronizer.hpp"

namespace upd {
namespace utils {

std::size_t run_main_loop(boost::asio::io_context& io, std::chrono::microseconds idle_window) {
    using clock_t = std::chrono::steady_clock;
    // Watching pays only while hand-offs keep arriving within the window.
    // When a window runs out empty (an idle service, or a worker that lost its
    // CPU on a busy machine) the loop skips watching for a growing number of
    // wake-ups, so that it never competes for the processor with the thread
    // it waits for.
    constexpr unsigned max_skip = 64;
    unsigned skip_next = 0, skip_after_miss = 1;
    std::size_t handled = 0;
    while (!io.stopped()) {
        const std::size_t n = io.run_one();
        if (n == 0)
            break;
        handled += n;
        if (idle_window.count() <= 0)
            continue;
        if (skip_next > 0) {
            --skip_next;
            continue;
        }
        auto give_up = clock_t::now() + idle_window;
        bool paid = false;
        while (!io.stopped()) {
            // The queue is looked at only when a hand-off is in it: polling
            // an empty one costs a system call each time.
            const std::size_t more = synchronizer_t::handoff_pending() ? io.poll() : 0;
            if (more > 0) {
                handled += more;
                paid = true;
                give_up = clock_t::now() + idle_window;
            } else if (clock_t::now() >= give_up) {
                break;
            } else {
                cpu_relax();
            }
        }
        if (paid) {
            skip_after_miss = 1;
        } else {
            skip_next = skip_after_miss;
            skip_after_miss = std::min(skip_after_miss * 2, max_skip);
        }
    }
    return handled;
}

}  // namespace utils
}  // namespace upd
