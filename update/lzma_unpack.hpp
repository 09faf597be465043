// Unpacking of LZMA "alone" data (the servers' ".lzma" lists and files).
// Free functions without state; called on the update worker thread, safe on any.
#pragma once

#include <vector>

#include <boost/filesystem/path.hpp>

// Unpacks a packed buffer. Throws boost::system::system_error with
// EC_BAD_LZMA_FILE for data that is too short, too large or does not decode.
std::vector<char> lzma_unpack_buffer(const std::vector<char>& packed);

// Unpacks the file `packed` into `target` (created with 0644 less the umask, or
// truncated). A symbolic link at `target` is refused, never written through.
// Throws as lzma_unpack_buffer, or boost::filesystem::filesystem_error for a
// file that cannot be opened, read or written.
void lzma_unpack_file(const boost::filesystem::path& packed, const boost::filesystem::path& target);
