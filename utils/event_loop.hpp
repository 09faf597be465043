// Runs the main thread's event loop. Between handlers it keeps polling for a
// short while before it blocks, so that a worker's synchronized hand-off (one
// per 4 KiB read of a download) is picked up without a wake-up of a sleeping
// thread, which costs far more than the handler itself. Called on the main
// thread by the process entry (and by tests that play the main thread).
#pragma once

#include <cstddef>

#include <boost/asio/io_context.hpp>

namespace upd {
namespace utils {

// Idle polls after the last handler before the loop blocks again: about a
// tenth of a millisecond, longer than a worker needs between two reads.
constexpr int default_idle_polls = 4000;

// Like io_context::run(): returns when the loop is stopped or runs out of
// work; an exception from a handler leaves it the same way. Returns the
// number of handlers run. `idle_polls` 0 gives plain run() behaviour.
std::size_t run_main_loop(boost::asio::io_context& io, int idle_polls = default_idle_polls);

}  // namespace utils
}  // namespace upd
