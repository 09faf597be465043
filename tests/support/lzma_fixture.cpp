/*
 * Turns plain bytes into LZMA "alone" data, either with liblzma in this process or by running an
 * external encoder on temporary files. The in-process path patches the header's size field once
 * encoding is done, and the file writer builds on that path. Encoder, tool and file write failures
 * surface as std::runtime_error.
 */
#include "tests/support/lzma_fixture.hpp"

#include <fstream>
#include <stdexcept>

#include <lzma.h>

#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavik_test {

std::string lzma_pack(const std::string& bytes) {
    lzma_options_lzma options;
    if (lzma_lzma_preset(&options, 0))
        throw std::runtime_error("lzma_lzma_preset failed");
    lzma_stream strm = LZMA_STREAM_INIT;
    if (lzma_alone_encoder(&strm, &options) != LZMA_OK)
        throw std::runtime_error("lzma_alone_encoder failed");

    std::string out;
    std::string chunk(1 << 16, '\0');
    strm.next_in = reinterpret_cast<const uint8_t*>(bytes.data());
    strm.avail_in = bytes.size();
    lzma_ret ret = LZMA_OK;
    // The whole input is handed over up front, so each call passes LZMA_FINISH. LZMA_OK means more
    // output is due; other codes end the loop.
    while (ret == LZMA_OK) {
        strm.next_out = reinterpret_cast<uint8_t*>(&chunk[0]);
        strm.avail_out = chunk.size();
        ret = lzma_code(&strm, LZMA_FINISH);
        out.append(chunk.data(), chunk.size() - strm.avail_out);
    }
    lzma_end(&strm);
    if (ret != LZMA_STREAM_END)
        throw std::runtime_error("lzma_code failed: " + std::to_string(ret));
    // liblzma always writes "unknown size"; the servers' files carry the real one.
    set_lzma_declared_size(out, bytes.size());
    return out;
}

std::string lzma_pack_with_tool(const std::string& bytes) {
    temp_dir_t dir;
    auto in = dir.write("in", bytes);
    auto out = dir / "out";
    auto result = run_child("/usr/bin/lzma_alone", {"e", in.string(), out.string()});
    // A child killed by a signal or by the timeout reports -1, so this test covers those cases
    // too.
    if (result.exit_status != 0)
        throw std::runtime_error("lzma_alone failed: " + result.err);
    return read_file(out);
}

void set_lzma_declared_size(std::string& packed, std::uint64_t size) {
    if (packed.size() < lzma_header_size)
        throw std::runtime_error("packed data shorter than an lzma header");
    // Lowest byte first: size 300 (0x12c) puts 0x2c at offset 5, 0x01 at offset 6 and zeros at 7
    // to 12.
    for (std::size_t i = 0; i < 8; ++i)
        packed[lzma_size_offset + i] = static_cast<char>((size >> (8 * i)) & 0xff);
}

std::uint64_t lzma_declared_size(const std::string& packed) {
    if (packed.size() < lzma_header_size)
        throw std::runtime_error("packed data shorter than an lzma header");
    std::uint64_t size = 0;
    // The unsigned char cast keeps a byte such as 0x80 from sign-extending over the higher bytes.
    for (std::size_t i = 0; i < 8; ++i)
        size |= std::uint64_t(static_cast<unsigned char>(packed[lzma_size_offset + i])) << (8 * i);
    return size;
}

boost::filesystem::path write_lzma_file(const boost::filesystem::path& path, const std::string& bytes) {
    auto packed = lzma_pack(bytes);
    std::ofstream out(path.string(), std::ios::binary | std::ios::trunc);
    out.write(packed.data(), static_cast<std::streamsize>(packed.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
    return path;
}

}  // namespace tavik_test
