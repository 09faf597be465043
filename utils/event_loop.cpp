#include "utils/event_loop.hpp"

#include "utils/cpu_relax.hpp"

namespace upd {
namespace utils {

std::size_t run_main_loop(boost::asio::io_context& io, int idle_polls) {
    std::size_t handled = 0;
    while (!io.stopped()) {
        const std::size_t n = io.run_one();
        if (n == 0)
            break;
        handled += n;
        for (int idle = 0; idle < idle_polls && !io.stopped();) {
            const std::size_t more = io.poll();
            if (more > 0) {
                handled += more;
                idle = 0;
            } else {
                cpu_relax();
                ++idle;
            }
        }
    }
    return handled;
}

}  // namespace utils
}  // namespace upd
