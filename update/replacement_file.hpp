// A new file written beside its target under a temporary name and renamed over
// it only when complete, so whatever stands at the target (a link planted
// there, the copy a mirror already holds) is replaced, never written through,
// and a directory there is an error. Owned by the one call that writes it, on
// the worker thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <boost/filesystem/path.hpp>

#include "net/file_sink.hpp"

namespace upd {

class replacement_file_t {
public:
    // Creates "<target dir>/.<target name>.<random>" exclusively (mode 0644
    // less the umask, not following links), open for reading and writing.
    // Failure: filesystem_error "open".
    explicit replacement_file_t(const boost::filesystem::path& target);
    // Removes the temporary file unless it was committed.
    ~replacement_file_t();
    replacement_file_t(const replacement_file_t&) = delete;
    replacement_file_t& operator=(const replacement_file_t&) = delete;

    const boost::filesystem::path& path() const { return path_; }
    const boost::filesystem::path& target() const { return target_; }
    int fd() const { return sink_->fd(); }
    // What a download writes the file through, with the digest of its bytes.
    file_sink_t& sink() { return *sink_; }

    // Appends bytes; failure: filesystem_error "write".
    void write(const void* data, std::size_t size);
    // Closes the descriptor.
    void close();
    // Renames the file over the target. Failure (a directory at the target
    // included): filesystem_error "rename"; the temporary file is removed.
    void commit();

private:
    boost::filesystem::path target_;
    boost::filesystem::path path_;
    std::optional<file_sink_t> sink_;
    bool committed_ = false;
};

// Writes `size` bytes as the new contents of `target` through a replacement file.
void replace_file_contents(const boost::filesystem::path& target, const void* data, std::size_t size);

// Whether `name` is one that a replacement file takes.
bool is_replacement_name(const std::string& name);
// Removes the regular files of `dir` that bear a replacement file's name or a
// partial download's name, as a killed run leaves them, except partials that
// may be resumed (partial_download_t::is_kept_partial); links and every other
// entry stay. A directory that cannot be read is skipped (Debug line).
void remove_orphaned_replacements(const boost::filesystem::path& dir);

}  // namespace upd
