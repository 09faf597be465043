// Unpacking of LZMA "alone" data (the servers' ".lzma" lists and files).
// Free functions without state; called on the update worker thread, safe on any.
#pragma once

#include <cstddef>
#include <vector>

#include <boost/filesystem/path.hpp>

// The largest unpacked result: 32 MiB, inclusive. A list's text is held to the
// same bound wherever it comes from (a server, an offline source, the installed
// copy), so a list that one run accepted is read back at every later start.
constexpr std::size_t lzma_max_unpacked_size = 32u * 1024u * 1024u;

// Unpacks a packed buffer. Throws boost::system::system_error with
// EC_BAD_LZMA_FILE for data that is too short, too large or does not decode.
std::vector<char> lzma_unpack_buffer(const std::vector<char>& packed);

// Unpacks the file `packed` into `target` (created with 0644 less the umask, or
// truncated). A symbolic link at `target` is refused, never written through.
// Throws as lzma_unpack_buffer, or boost::filesystem::filesystem_error for a
// file that cannot be opened, read or written.
void lzma_unpack_file(const boost::filesystem::path& packed, const boost::filesystem::path& target);

namespace upd {
class file_sink_t;
}

// Unpacks the open file `packed_fd` (read from its start whatever its position;
// `packed` names it in errors) into `target`, which then holds the digest of the
// unpacked bytes. Throws as lzma_unpack_file.
void lzma_unpack_file(int packed_fd, const boost::filesystem::path& packed, upd::file_sink_t& target);
// The same from the file `packed`.
void lzma_unpack_file(const boost::filesystem::path& packed, upd::file_sink_t& target);
