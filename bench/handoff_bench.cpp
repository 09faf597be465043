// The cost of one synchronized hand-off from a worker to the main thread (post
// through the strand, run there, wake the worker), with no network in the way,
// in each waiting mode of the worker and of the main loop.
// Run by hand: handoff_bench [round trips]
#include <chrono>
#include <cstdio>
#include <string>

#include "tests/support/main_loop.hpp"
#include "utils/event_loop.hpp"
#include "utils/synchronizer.hpp"

namespace {

double round_trip_us(int count, std::chrono::microseconds worker_spin, std::chrono::microseconds main_window) {
    upd::utils::synchronizer_t::set_spin_window(worker_spin);
    tavik_test::main_loop_t main_loop(main_window);

    upd::utils::synchronizer_t synchronizer;
    std::uint64_t counter = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i)
        synchronizer.run_and_wait(main_loop.strand, [&] { ++counter; });
    const auto elapsed = std::chrono::steady_clock::now() - start;

    main_loop.stop();
    return std::chrono::duration<double, std::micro>(elapsed).count() / count;
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::stoi(argv[1]) : 100000;
    using std::chrono::microseconds;
    struct mode_t {
        const char* name;
        microseconds worker_spin, main_window;
    } const modes[] = {
        {"plain wait (worker sleeps, main loop blocks)", microseconds(0), microseconds(0)},
        {"worker spins, main loop blocks", microseconds(20), microseconds(0)},
        {"worker spins, main loop watches for hand-offs (the service's loop)", microseconds(20),
         upd::utils::default_idle_window},
    };
    for (const auto& mode : modes)
        std::printf("%-68s %8.2f us per round trip\n", mode.name,
                    round_trip_us(count, mode.worker_spin, mode.main_window));
    return 0;
}
