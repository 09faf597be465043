// The check stage of an update run: hashes, with progress reports, the local
// files whose identity no longer matches the hash cache, so that the later
// comparisons are answered from memory. One per run, on the worker thread.
#pragma once

#include <set>
#include <string>

namespace upd {

class cache_store_t;
class progress_t;

namespace utils {
class synchronizer_t;
}

class file_checker_t {
public:
    file_checker_t(cache_store_t* cache, utils::synchronizer_t* synchronizer);

    // Hashes every path of `paths` that changed since it was cached. Stops with
    // synchronizer_t::thread_interrupted_t between two files once the run is
    // cancelled; a stat failure other than ENOENT throws filesystem_error.
    void check(progress_t& progress);

    // Raw digests through the cache; empty for a file that does not exist.
    std::string sha256(const std::string& path);
    std::string md5(const std::string& path);

    cache_store_t* cache;
    utils::synchronizer_t* synchronizer;
    std::set<std::string> paths;  // filled by the updater before `check`
};

}  // namespace upd
