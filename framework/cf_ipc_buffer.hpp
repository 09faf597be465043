// A growable byte buffer of the IPC link (read, pending and in-flight). Grows to the
// larger of 1.5 times its capacity and the size asked for, never shrinks; sizes stay
// within 32 bits and are computed in 64 bits so they cannot wrap. Used on the link's
// event-loop thread only; owned by the link.
#pragma once

#include <cstdint>
#include <memory>

class cf_ipc_buffer_t {
public:
    cf_ipc_buffer_t() = default;
    cf_ipc_buffer_t(const cf_ipc_buffer_t&) = delete;
    cf_ipc_buffer_t& operator=(const cf_ipc_buffer_t&) = delete;

    std::uint32_t capacity() const noexcept { return capacity_; }
    std::uint32_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    unsigned char* data() noexcept { return data_.get(); }
    const unsigned char* data() const noexcept { return data_.get(); }

    // Size 0; the storage is kept for reuse.
    void clear() noexcept { size_ = 0; }

    // Makes the size `n`; the old contents are not kept when it must grow.
    void resize_discard(std::uint32_t n);

    // Adds `extra` (> 0) bytes behind the contents (kept) and returns where they start, or
    // nullptr, with nothing changed, when the total would not fit in 32 bits.
    unsigned char* extend(std::uint64_t extra);

    void swap(cf_ipc_buffer_t& other) noexcept;

private:
    void reserve(std::uint32_t wanted, bool keep);

    std::uint32_t capacity_ = 0;
    std::uint32_t size_ = 0;
    std::unique_ptr<unsigned char[]> data_;
};
