#include "tools/installer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include <boost/filesystem/operations.hpp>
#include <boost/system/error_code.hpp>

#include "framework/file_utils.hpp"
#include "framework/quoted.hpp"

namespace tavik_tools {

namespace fs = boost::filesystem;

namespace {

// Absolute and without "." or ".." steps: a path that could leave its
// directory lexically never counts as inside it.
bool plain_absolute(const fs::path& path) {
    if (!path.is_absolute())
        return false;
    for (const auto& step : path)
        if (step == "." || step == "..")
            return false;
    return true;
}

// A configured directory as written, without the trailing "/" that the
// service accepts: "/opt/bases/" is "/opt/bases".
fs::path configured_dir(std::string dir) {
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return dir;
}

// The steps of `path` below `dir`, or nothing when it is not strictly inside.
std::optional<fs::path> below(const fs::path& path, const fs::path& dir) {
    auto p = path.begin();
    for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
        if (p == path.end() || *p != *d)
            return std::nullopt;
    }
    if (p == path.end())
        return std::nullopt;
    fs::path rest;
    for (; p != path.end(); ++p)
        rest /= *p;
    return rest;
}

bool lexically_inside(const fs::path& path, const fs::path& dir) { return below(path, dir).has_value(); }

// The directory with its links resolved, as far as it exists.
fs::path resolved(const fs::path& dir) {
    boost::system::error_code ec;
    fs::path result = fs::weakly_canonical(dir, ec);
    return ec ? dir : result;
}

}  // namespace

// What one request has resolved and opened already: its files share a few
// directories, and resolving each one again per file (and walking from "/"
// three times per file) cost more than the renames. Lives for one request, so
// a link planted between requests is seen by the next one.
class installer_t::request_cache_t {
public:
    // resolved(), once per directory.
    const fs::path& resolved_dir(const fs::path& dir) {
        auto it = resolved_.find(dir.native());
        if (it == resolved_.end())
            it = resolved_.emplace(dir.native(), resolved(dir)).first;
        return it->second;
    }

    std::unordered_map<std::string, fs::path> resolved_;
    // Directories opened one step at a time without following a link, by
    // the path of their steps; a descriptor keeps naming the directory it
    // opened, whatever is renamed on the way later.
    std::unordered_map<std::string, int> opened_;

    request_cache_t() = default;
    request_cache_t(const request_cache_t&) = delete;
    request_cache_t& operator=(const request_cache_t&) = delete;
    ~request_cache_t() {
        for (const auto& entry : opened_)
            ::close(entry.second);
    }
};

namespace {

using request_cache_t = installer_t::request_cache_t;

// Inside `dir` both as written and once links in the existing part of the
// path are resolved, so a planted link cannot lead the installer outside.
bool inside(const fs::path& path, const fs::path& dir, request_cache_t& cache) {
    if (!lexically_inside(path, dir))
        return false;
    return lexically_inside(cache.resolved_dir(path.parent_path()) / path.filename(), cache.resolved_dir(dir));
}

kx::Error make_error(kx::ErrorCode code, const std::string& what) {
    kx::Error error;
    error.set_code(code);
    error.set_what(what);
    return error;
}

[[noreturn]] void fail(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, boost::system::error_code(error, boost::system::system_category()));
}

