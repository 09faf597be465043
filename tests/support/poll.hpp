// Polls what a peer has written so far (its access log, say) until a condition holds,
// so that tests never guess how long a peer takes. Header-only; runs on the calling
// thread.
#pragma once

#include <chrono>
#include <thread>

namespace tavik_test {

// Calls `read()` every `every` (10 ms unless told) until `done(value)` holds or `limit`
// has passed, and returns the last value read: the caller's assertions then show what
// was there at the end.
template <class Read, class Done>
auto poll_until(Read read, Done done, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto value = read();
    while (!done(value) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(every);
        value = read();
    }
    return value;
}

}  // namespace tavik_test
