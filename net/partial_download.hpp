// The partial copy of one large download, kept when a transfer is cut so that
// the next attempt (in the same run or the next one) asks only for the rest.
// Created per call by the URL fetcher on the worker thread; the run's clean-up
// uses its static checks to tell kept partials from orphans.
#pragma once

#include <cstdint>
#include <string>

#include <boost/filesystem/path.hpp>

namespace upd {

class http_response_t;

class partial_download_t {
public:
    // Only files above this are kept partial: a smaller one is fetched again
    // in about a second even on a 1 MB/s link, less than a record on disk and
    // a second request would be worth.
    static constexpr std::uint64_t threshold = 1024 * 1024;

    // The partial of `url` in `dir`: "<dir>/.partial.<h>" and its record
    // "<dir>/.partial.<h>.rec", h the first 32 hex digits of the URL's SHA-256.
    // `size` and `sha256` (raw) are what the list says of the file.
    partial_download_t(const boost::filesystem::path& dir, const std::string& url, std::uint64_t size,
                       const std::string& sha256);
    partial_download_t(const partial_download_t&) = delete;
    partial_download_t& operator=(const partial_download_t&) = delete;
    ~partial_download_t();

    const boost::filesystem::path& path() const { return path_; }
    // The validator the kept bytes were sent under, for "If-Range".
    const std::string& validator() const { return validator_; }

    // The length of a partial that may be resumed: its record reads back
    // whole and names this URL, size and digest, and the data file is a
    // regular file no longer than the listed size. Anything else is removed: 0.
    std::uint64_t resumable();
    // Opens the data file for writing at `offset` (as resumable() gave it) or,
    // with 0 (or when the kept file is not what it was), as a new empty file.
    // Returns the offset the file is open at; kept bytes may be read (pread).
    std::uint64_t open(std::uint64_t offset);
    int fd() const { return fd_; }
    // Empties the open file: the server sent the whole body after all.
    void truncate();
    // A full answer began: records its strong validator ("ETag" unless weak,
    // else "Last-Modified"). Without one the partial cannot be kept.
    void start(const http_response_t& response);
    // Whether a "206" answer continues exactly the kept bytes: the validator
    // is the recorded one and "Content-Range" is bytes <offset>-<size - 1>/<size>.
    bool continues(const http_response_t& response, std::uint64_t offset) const;
    // Whether what is on disk is worth keeping after a cut.
    bool keepable() const;

    void close();
    // Removes the data file and the record.
    void discard();
    // Renames the complete data file to `to` and removes the record.
    void finish(const boost::filesystem::path& to);

    // Whether `name` is a partial's data file or record name.
    static bool is_partial_name(const std::string& name);
    // For the clean-up of directory `dir_fd`: true when the entry `name` (a
    // partial name) belongs to a pair that may be resumed: both entries are
    // regular files (never through a link), the record reads back whole, its
    // URL hashes to the name, and the data is no longer than the listed size.
    static bool is_kept_partial(int dir_fd, const std::string& name);

private:
    boost::filesystem::path path_;
    boost::filesystem::path record_path_;
    std::string url_;
    std::uint64_t size_;
    std::string sha256_;
    std::string validator_;
    int fd_ = -1;
};

}  // namespace upd
