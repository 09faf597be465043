// The open file one download writes into, with the SHA-256 of what it holds,
// taken as the bytes pass so that nothing is read back to check them. Owned by
// whoever opened the file (the updater's temporary, the fetcher's file for a
// path); the fetcher or a downloader writes it, on the worker thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/filesystem/path.hpp>

#include "framework/fd_holder.hpp"
#include "utils/digest.hpp"

namespace upd {

class file_sink_t {
public:
    // Takes over `fd`, a new empty file open for writing (and reading, where
    // the file is read again) at `path`. Without `digest` no digest is taken
    // (for callers that never ask for one).
    file_sink_t(int fd, boost::filesystem::path path, bool digest = true);
    file_sink_t(const file_sink_t&) = delete;
    file_sink_t& operator=(const file_sink_t&) = delete;

    int fd() const { return fd_.get(); }
    const boost::filesystem::path& path() const { return path_; }
    // The bytes the file holds.
    std::uint64_t size() const { return size_; }

    // Appends; a failure throws write_all's boost::system::system_error.
    // Only restart() may follow sha256().
    void write(const void* data, std::size_t size);
    // Empties the file: another attempt or another URL starts from nothing.
    void restart();
    // A complete copy (digest `sha256`) was renamed over path(): the file is
    // opened again, so the descriptor names what the path now holds.
    void replaced(const std::string& sha256);
    // The raw SHA-256 of the file's bytes.
    const std::string& sha256();

    void close() { fd_.reset(); }

private:
    fd_holder_t fd_;
    boost::filesystem::path path_;
    std::uint64_t size_ = 0;
    bool hashing_;
    digest_t digest_{digest_kind_t::sha256};
    // Set once the digest is taken; restart() clears it.
    std::string sha256_;
    bool finished_ = false;
};

}  // namespace upd
