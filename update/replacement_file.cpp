/*
 * Writes new contents into a randomly named, exclusively created file in the target's directory
 * and moves it into place with one rename. The sequence is construct, then write through the
 * descriptor, or close it and let others fill the path, then commit. The committed flag decides
 * what the destructor does, so an exception before the rename succeeds leaves the target as it was
 * and removes the partial file.
 */
#include "update/replacement_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

#include <boost/filesystem/exception.hpp>

#include "framework/errors.hpp"
#include "framework/file_utils.hpp"

namespace upd {

namespace fs = boost::filesystem;

namespace {

// Names are unpredictable so that nothing can be planted at one in advance;
// the exclusive create refuses whatever is there anyway.
std::string random_suffix() {
    static thread_local std::mt19937_64 engine{std::random_device{}()};
    // Sixteen zero-padded hex digits and the terminating null: an engine value of 255 gives
    // 00000000000000ff.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(engine()));
    return text;
}

}  // namespace

replacement_file_t::replacement_file_t(const fs::path& target) : target_(target) {
    const fs::path dir = target.parent_path();
    for (int attempt = 0;; ++attempt) {
        path_ = dir / ("." + target.filename().string() + "." + random_suffix());
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd_ >= 0)
            return;
        // Only a name collision is worth a new suffix; attempts 0 to 16 make 17 tries, then the
        // error is thrown.
        if (errno != EEXIST || attempt == 16)
            throw fs::filesystem_error("open", path_, errno_error_code());
    }
}

replacement_file_t::~replacement_file_t() {
    close();
    if (!committed_)
        ::unlink(path_.c_str());
}

void replacement_file_t::write(const void* data, std::size_t size) {
    boost::system::error_code ec;
    write_all_nothrow(fd_, data, size, ec);
    if (ec)
        throw fs::filesystem_error("write", path_, ec);
}

void replacement_file_t::close() {
    if (fd_ >= 0)
        ::close(fd_);
    // The reset makes a second close harmless, as when the destructor runs after commit.
    fd_ = -1;
}

void replacement_file_t::commit() {
    close();
    if (::rename(path_.c_str(), target_.c_str()) != 0)
        throw fs::filesystem_error("rename", target_, errno_error_code());
    committed_ = true;
}

void replace_file_contents(const fs::path& target, const void* data, std::size_t size) {
    replacement_file_t file(target);
    file.write(data, size);
    file.commit();
}

}  // namespace upd
