#include "update/cache_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>

#include "framework/errors.hpp"
#include "framework/log.hpp"
#include "framework/quoted.hpp"
#include "schemas/upd_cache.pb.h"
#include "schemas/update_config.pb.h"
#include "utils/digest.hpp"

namespace upd {

namespace {

const char cache_file_name[] = "tavik-update.cache";
constexpr std::size_t block_size = 8192;

[[noreturn]] void throw_errno(const char* what) {
    throw boost::system::system_error(errno_error_code(), what);
}

// The words of this cache's Error line for a failed OpenSSL step.
const digest_failures_t digest_failures{"digest initialisation failed", "digest update failed",
                                        "digest finalisation failed"};

}  // namespace

cache_store_t::cache_store_t(clock_fn_t now)
    : now_(now ? std::move(now) : clock_fn_t([] { return std::time(nullptr); })), config_(nullptr) {}

cache_store_t::~cache_store_t() {
    // Every other user of the store is gone by now (the worker has been joined).
    if (!path_.empty())
        save();
}

void cache_store_t::set_config(const kx::UpdateConfig* new_config) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        config_ = new_config;
    }
    reload();
}

void cache_store_t::reload() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!path_.empty())
        save();
    path_ = boost::filesystem::path(config_->update_dir()) / cache_file_name;
    load();
}

std::string cache_store_t::get_sha256(const std::string& file) {
    std::lock_guard<std::mutex> lock(mutex_);
    return lookup(file).sha256;
}

std::string cache_store_t::get_md5(const std::string& file) {
    std::lock_guard<std::mutex> lock(mutex_);
    return lookup(file).md5;
}

file_id_t cache_store_t::get_file_id(const std::string& file) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = records_.find(file);
    if (it == records_.end()) {
        file_id_t none{};
        return none;
    }
    return it->second.id;
}

cache_store_t::hash_info_t cache_store_t::lookup(const std::string& file) {
    // The clock is read before the file's status: a change made after the stat
    // (while the file is read) then either moves its change time or happens in
    // a second that gets no record.
    const std::time_t now = now_();
    struct stat st;
    if (::stat(file.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return hash_info_t();
        throw boost::filesystem::filesystem_error("stat", file, errno_error_code());
    }

    auto it = records_.find(file);
    if (it != records_.end() && !file_id_changed(it->second.id, st)) {
        hash_info_t info;
        info.sha256 = it->second.sha256;
        info.md5 = it->second.md5;
        info.size = static_cast<std::uint32_t>(st.st_size);
        return info;
    }
    if (it != records_.end())
        records_.erase(it);

    hash_info_t info = hash_file(file);
    // A file changed in the current second may change again within it without
    // moving its change time, so it is hashed again on the next lookup.
    if (st.st_ctime < now)
        records_[file] = record_t{make_file_id(st), info.sha256, info.md5};
    info.size = static_cast<std::uint32_t>(st.st_size);
    return info;
}

cache_store_t::hash_info_t cache_store_t::hash_file(const std::string& file) {
    if (log_threshold <= cf_log_t::debug)
        log_write(cf_log_t::debug, "Cache store: calculating hash of " + quoted(file));
    try {
        digest_t digest({digest_kind_t::sha256, digest_kind_t::md5}, digest_failures);
        digest.update_from_file(file, block_size);
        std::vector<std::string> digests = digest.finish();
        hash_info_t info;
        info.sha256 = std::move(digests[0]);
        info.md5 = std::move(digests[1]);
        return info;
    } catch (const std::exception& e) {
        log_at(cf_log_t::error, "Cache store: cannot calculate hash of " + quoted(file) + ": " + e.what());
        throw kx::EC_IO_ERROR;
    }
}

void cache_store_t::load() {
    records_.clear();
    try {
        fd_holder_t fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0)
            throw_errno("open");
        upd::Cache cache;
        // The partial parse plus the explicit check refuses the same files as a
        // plain parse, without the library logging an error of its own.
        if (!cache.ParsePartialFromFileDescriptor(fd.get()) || !cache.IsInitialized())
            throw std::runtime_error("invalid format");
        for (const auto& crc : cache.crcs()) {
            record_t& record = records_[crc.path()];
            record.id = file_id_t{};
            record.id.st_dev = static_cast<std::uint32_t>(crc.dev());
            record.id.st_ino = static_cast<std::uint32_t>(crc.ino());
            record.id.st_ctime = static_cast<std::int32_t>(static_cast<std::uint32_t>(crc.ctime()));
            record.sha256 = crc.sha256();
            record.md5 = crc.md5();
        }
        log_at(cf_log_t::debug, "Cache store: " + std::to_string(cache.crcs_size()) + " records loaded");
    } catch (const boost::system::system_error& e) {
        if (e.code() == boost::system::errc::no_such_file_or_directory)
            log_at(cf_log_t::debug, "Cache store: no cache");
        else
            log_at(cf_log_t::warning, "Cache store: " + quoted(path_) + ": " + e.what());
    } catch (const std::exception& e) {
        log_at(cf_log_t::warning, "Cache store: " + quoted(path_) + ": " + e.what());
    }
}

void cache_store_t::save() {
    // A control client's mirror run may come without an update directory: the
    // cache is then not written into whatever the current directory is. The
    // path tells, not the configuration: a new configuration changes that in
    // place before the old file is saved, and at exit it may be gone.
    if (path_.parent_path().empty()) {
        log_at(cf_log_t::debug, "Cache store: no update directory, cache not saved");
        return;
    }
    // Written to a temporary file beside the cache and renamed over it: a failed
    // save keeps the previous file, and a symbolic link planted at the cache's
    // name is replaced, never written through.
    try {
        upd::Cache cache;
        for (const auto& entry : records_) {
            if (!boost::filesystem::exists(boost::filesystem::status(entry.first)))
                continue;
            upd::FileCrc* crc = cache.add_crcs();
            crc->set_path(entry.first);
            crc->set_dev(entry.second.id.st_dev);
            crc->set_ino(entry.second.id.st_ino);
            crc->set_ctime(static_cast<std::uint64_t>(static_cast<std::int64_t>(entry.second.id.st_ctime)));
            crc->set_sha256(entry.second.sha256);
            crc->set_md5(entry.second.md5);
        }

        replace_file_atomically(path_.string(), [&cache](int fd) {
            if (!cache.SerializeToFileDescriptor(fd))
                throw std::runtime_error("serializaition failed");
        });
    } catch (const std::exception& e) {
        log_at(cf_log_t::warning, "Cache store: " + quoted(path_) + ": " + exception_message(e));
    }
}

}  // namespace upd
