// The check stage of an update run: hashes, with progress reports, the local
// files whose identity no longer matches the hash cache, so that the later
// comparisons are answered from memory. One per run, on the worker thread;
// its digests are also asked for by the run's download lanes at once.
#pragma once

#include <mutex>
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

    // The local paths to check, each once; filled by the updater before `check`.
    void add_path(const std::string& path) { paths_.insert(path); }
    std::set<std::string>& paths() { return paths_; }

    // Hashes every path that changed since it was cached. Stops with
    // synchronizer_t::thread_interrupted_t between two files once the run is
    // cancelled; a stat failure other than ENOENT throws filesystem_error. A
    // file that cannot be read (after the cache's Error line) is left to count
    // as changed.
    void check(progress_t& progress);

    // Raw digests through the cache; empty for a file that does not exist or
    // cannot be read, so that a listed file there is fetched again.
    std::string sha256(const std::string& path);
    std::string md5(const std::string& path);

private:
    template <class Lookup>
    std::string digest(const std::string& path, Lookup&& lookup);

    cache_store_t* cache_;
    utils::synchronizer_t* synchronizer_;
    std::set<std::string> paths_;
    // Paths whose reading failed in this run: not read again.
    std::mutex unreadable_mutex_;
    std::set<std::string> unreadable_;  // guarded by unreadable_mutex_
};

}  // namespace upd
