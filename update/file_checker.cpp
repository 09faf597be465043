#include "update/file_checker.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

#include <boost/filesystem/exception.hpp>

#include "framework/errors.hpp"
#include "framework/file_utils.hpp"
#include "update/cache_store.hpp"
#include "update/progress.hpp"
#include "utils/synchronizer.hpp"

namespace upd {

file_checker_t::file_checker_t(cache_store_t* cache, utils::synchronizer_t* synchronizer)
    : cache_(cache), synchronizer_(synchronizer) {}

void file_checker_t::check(progress_t& progress) {
    // Points into `paths_`, which must not change during the check.
    std::vector<std::pair<const std::string*, std::uint32_t>> changed;
    for (const std::string& path : paths_) {
        synchronizer_->throw_if_interrupted();
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) {
            if (errno == ENOENT)
                continue;
            throw boost::filesystem::filesystem_error("stat", path, errno_error_code());
        }
        if (file_id_changed(cache_->get_file_id(path), st))
            changed.emplace_back(&path, static_cast<std::uint32_t>(st.st_size));
    }

    std::uint32_t total = 0;
    for (const auto& entry : changed)
        total += entry.second;
    progress.begin_check(total);

    std::uint32_t done = 0;
    for (const auto& entry : changed) {
        synchronizer_->throw_if_interrupted();
        progress.set_bytes_checked(done);
        // An unreadable file yields an empty digest here, so the loop goes on.
        sha256(*entry.first);  // hashes and refreshes the cache
        // Adds the size seen by stat, even for an unreadable file, so the last report equals the
        // total: sizes 1000, 3000 and 500 end at 4500.
        done += entry.second;
    }
    progress.set_bytes_checked(done);
}

// The cache has written its Error line when it throws the bare code.
template <class Lookup>
std::string file_checker_t::digest(const std::string& path, Lookup&& lookup) {
    {
        std::lock_guard<std::mutex> lock(unreadable_mutex_);
        if (unreadable_.count(path) != 0)
            return std::string();
    }
    try {
        return lookup(path);
    } catch (kx::ErrorCode) {
        std::lock_guard<std::mutex> lock(unreadable_mutex_);
        unreadable_.insert(path);
        return std::string();
    }
}

std::string file_checker_t::sha256(const std::string& path) {
    return digest(path, [this](const std::string& p) { return cache_->get_sha256(p); });
}

std::string file_checker_t::md5(const std::string& path) {
    return digest(path, [this](const std::string& p) { return cache_->get_md5(p); });
}

}  // namespace upd
