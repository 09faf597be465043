// The process-wide cache of local file digests (SHA-256 and MD5), keyed by path
// and remembered with the device, inode and change time they were computed
// from; kept across restarts in "tavik-update.cache" in the update directory.
// Owned by the service object; used by the worker thread (lookups) and the main
// thread (reload), serialised by one mutex.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include <boost/filesystem/path.hpp>

#include "framework/file_utils.hpp"

namespace kx {
class UpdateConfig;
}

namespace upd {

class cache_store_t {
public:
    struct record_t {
        file_id_t id;        // identity of the file when the digests were taken
        std::string sha256;  // raw, 32 bytes
        std::string md5;     // raw, 16 bytes
    };

    struct hash_info_t {
        std::string sha256;  // raw; empty for a missing file
        std::string md5;     // raw; empty for a missing file
        std::uint32_t size = 0;  // low 32 bits of the file size
    };

    // Seconds since 1970 (UTC); the service reads time(), tests a clock of their own.
    using clock_fn_t = std::function<std::time_t()>;

    explicit cache_store_t(clock_fn_t now = nullptr);
    ~cache_store_t();
    cache_store_t(const cache_store_t&) = delete;
    cache_store_t& operator=(const cache_store_t&) = delete;

    // Main thread, once: takes the shared configuration (not owned) and loads
    // the cache file of its update directory.
    void set_config(const kx::UpdateConfig* config);

    // Main thread, on every later configuration: saves the current file and
    // loads the one of the (possibly new) update directory.
    void reload();

    // Raw digests of the file; read from disk only when the file has no record
    // or its identity changed. Empty for a file that does not exist. A file that
    // cannot be read throws kx::EC_IO_ERROR after an Error line.
    std::string get_sha256(const std::string& path);
    std::string get_md5(const std::string& path);

    // The stored identity of the path, all zero without a record. Reads nothing.
    file_id_t get_file_id(const std::string& path);

private:
    hash_info_t lookup(const std::string& path);
    static hash_info_t hash_file(const std::string& path);
    void load();
    void save();

    clock_fn_t now_;
    const kx::UpdateConfig* config_;
    boost::filesystem::path path_;
    std::map<std::string, record_t> records_;
    std::mutex mutex_;
};

}  // namespace upd
