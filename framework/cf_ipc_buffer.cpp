/*
 * Growth goes through reserve, which replaces the storage and so invalidates pointers taken
 * earlier from data() or extend().
 */
#include "framework/cf_ipc_buffer.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

namespace {
constexpr std::uint64_t max_size = std::numeric_limits<std::uint32_t>::max();
}

void cf_ipc_buffer_t::reserve(std::uint32_t wanted, bool keep) {
    if (wanted <= capacity_)
        return;
    const std::uint64_t grown = static_cast<std::uint64_t>(capacity_) + capacity_ / 2;
    const auto capacity = static_cast<std::uint32_t>(std::min(std::max<std::uint64_t>(grown, wanted), max_size));
    std::unique_ptr<unsigned char[]> data(new unsigned char[capacity]);
    if (keep && size_ > 0)
        std::memcpy(data.get(), data_.get(), size_);
    // Replaced only after allocation and copy, so a throwing new leaves the old storage intact.
    data_ = std::move(data);
    capacity_ = capacity;
}

void cf_ipc_buffer_t::resize_discard(std::uint32_t n) {
    // Zeroed first so that a failed allocation leaves an empty buffer.
    size_ = 0;
    reserve(n, false);
    size_ = n;
}

unsigned char* cf_ipc_buffer_t::extend(std::uint64_t extra) {
    // Subtracting avoids overflow: with 8 bytes held, at most 4294967287 more are accepted.
    if (extra > max_size - size_)
        return nullptr;
    const auto wanted = static_cast<std::uint32_t>(size_ + extra);
    reserve(wanted, true);
    // Taken after reserve, which may move the storage, and before size_ changes.
    unsigned char* tail = data_.get() + size_;
    size_ = wanted;
    return tail;
}

void cf_ipc_buffer_t::swap(cf_ipc_buffer_t& other) noexcept {
    std::swap(capacity_, other.capacity_);
    std::swap(size_, other.size_);
    std::swap(data_, other.data_);
}
