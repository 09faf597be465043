// Owns one file descriptor and closes it when it goes out of scope.
// Used on whatever thread opened the descriptor; the holder is its only owner.
#pragma once

class fd_holder_t {
public:
    explicit fd_holder_t(int fd = -1) noexcept : fd_(fd) {}
    ~fd_holder_t() { reset(); }

    fd_holder_t(const fd_holder_t&) = delete;
    fd_holder_t& operator=(const fd_holder_t&) = delete;
    fd_holder_t(fd_holder_t&& other) noexcept : fd_(other.release()) {}
    fd_holder_t& operator=(fd_holder_t&& other) noexcept;

    int get() const noexcept { return fd_; }
    // Gives the descriptor up without closing it.
    int release() noexcept;
    // Closes the held descriptor (the result is ignored) and holds `fd` instead.
    void reset(int fd = -1) noexcept;

private:
    int fd_;
};
