#include "framework/ownership.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>

#include "framework/cf_proto_error_impl.hpp"
#include "framework/fd_holder.hpp"
#include "framework/log.hpp"

namespace fs = boost::filesystem;

namespace {

boost::system::error_code errno_code(int err) {
    return boost::system::error_code(err, boost::system::system_category());
}

struct stat lstat_or_throw(const fs::path& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        throw fs::filesystem_error("lstat", path, errno_code(errno));
    return st;
}

// Gives one entry to the user unless it already belongs to it. Only directories and
// regular files are handled; the change never follows a symbolic link, so an entry
// swapped for a link after the lstat() cannot hand the link's target away.
void give_entry(const fs::path& path, const struct stat& st, uid_t uid, gid_t gid) {
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
        return;
    if (st.st_uid == uid && st.st_gid == gid)
        return;
    if (::fchownat(AT_FDCWD, path.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0)
        throw fs::filesystem_error("chown", path, errno_code(errno));
    if (log_threshold <= cf_log_t::debug) {
        std::ostringstream text;
        text << "Ownership taken: " << path;
        log_write(cf_log_t::debug, text.str());
    }
}

}  // namespace

void create_file_for_user(user_spec_t& user, const fs::path& path, mode_t mode) {
    fd_holder_t fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (fd.get() < 0) {
        if (errno == EEXIST)
            return;
        throw fs::filesystem_error("open", path, errno_code(errno));
    }
    if (::fchown(fd.get(), static_cast<uid_t>(user.uid), static_cast<gid_t>(user_spec_gid(user))) != 0) {
        const int err = errno;
        if (log_threshold <= cf_log_t::debug) {
            std::ostringstream text;
            text << "fchown: " << std::strerror(err) << ": " << path;
            log_write(cf_log_t::debug, text.str());
        }
    }
}

void take_ownership(user_spec_t& user, const fs::path& directory) {
    const struct stat top = lstat_or_throw(directory);
    if (!S_ISDIR(top.st_mode))
        throw fs::filesystem_error("take_ownership", directory, kx::make_error_code(kx::EC_NOT_A_DIRECTORY));

    const uid_t uid = static_cast<uid_t>(user.uid);
    const gid_t gid = static_cast<gid_t>(user_spec_gid(user));

    // Symbolic links are not followed (the default options).
    for (fs::recursive_directory_iterator it(directory), end; it != end; ++it) {
        const fs::path& entry = it->path();
        give_entry(entry, lstat_or_throw(entry), uid, gid);
    }
    give_entry(directory, top, uid, gid);
}
