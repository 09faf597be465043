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
#include "framework/errors.hpp"
#include "framework/fd_holder.hpp"
#include "framework/log.hpp"
#include "framework/quoted.hpp"

namespace fs = boost::filesystem;

namespace {

struct stat lstat_or_throw(const fs::path& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        throw fs::filesystem_error("lstat", path, errno_error_code());
    return st;
}

void log_taken(const fs::path& path) {
    if (log_threshold <= cf_log_t::debug)
        log_write(cf_log_t::debug, "Ownership taken: " + quoted(path));
}

bool wants_change(const struct stat& st, uid_t uid, gid_t gid) {
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
        return false;  // links, devices, pipes and sockets stay as they are
    return st.st_uid != uid || st.st_gid != gid;
}

// A second name of someone else's file may have been planted in the tree (a hard link to
// /etc/shadow, say): the name is not the file's only one, so the file is not given away.
bool planted_link(const struct stat& st, uid_t uid, const fs::path& entry) {
    if (!S_ISREG(st.st_mode) || st.st_nlink <= 1 || st.st_uid == uid)
        return false;
    if (log_threshold <= cf_log_t::warning) {
        std::ostringstream text;
        text << "Ownership not taken: " << entry << " has " << st.st_nlink << " links and belongs to user "
             << st.st_uid;
        log_write(cf_log_t::warning, text.str());
    }
    return true;
}

// Judges and changes an entry through one descriptor, so that a name swapped after the
// look (for a hard link or a link) cannot be what is given away. Never blocks on a FIFO
// and never takes a terminal; what is no directory or file by then is left alone.
void take_entry(int parent, const std::string& name, const fs::path& entry, uid_t uid, gid_t gid) {
    fd_holder_t fd(::openat(parent, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ELOOP || errno == ENXIO)
            return;  // a symbolic link or a socket now
        throw fs::filesystem_error("open", entry, errno_error_code());
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0)
        throw fs::filesystem_error("lstat", entry, errno_error_code());
    if (!wants_change(st, uid, gid) || planted_link(st, uid, entry))
        return;
    if (::fchown(fd.get(), uid, gid) != 0)
        throw fs::filesystem_error("chown", entry, errno_error_code());
    log_taken(entry);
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
            throw fs::filesystem_error("lstat", top, errno_error_code());
        chain_.push_back(level_t{std::string(), fd_holder_t(fd)});
        struct stat st;
        // The top was replaced since it was looked at: walk nothing of the new one.
        if (::fstat(fd, &st) != 0 || st.st_dev != top_st.st_dev || st.st_ino != top_st.st_ino)
            throw fs::filesystem_error("lstat", top, errno_error_code(ENOENT));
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
                throw fs::filesystem_error("lstat", entry, errno_error_code());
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
        throw fs::filesystem_error("open", path, errno_error_code());
    }
    if (::fchown(fd.get(), static_cast<uid_t>(user.uid), static_cast<gid_t>(user_spec_gid(user))) != 0) {
        const int err = errno;
        if (log_threshold <= cf_log_t::debug)
            log_write(cf_log_t::debug, std::string("fchown: ") + std::strerror(err) + ": " + quoted(path));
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
            throw fs::filesystem_error("lstat", entry, errno_error_code());
        if (wants_change(st, uid, gid))
            take_entry(parent, name, entry, uid, gid);
    }
    if (wants_change(top, uid, gid)) {
        if (::fchown(walk.top_fd(), uid, gid) != 0)
            throw fs::filesystem_error("chown", directory, errno_error_code());
        log_taken(directory);
    }
}
