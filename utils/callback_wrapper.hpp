// Makes completion callbacks harmless once their owner no longer wants them.
// Owned by the scheduler, the statistics store and the worker; used and
// cancelled on the main thread only, so it takes no lock.
#pragma once

#include <functional>
#include <memory>
#include <utility>

namespace upd {
namespace utils {

class callback_wrapper_t {
public:
    callback_wrapper_t() : cancelled_(std::make_shared<bool>(false)) {}

    // Returns a callback that runs `cb` unless `cancel` is called before it fires.
    // Wrapping after a cancel starts a new generation that runs normally.
    template <class R, class... Args>
    std::function<void(Args...)> wrap_cb(const std::function<R(Args...)>& cb) {
        if (*cancelled_)
            cancelled_ = std::make_shared<bool>(false);
        return [cb, flag = cancelled_](Args... args) {
            if (!*flag)
                cb(std::move(args)...);
        };
    }

    // Every callback wrapped since the last renewal of the flag stops running.
    void cancel() noexcept { *cancelled_ = true; }

private:
    std::shared_ptr<bool> cancelled_;
};

}  // namespace utils
}  // namespace upd
