#include "utils/synchronizer.hpp"

#include <cstdint>

#include "utils/cpu_relax.hpp"

namespace upd {
namespace utils {

namespace {

// Long enough for a polling main thread to run a posted handler, short enough
// not to matter when it is busy elsewhere.
std::atomic<std::int64_t> spin_window_ns{20000};

}  // namespace

std::atomic<unsigned> synchronizer_t::posted_{0};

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
    std::lock_guard<std::mutex> lock(hooks_mutex_);
    for (const auto& hook : hooks_)
        hook.second();
}

synchronizer_t::hook_id_t synchronizer_t::add_interrupt_hook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(hooks_mutex_);
    const hook_id_t id = next_hook_++;
    // An interrupt that set the flag but has not reached the hooks yet runs
    // this one a second time: harmless for a posted cancel.
    if (interrupted())
        hook();
    hooks_.emplace(id, std::move(hook));
    return id;
}

void synchronizer_t::remove_interrupt_hook(hook_id_t id) {
    std::lock_guard<std::mutex> lock(hooks_mutex_);
    hooks_.erase(id);
}

void synchronizer_t::throw_if_interrupted() {
    std::lock_guard<std::mutex> lock(*mutex_);
    if (interrupted_)
        throw thread_interrupted_t();
}

void synchronizer_t::sleep_for(std::chrono::nanoseconds pause) {
    std::unique_lock<std::mutex> lock(*mutex_);
    cond_->wait_for(lock, pause, [this] { return interrupted_; });
    if (interrupted_)
        throw thread_interrupted_t();
}

void synchronizer_t::set_spin_window(std::chrono::nanoseconds window) noexcept {
    spin_window_ns.store(window.count() < 0 ? 0 : window.count(), std::memory_order_relaxed);
}

bool synchronizer_t::spin_until_done(const std::atomic<bool>& done) const noexcept {
    const auto window = std::chrono::nanoseconds(spin_window_ns.load(std::memory_order_relaxed));
    if (window.count() == 0)
        return false;
    const auto give_up = std::chrono::steady_clock::now() + window;
    for (unsigned i = 0;; ++i) {
        if (done.load(std::memory_order_acquire) || interrupted_flag_.load(std::memory_order_acquire))
            return true;
        cpu_relax();
        // Reading the clock costs more than a pause; look at it now and then.
        if ((i & 15) == 15 && std::chrono::steady_clock::now() >= give_up)
            return false;
    }
}

}  // namespace utils
}  // namespace upd
