#include "framework/ownership.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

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

void log_taken(const fs::path& path) {
    if (log_threshold <= cf_log_t::debug) {
        std::ostringstream text;
        text << "Ownership taken: " << path;
        log_write(cf_log_t::debug, text.str());
    }
}

bool wants_change(const struct stat& st, uid_t uid, gid_t gid) {
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
        return false;  // links, devices, pipes and sockets stay as they are
    return st.st_uid != uid || st.st_gid != gid;
}

// Reaches the entries of the tree through descriptors of their directories, each opened
// from its parent without following a link. The tree belongs to the user already (an
// earlier start gave it away), so the user could swap a sub-directory for a link to
// /etc while we walk; a full path would then hand files outside the tree to the user.
// The descriptors of the current chain of directories are kept for the next entries.
class tree_walk_t {
public:
    tree_walk_t(const fs::path& top, const struct stat& top_st) {
        const int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            throw fs::filesystem_error("lstat", top, errno_code(errno));
        chain_.push_back(level_t{std::string(), fd_holder_t(fd)});
        struct stat st;
        // The top was replaced since it was looked at: walk nothing of the new one.
        if (::fstat(fd, &st) != 0 || st.st_dev != top_st.st_dev || st.st_ino != top_st.st_ino)
            throw fs::filesystem_error("lstat", top, errno_code(ENOENT));
    }

    int top_fd() const { return chain_.front().fd.get(); }

    // The descriptor of the directory that holds `entry`, found `depth` levels below the top.
    int parent_of(const fs::path& entry, int depth) {
        std::vector<std::string> names(static_cast<std::size_t>(depth));
        fs::path p = entry.parent_path();
        for (int k = depth - 1; k >= 0; --k, p = p.parent_path())
            names[static_cast<std::size_t>(k)] = p.filename().string();
        std::size_t keep = 1;
        while (keep < chain_.size() && keep - 1 < names.size() && chain_[keep].name == names[keep - 1])
            ++keep;
        chain_.resize(keep);
        for (std::size_t k = keep - 1; k < names.size(); ++k) {
            const int fd = ::openat(chain_.back().fd.get(), names[k].c_str(),
                                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0)
                throw fs::filesystem_error("lstat", entry, errno_code(errno));
            chain_.push_back(level_t{names[k], fd_holder_t(fd)});
        }
        return chain_.back().fd.get();
    }

private:
    struct level_t {
        std::string name;
        fd_holder_t fd;
    };
    std::vector<level_t> chain_;
};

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
    fs::recursive_directory_iterator it(directory), end;
    tree_walk_t walk(directory, top);
    for (; it != end; ++it) {
        const fs::path& entry = it->path();
        const int parent = walk.parent_of(entry, it.depth());
        const std::string name = entry.filename().string();
        struct stat st;
        if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            throw fs::filesystem_error("lstat", entry, errno_code(errno));
        if (!wants_change(st, uid, gid))
            continue;
        // Never follows a link, should the name have been swapped for one since.
        if (::fchownat(parent, name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0)
            throw fs::filesystem_error("chown", entry, errno_code(errno));
        log_taken(entry);
    }
    if (wants_change(top, uid, gid)) {
        if (::fchown(walk.top_fd(), uid, gid) != 0)
            throw fs::filesystem_error("chown", directory, errno_code(errno));
        log_taken(directory);
    }
}
