// Runs the main thread's event loop. After each handler it keeps watching
// for a worker's synchronized hand-off for a short while before it blocks, so
// that a hand-off that follows at once (one per read of a download) is picked
// up without the wake-up of a sleeping thread, which costs far more than the
// handler itself. Called on the main thread by the process entry (and by
// tests that play the main thread).
#pragma once

#include <chrono>
#include <cstddef>

#include <boost/asio/io_context.hpp>

namespace upd {
namespace utils {

// How long the loop watches after its last handler before it blocks: longer
// than a worker needs between two reads of a download, short enough to cost
// nothing worth noting when the service is idle.
constexpr std::chrono::microseconds default_idle_window{50};

// Like io_context::run(): returns when the loop is stopped or runs out of
// work; an exception from a handler leaves it the same way. Returns the
// number of handlers run. A zero window gives plain run() behaviour.
std::size_t run_main_loop(boost::asio::io_context& io,
                          std::chrono::microseconds idle_window = default_idle_window);

}  // namespace utils
}  // namespace upd
