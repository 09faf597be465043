#include "utils/synchronizer.hpp"

#include "utils/cpu_relax.hpp"

namespace upd {
namespace utils {

namespace {

// About 10 µs of pause instructions: long enough for an idle main thread to run
// a posted handler, short enough not to matter when it is busy.
std::atomic<int> spin_rounds{4000};

}  // namespace

const char* synchronizer_t::thread_interrupted_t::what() const noexcept {
    return "Thread interrupted";
}

synchronizer_t::synchronizer_t()
    : mutex_(std::make_shared<std::mutex>()), cond_(std::make_shared<std::condition_variable>()) {}

void synchronizer_t::interrupt() {
    {
        std::lock_guard<std::mutex> lock(*mutex_);
        interrupted_ = true;
        interrupted_flag_.store(true, std::memory_order_release);
    }
    cond_->notify_all();
}

void synchronizer_t::throw_if_interrupted() {
    std::lock_guard<std::mutex> lock(*mutex_);
    if (interrupted_)
        throw thread_interrupted_t();
}

void synchronizer_t::set_spin_rounds(int rounds) noexcept {
    spin_rounds.store(rounds < 0 ? 0 : rounds, std::memory_order_relaxed);
}

bool synchronizer_t::spin_until_done(const std::atomic<bool>& done) const noexcept {
    const int rounds = spin_rounds.load(std::memory_order_relaxed);
    for (int i = 0; i < rounds; ++i) {
        if (done.load(std::memory_order_acquire) || interrupted_flag_.load(std::memory_order_acquire))
            return true;
        cpu_relax();
    }
    return false;
}

}  // namespace utils
}  // namespace upd
