/*
 * Moves whole buffers through file descriptors and builds two file operations on that: replacing a
 * file in one step and reading a small regular file. Single calls retry on EINTR, a shared loop
 * turns them into full transfers that report through an error_code, and the throwing forms wrap
 * that loop. Separately, a file's identity is kept as device, inode and change time so that a
 * later stat can show whether it changed.
 */
#include "framework/file_utils.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include <boost/system/system_error.hpp>

#include "framework/cf_proto_error_impl.hpp"
#include "framework/errors.hpp"

bool operator==(const file_id_t& a, const file_id_t& b) noexcept {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_ctime == b.st_ctime;
}

file_id_t make_file_id(const struct stat& st) noexcept {
    file_id_t id{};
    id.st_dev = static_cast<std::uint32_t>(st.st_dev);
    id.st_ino = static_cast<std::uint32_t>(st.st_ino);
    id.st_ctime = static_cast<std::int32_t>(st.st_ctime);
    return id;
}

bool file_id_changed(const file_id_t& id, const struct stat& st) noexcept {
    // Compares after the same narrowing to 32 bits; raw stat fields could differ from a stored id
    // just by their width.
    return id != make_file_id(st);
}

ssize_t read_some(int fd, void* buffer, std::size_t size) noexcept {
    ssize_t n;
    do
        n = ::read(fd, buffer, size);
    while (n < 0 && errno == EINTR);
    return n;
}

ssize_t write_some(int fd, const void* buffer, std::size_t size) noexcept {
    ssize_t n;
    do
        n = ::write(fd, buffer, size);
    while (n < 0 && errno == EINTR);
    return n;
}

namespace {

// The loop both directions share: move on after a short transfer, and report a
// transfer of 0 bytes as `on_zero`.
template <class Transfer, class Byte>
void transfer_all(Transfer transfer, int fd, Byte* p, std::size_t size, kx::ErrorCode on_zero,
                  boost::system::error_code& ec) noexcept {
    // With size 10 and a first transfer of 4, p moves on by 4 and 6 bytes remain. A size of 0
    // makes no call and ends with ec cleared.
    while (size > 0) {
        const ssize_t n = transfer(fd, p, size);
        if (n < 0) {
            ec.assign(errno, boost::system::system_category());
            return;
        }
        if (n == 0) {
            ec = kx::make_error_code(on_zero);
            return;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    ec.clear();
}

}  // namespace

void read_all_nothrow(int fd, void* buffer, std::size_t size, boost::system::error_code& ec) noexcept {
    transfer_all(read_some, fd, static_cast<char*>(buffer), size, kx::EC_UNEXPECTED_EOF, ec);
}

void read_all(int fd, void* buffer, std::size_t size) {
    boost::system::error_code ec;
    read_all_nothrow(fd, buffer, size, ec);
    // End of file surfaces as a plain runtime_error, so a handler for system_error alone does not
    // catch it.
    if (ec == kx::make_error_code(kx::EC_UNEXPECTED_EOF))
        throw std::runtime_error("unexpected eof");
    if (ec)
        throw boost::system::system_error(ec, "read");
}

void write_all_nothrow(int fd, const void* buffer, std::size_t size, boost::system::error_code& ec) noexcept {
    transfer_all(write_some, fd, static_cast<const char*>(buffer), size, kx::EC_UNEXPECTED_ERROR, ec);
}

void write_all(int fd, const void* buffer, std::size_t size) {
    boost::system::error_code ec;
    write_all_nothrow(fd, buffer, size, ec);
    if (ec)
        throw boost::system::system_error(ec, "write");
}

void replace_file_atomically(const std::string& path, const std::function<void(int fd)>& write) {
    // The temporary name sits beside the target, which keeps rename() within one directory.
    std::string temp = path + ".XXXXXX";
    fd_holder_t fd(::mkostemp(&temp[0], O_CLOEXEC));
    if (fd.get() < 0)
        throw boost::system::system_error(errno_error_code(), "open");
    try {
        write(fd.get());
        // Flushed before the rename, so the new name does not go to data that failed to reach the
        // disk.
        if (::fsync(fd.get()) != 0)
            throw boost::system::system_error(errno_error_code(), "fsync");
        // release() comes first so that the holder cannot close the same number again if close()
        // fails.
        if (::close(fd.release()) != 0)
            throw boost::system::system_error(errno_error_code(), "close");
        if (::rename(temp.c_str(), path.c_str()) != 0)
            throw boost::system::system_error(errno_error_code(), "rename");
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
}

bool read_regular_file(const std::string& path, std::size_t max_size, std::string& text) {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer before the type check below;
    // O_NOFOLLOW makes a symbolic link as last component fail.
    fd_holder_t fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0)
        throw boost::system::system_error(errno_error_code(), "open");
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        throw boost::system::system_error(errno_error_code(), "fstat");
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > max_size)
        return false;
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    read_all(fd.get(), &bytes[0], bytes.size());
    // Assigned only after the full read, so text is unchanged on false or on a throw.
    text = std::move(bytes);
    return true;
}
