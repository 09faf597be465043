// Descriptor utilities shared by the downloaders, list readers, LZMA unpacker and
// the service's state files: reads and writes that ride out EINTR, exact reads,
// complete writes, a file's identity and atomic replacement. Stateless; any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <boost/system/error_code.hpp>

#include "framework/fd_holder.hpp"

// A file's device, inode and change time (seconds), as 32-bit values. A changed
// identity means the file was replaced or modified in place.
struct file_id_t {
    std::uint32_t st_dev;
    std::uint32_t st_ino;
#ifdef st_ctime
    // <sys/stat.h> defines st_ctime as st_ctim.tv_sec; this keeps `id.st_ctime` readable.
    struct {
        std::int32_t tv_sec;
    } st_ctim;
#else
    std::int32_t st_ctime;
#endif
};

bool operator==(const file_id_t& a, const file_id_t& b) noexcept;
inline bool operator!=(const file_id_t& a, const file_id_t& b) noexcept { return !(a == b); }

file_id_t make_file_id(const struct stat& st) noexcept;
bool file_id_changed(const file_id_t& id, const struct stat& st) noexcept;

// One read(2) or write(2), repeated while it fails with EINTR; otherwise its result as
// it is (-1 with errno set on an error, so each caller keeps its own error text).
ssize_t read_some(int fd, void* buffer, std::size_t size) noexcept;
ssize_t write_some(int fd, const void* buffer, std::size_t size) noexcept;

// Reads exactly `size` bytes, retrying after EINTR. End of file first throws
// std::runtime_error("unexpected eof"); an error boost::system::system_error (errno, "read").
void read_all(int fd, void* buffer, std::size_t size);
// The same; the code is EC_UNEXPECTED_EOF ("kx.Error") at end of file, the errno on an
// error, cleared on success.
void read_all_nothrow(int fd, void* buffer, std::size_t size, boost::system::error_code& ec) noexcept;

// Writes all `size` bytes, retrying after EINTR. An error throws boost::system::system_error
// (errno, "write"); a write of 0 bytes before the end ("kx.Error" 125, "write").
void write_all(int fd, const void* buffer, std::size_t size);
void write_all_nothrow(int fd, const void* buffer, std::size_t size, boost::system::error_code& ec) noexcept;

// Makes `path` the file that `write` writes into the descriptor it is given:
// a new "<path>.XXXXXX" (mode 0600, never an existing entry), synced and
// renamed over `path`. A failure keeps the previous file and leaves no
// temporary; a link planted at `path` is replaced, never written through.
// Throws what `write` throws, else boost::system::system_error ("open",
// "fsync", "close" or "rename").
void replace_file_atomically(const std::string& path, const std::function<void(int fd)>& write);

// The whole of the regular file at `path`, opened without following a link
// there and without blocking on a FIFO; false, with `text` untouched, when it
// is no regular file or holds more than `max_size` bytes. The state files
// read it this way. Throws boost::system::system_error ("open", "fstat",
// "read"), or std::runtime_error("unexpected eof") when it shrank meanwhile.
bool read_regular_file(const std::string& path, std::size_t max_size, std::string& text);
