// Bench only: the synchronizer's out-of-line members with the spin before
// sleeping taken out, linked ahead of the utils library into http_bench_nospin
// so the hand-off can be measured both ways. The product never links this.
#include "utils/synchronizer.hpp"

namespace upd {
namespace utils {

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

bool synchronizer_t::spin_until_done(const std::atomic<bool>&) const noexcept {
    return false;
}

}  // namespace utils
}  // namespace upd
