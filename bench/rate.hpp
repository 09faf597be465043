// Calls per second of a step, for the benchmark programs. Runs on the calling
// thread; each program owns its measurements.
#pragma once

#include <chrono>

namespace tavik_bench {

// Runs `step` repeatedly for about `seconds`, `batch` calls between two looks
// at the clock (so a cheap step is not measured against the clock), and
// returns calls per second.
template <class F>
double rate(double seconds, F&& step, int batch = 1) {
    using clock_type = std::chrono::steady_clock;
    long calls = 0;
    const auto start = clock_type::now();
    const auto until = start + std::chrono::duration<double>(seconds);
    auto now = start;
    do {
        for (int i = 0; i < batch; ++i)
            step();
        calls += batch;
        now = clock_type::now();
    } while (now < until);
    return calls / std::chrono::duration<double>(now - start).count();
}

}  // namespace tavik_bench
