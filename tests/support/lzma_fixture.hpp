// Packs bytes into the LZMA "alone" form the update servers publish, with the
// real unpacked size in the header. Test-only; plain functions callable from
// any test thread.
#pragma once

#include <cstdint>
#include <string>

#include <boost/filesystem/path.hpp>

namespace tavik_test {

// Offset and width of the declared unpacked size in an "alone" header.
constexpr std::size_t lzma_size_offset = 5;
constexpr std::size_t lzma_header_size = 13;

// In-process encoder (liblzma, fast preset). The stream ends with an end
// marker and the header carries the real size, which the reader accepts.
std::string lzma_pack(const std::string& bytes);

// The form servers publish: `lzma_alone e` with no end marker. Slower; for
// small inputs.
std::string lzma_pack_with_tool(const std::string& bytes);

// Rewrites the declared unpacked size of a packed buffer.
void set_lzma_declared_size(std::string& packed, std::uint64_t size);
std::uint64_t lzma_declared_size(const std::string& packed);

// Packs `bytes` with lzma_pack and writes the result to `path`; returns `path`.
boost::filesystem::path write_lzma_file(const boost::filesystem::path& path, const std::string& bytes);

}  // namespace tavik_test
