#include "update/file_checker.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

#include <boost/filesystem/exception.hpp>

#include "framework/file_utils.hpp"
#include "update/cache_store.hpp"
#include "update/progress.hpp"
#include "utils/synchronizer.hpp"

namespace upd {

file_checker_t::file_checker_t(cache_store_t* cache_, utils::synchronizer_t* synchronizer_)
    : cache(cache_), synchronizer(synchronizer_) {}

void file_checker_t::check(progress_t& progress) {
    std::vector<std::pair<const std::string*, std::uint32_t>> changed;
    for (const std::string& path : paths) {
        synchronizer->throw_if_interrupted();
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) {
            if (errno == ENOENT)
                continue;
            throw boost::filesystem::filesystem_error(
                "stat", path, boost::system::error_code(errno, boost::system::system_category()));
        }
        if (file_id_changed(cache->get_file_id(path), st))
            changed.emplace_back(&path, static_cast<std::uint32_t>(st.st_size));
    }

    std::uint32_t total = 0;
    for (const auto& entry : changed)
        total += entry.second;
    progress.begin_check(total);

    std::uint32_t done = 0;
    for (const auto& entry : changed) {
        synchronizer->throw_if_interrupted();
        progress.set_bytes_checked(done);
        cache->get_sha256(*entry.first);  // hashes and refreshes the cache
        done += entry.second;
    }
    progress.set_bytes_checked(done);
}

std::string file_checker_t::sha256(const std::string& path) { return cache->get_sha256(path); }

std::string file_checker_t::md5(const std::string& path) { return cache->get_md5(path); }

}  // namespace upd
