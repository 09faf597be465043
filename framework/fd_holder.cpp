/*
 * Passes a descriptor between holders, with -1 standing for none.
 */
#include "framework/fd_holder.hpp"

#include <unistd.h>

fd_holder_t& fd_holder_t::operator=(fd_holder_t&& other) noexcept {
    if (this != &other)
        reset(other.release());
    return *this;
}

int fd_holder_t::release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void fd_holder_t::reset(int fd) noexcept {
    // Resetting to the number already held keeps it open.
    if (fd_ >= 0 && fd_ != fd)
        ::close(fd_);
    fd_ = fd;
}