class descriptor_t {
public:
    explicit descriptor_t(int fd) : fd_(fd) {}
    descriptor_t(descriptor_t&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    descriptor_t& operator=(descriptor_t&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~descriptor_t() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

using location_t = installer_t::location_t;

// The directory holding `at`, opened from "/" one step at a time without
// following a link, through the configured directory and below it: the
// installer may run as root, and whoever can replace any directory on the way
// (one inside the update directory, or a parent it can write) must not lead it
// elsewhere. Missing steps are made when `create`; otherwise a missing step
// gives -1. The descriptor belongs to `cache`.
int open_parent(const location_t& at, bool create, request_cache_t& cache) {
    const std::string key = (at.base / at.steps).native();
    const auto known = cache.opened_.find(key);
    if (known != cache.opened_.end())
        return known->second;
    descriptor_t dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0)
        fail("open", "/", errno);
    fs::path reached = "/";
    for (const fs::path* part : {&at.base, &at.steps})
        for (const auto& step : *part) {
            if (step == "/")
                continue;
            reached /= step;
            constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
            int fd = ::openat(dir.get(), step.c_str(), flags);
            if (fd < 0 && errno == ENOENT && create) {
                if (::mkdirat(dir.get(), step.c_str(), 0777) != 0 && errno != EEXIST)
                    fail("create_directory", reached, errno);
                fd = ::openat(dir.get(), step.c_str(), flags);
            }
            if (fd < 0) {
                const int error = errno;
                struct stat st;
                if (::fstatat(dir.get(), step.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                    fail("a symbolic link on the way, not followed", reached, error);
                if (!create && (error == ENOENT || error == ENOTDIR))
                    return -1;
                fail("open", reached, error);
            }
            dir = descriptor_t(fd);
        }
    const int fd = dir.release();
    cache.opened_.emplace(key, fd);
    return fd;
}

// The directory of a staged file, once it holds a regular file (not a link) of that name.
int staged_parent(const location_t& at, const fs::path& source, request_cache_t& cache) {
    const int dir = open_parent(at, false, cache);
    struct stat st;
    if (dir < 0 || ::fstatat(dir, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        fail("not a staged regular file", source, ENOENT);
    return dir;
}

void copy_contents(int in, int out, const fs::path& source, const fs::path& temporary) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = read_some(in, buffer, sizeof(buffer));
        if (n < 0)
            fail("read", source, errno);
        if (n == 0)
            break;
        for (ssize_t off = 0; off < n;) {
            const ssize_t w = write_some(out, buffer + off, static_cast<size_t>(n - off));
            if (w < 0)
                fail("write", temporary, errno);
            off += w;
        }
    }
    if (::fsync(out) != 0)
        fail("fsync", temporary, errno);
}

// Moves the staged file over the destination; across file systems a copy under
// a temporary name is renamed over it, so the installed file is never half
// written. Every name is taken relative to a directory opened without
// following links, and the temporary is created afresh, never written through.
void place(const location_t& from, const fs::path& source, const location_t& to, const fs::path& destination,
           request_cache_t& cache) {
    const int from_dir = staged_parent(from, source, cache);
    const int to_dir = open_parent(to, true, cache);
    if (::renameat(from_dir, from.name.c_str(), to_dir, to.name.c_str()) == 0)
        return;
    if (errno != EXDEV)
        throw fs::filesystem_error("rename", source, destination,
                                   boost::system::error_code(errno, boost::system::system_category()));
    descriptor_t in(::openat(from_dir, from.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (in.get() < 0 || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode))
        fail("not a staged regular file", source, in.get() < 0 ? errno : ENOENT);
    const std::string temporary = ".install-" + to.name.string();
    const fs::path temporary_path = destination.parent_path() / temporary;
    ::unlinkat(to_dir, temporary.c_str(), 0);
    descriptor_t out(
        ::openat(to_dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777));
    if (out.get() < 0)
        fail("open", temporary_path, errno);
    try {
        copy_contents(in.get(), out.get(), source, temporary_path);
        if (::renameat(to_dir, temporary.c_str(), to_dir, to.name.c_str()) != 0)
            fail("rename", temporary_path, errno);
    } catch (...) {
        ::unlinkat(to_dir, temporary.c_str(), 0);
        throw;
    }
    if (::unlinkat(from_dir, from.name.c_str(), 0) != 0)
        fail("remove", source, errno);
}

// True when the path existed and is gone; an empty directory goes too.
bool remove_at(const location_t& at, const fs::path& path, request_cache_t& cache) {
    const int dir = open_parent(at, false, cache);
    if (dir < 0)
        return false;
    if (::unlinkat(dir, at.name.c_str(), 0) == 0)
        return true;
    if (errno == EISDIR && ::unlinkat(dir, at.name.c_str(), AT_REMOVEDIR) == 0)
        return true;
    if (errno == ENOENT || errno == ENOTDIR)
        return false;
    fail("remove", path, errno);
}

}  // namespace

installer_t::installer_t(const kx::UpdateConfig& config) : update_dir_(configured_dir(config.update_dir())) {
    for (const std::string* dir :
         {&config.virus_base_dir(), &config.version_dir(), &config.kxs_dir(), &config.antispam_dir()})
        if (!dir->empty())
            dirs_.push_back(configured_dir(*dir));
    for (const std::string* file : {
             &config.core_engine_path(), &config.antispam_core_path(),
             &config.base_zsl_path(), &config.base_lst_path(), &config.base_zone_ini_path(),
             &config.base_custom_zsl_path(), &config.base_custom_lst_path(),
             &config.base_custom_zone_ini_path(),
             &config.version_zsl_path(), &config.version_lst_path(), &config.version_zone_ini_path(),
             &config.kxs_zsl_path(), &config.kxs_lst_path(), &config.kxs_zone_ini_path(),
             &config.kxs_custom_zsl_path(), &config.kxs_custom_lst_path(),
             &config.kxs_custom_zone_ini_path(),
             &config.antispam_zsl_path(), &config.antispam_lst_path(),
             &config.antispam_zone_ini_path(), &config.antispam_custom_zsl_path(),
             &config.antispam_custom_lst_path(), &config.antispam_custom_zone_ini_path()})
        if (!file->empty())
            files_.emplace_back(*file);
}

bool installer_t::allowed(const fs::path& path) const {
    request_cache_t cache;
    return allowed(path, cache);
}

bool installer_t::allowed(const fs::path& path, request_cache_t& cache) const {
    if (!plain_absolute(path))
        return false;
    for (const auto& file : files_)
        if (plain_absolute(file) && path == file &&
            cache.resolved_dir(path.parent_path()) == cache.resolved_dir(file.parent_path()))
            return true;
    for (const auto& dir : dirs_)
        if (plain_absolute(dir) && inside(path, dir, cache))
            return true;
    return false;
}

bool installer_t::source_allowed(const fs::path& path, request_cache_t& cache) const {
    return !update_dir_.empty() && plain_absolute(path) && plain_absolute(update_dir_) &&
           inside(path, update_dir_, cache);
}

installer_t::location_t installer_t::destination_location(const fs::path& path, request_cache_t& cache) const {
    for (const auto& file : files_)
        if (plain_absolute(file) && path == file)
            return {file.parent_path(), fs::path(), file.filename()};
    for (const auto& dir : dirs_)
        if (plain_absolute(dir) && inside(path, dir, cache)) {
            fs::path rest = *below(path, dir);
            return {dir, rest.parent_path(), rest.filename()};
        }
    throw std::logic_error("not an allowed path");
}

installer_t::location_t installer_t::source_location(const fs::path& path) const {
    fs::path rest = *below(path, update_dir_);
    return {update_dir_, rest.parent_path(), rest.filename()};
}

install_report_t installer_t::install(const kx::InstallRequest& request) const {
    install_report_t report;
    request_cache_t cache;
    for (const auto& path : request.up_to_date())
        report.up_to_date.push_back(path);

    for (const auto& item : request.to_place()) {
        if (!allowed(item.destination(), cache)) {
            report.error = make_error(kx::EC_PERMISSION_DENIED,
                                      "destination outside the configured directories: " + quoted(item.destination()));
            return report;
        }
        if (item.source() != item.destination() && !source_allowed(item.source(), cache)) {
            report.error =
                make_error(kx::EC_PERMISSION_DENIED, "source outside the update directory: " + quoted(item.source()));
            return report;
        }
    }
    for (const auto& path : request.to_remove())
        if (!allowed(path, cache)) {
            report.error =
                make_error(kx::EC_PERMISSION_DENIED, "removal outside the configured directories: " + quoted(path));
            return report;
        }

    try {
        // Every staged file is there before the first is moved: a missing one
        // leaves the installed files as they were.
        for (const auto& item : request.to_place())
            if (item.source() != item.destination())
                staged_parent(source_location(item.source()), item.source(), cache);
        for (const auto& item : request.to_place()) {
            if (item.source() != item.destination())
                place(source_location(item.source()), item.source(), destination_location(item.destination(), cache),
                      item.destination(), cache);
            report.placed.push_back(item);
        }
        for (const auto& path : request.to_remove())
            if (remove_at(destination_location(path, cache), path, cache))
                report.removed.push_back(path);
    } catch (const fs::filesystem_error& e) {
        report.error = make_error(kx::EC_IO_ERROR, e.what());
    }
    return report;
}

}  // namespace tavik_tools
