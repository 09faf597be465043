// What the benchmark programs share to compare sides fairly: the spread of a
// side's measurements, and turns that change which side goes first. Runs on the
// calling thread; each program owns its measurements.
#pragma once

#include <algorithm>
#include <cstdio>
#include <vector>

namespace tavik_bench {

struct spread_t {
    double min = 0, median = 0, max = 0;
};

// Min, median and max of a non-empty set of measurements.
inline spread_t spread(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return {v.front(), n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2, v.back()};
}

// One line of a table: the name, then the min, median and max of `v`.
inline void print_spread(const char* what, const std::vector<double>& v) {
    const spread_t s = spread(v);
    std::printf("  %-16s min %10.3f  median %10.3f  max %10.3f\n", what, s.min, s.median, s.max);
}

// Runs both sides of one pair; the side that goes first alternates with `turn`,
// so neither always finds the page cache and the CPU as the other left them.
template <class A, class B>
void in_turns(int turn, A&& a, B&& b) {
    if (turn % 2 == 0) {
        a();
        b();
    } else {
        b();
        a();
    }
}

// Runs every side of one round, the first being side `turn` modulo their
// number and the others following in order, so that no side always goes first.
template <class Side>
void in_rotation(int turn, const std::vector<Side>& sides) {
    const std::size_t n = sides.size();
    for (std::size_t i = 0; i < n; ++i)
        sides[(static_cast<std::size_t>(turn) + i) % n]();
}

}  // namespace tavik_bench
