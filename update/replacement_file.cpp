#include "update/replacement_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>
#include <vector>

#include <boost/filesystem/exception.hpp>

#include "framework/errors.hpp"
#include "framework/file_utils.hpp"
#include "framework/log.hpp"
#include "framework/quoted.hpp"
#include "net/partial_download.hpp"

namespace upd {

namespace fs = boost::filesystem;

namespace {

// Names are unpredictable so that nothing can be planted at one in advance;
// the exclusive create refuses whatever is there anyway.
constexpr std::size_t suffix_size = 16;

std::string random_suffix() {
    static thread_local std::mt19937_64 engine{std::random_device{}()};
    char text[suffix_size + 1];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(engine()));
    return text;
}

}  // namespace

replacement_file_t::replacement_file_t(const fs::path& target) : target_(target) {
    const fs::path dir = target.parent_path();
    for (int attempt = 0;; ++attempt) {
        path_ = dir / ("." + target.filename().string() + "." + random_suffix());
        const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            sink_.emplace(fd, path_);
            return;
        }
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
    try {
        sink_->write(data, size);
    } catch (const boost::system::system_error& e) {
        throw fs::filesystem_error("write", path_, e.code());
    }
}

void replacement_file_t::close() {
    sink_->close();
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

bool is_replacement_name(const std::string& name) {
    // "." + target name + "." + suffix, the target name not empty.
    if (name.size() < suffix_size + 3 || name.front() != '.')
        return false;
    const std::size_t dot = name.size() - suffix_size - 1;
    if (name[dot] != '.')
        return false;
    return std::all_of(name.begin() + dot + 1, name.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void remove_orphaned_replacements(const fs::path& dir) {
    DIR* stream = ::opendir(dir.c_str());
    if (stream == nullptr) {
        log_at(cf_log_t::debug, "Orphaned temporary files: " + quoted(dir) + ": " + errno_error_code().message());
        return;
    }
    const int fd = ::dirfd(stream);
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(stream))
        if (is_replacement_name(entry->d_name) || partial_download_t::is_partial_name(entry->d_name))
            names.emplace_back(entry->d_name);
    for (const std::string& name : names) {
        // A cut large download that may be resumed stays; a partial whose
        // record is torn, foreign or missing is an orphan like any other.
        if (partial_download_t::is_kept_partial(fd, name)) {
            log_at(cf_log_t::debug, "Keeping partial download " + quoted(dir / name));
            continue;
        }
        // Never through a link: the entry itself must be a regular file, and
        // unlinkat removes whatever entry stands there, never a link's target.
        struct stat st;
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (::unlinkat(fd, name.c_str(), 0) == 0)
            log_at(cf_log_t::debug, "Removed orphaned temporary file " + quoted(dir / name));
    }
    ::closedir(stream);
}

}  // namespace upd
