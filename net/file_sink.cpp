/*
 * Appends bytes to an open file, feeding them to a running SHA-256 and counting them. The flag
 * finished_ ties the methods together: sha256() and replaced() set it, write() then refuses, and
 * restart() clears it.
 */
#include "net/file_sink.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

#include <boost/filesystem/exception.hpp>

#include "framework/errors.hpp"
#include "framework/file_utils.hpp"

namespace upd {

file_sink_t::file_sink_t(int fd, boost::filesystem::path path, bool digest)
    : fd_(fd), path_(std::move(path)), hashing_(digest) {}

void file_sink_t::write(const void* data, std::size_t size) {
    // The digest, once taken, would no longer cover the file.
    if (finished_)
        throw std::logic_error("file_sink_t: write after the digest");
    write_all(fd(), data, size);
    if (hashing_)
        digest_.update(data, size);
    size_ += size;
}

void file_sink_t::restart() {
    // Nothing written and no digest taken: the file and the digest are new.
    if (size_ == 0 && !finished_)
        return;
    finished_ = false;
    if (hashing_)
        digest_.restart();
    // Reached with size 0 when a digest was taken of an empty file: the digest had to restart, but
    // there is nothing to cut off.
    if (size_ == 0)
        return;
    if (::ftruncate(fd(), 0) != 0 || ::lseek(fd(), 0, SEEK_SET) != 0)
        throw boost::filesystem::filesystem_error("truncate", path_, errno_error_code());
    size_ = 0;
}

void file_sink_t::replaced(const std::string& sha256) {
    // Never through a link planted in the meantime, and only a regular file.
    fd_holder_t fd(::open(path_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0)
        throw boost::filesystem::filesystem_error("open", path_, errno_error_code());
    if (!S_ISREG(st.st_mode))
        throw boost::filesystem::filesystem_error("open", path_, kx::make_error_code(kx::EC_NOT_A_REGULAR_FILE));
    if (::lseek(fd.get(), 0, SEEK_END) < 0)
        throw boost::filesystem::filesystem_error("open", path_, errno_error_code());
    // The members change only after the checks above, so a failure keeps the old descriptor, size
    // and digest.
    fd_ = std::move(fd);
    size_ = static_cast<std::uint64_t>(st.st_size);
    sha256_ = sha256;
    finished_ = true;
}

const std::string& file_sink_t::sha256() {
    // After replaced() the caller's digest is returned even by a sink that takes none itself.
    if (!hashing_ && !finished_)
        throw std::logic_error("file_sink_t: no digest taken");
    if (!finished_) {
        // The digest is finished once; later calls return the stored value.
        sha256_ = digest_.finish().front();
        finished_ = true;
    }
    return sha256_;
}

}  // namespace upd
