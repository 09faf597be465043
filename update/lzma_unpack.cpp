#include "update/lzma_unpack.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>

#include <lzma/LzmaDec.h>

#include "framework/cf_proto_error_impl.hpp"
#include "framework/file_utils.hpp"
#include "framework/errors.hpp"
#include "framework/log.hpp"

namespace {

constexpr std::size_t header_size = 13;                // properties + declared size
constexpr std::size_t props_size = LZMA_PROPS_SIZE;    // 5
constexpr std::size_t size_offset = 5;

[[noreturn]] void fail() {
    throw boost::system::system_error(kx::make_error_code(kx::EC_BAD_LZMA_FILE));
}

void* sdk_alloc(void*, size_t size) { return std::malloc(size); }
void sdk_free(void*, void* address) { std::free(address); }

std::uint64_t declared_size(const unsigned char* header) {
    std::uint64_t size = 0;
    for (std::size_t i = 0; i < 8; ++i)
        size |= std::uint64_t(header[size_offset + i]) << (8 * i);
    return size;
}

// Checks the declared size; the unknown-size marker (all bits set) fails here too.
std::size_t checked_declared_size(const unsigned char* header) {
    const std::uint64_t size = declared_size(header);
    if (size > lzma_max_unpacked_size) {
        log_at(cf_log_t::debug, "Invalid uncompressed lzma size=" + std::to_string(size));
        fail();
    }
    return static_cast<std::size_t>(size);
}

// Decodes the stream after the header into `out` (sized to the declared size)
// and returns how many bytes the decoder produced.
std::size_t decode(const unsigned char* packed, std::size_t packed_size, unsigned char* out, std::size_t out_size) {
    unsigned char none = 0;  // the decoder gets a valid pointer even for an empty result
    SizeT dest_len = out_size;
    SizeT src_len = packed_size - header_size;
    ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
    ISzAlloc alloc = {sdk_alloc, sdk_free};
    const SRes res = LzmaDecode(out_size ? out : &none, &dest_len, packed + header_size, &src_len, packed,
                                props_size, LZMA_FINISH_END, &status, &alloc);
    if (res != SZ_OK) {
        log_at(cf_log_t::debug, "LzmaDecode: error=" + std::to_string(res));
        fail();
    }
    return dest_len;
}

}  // namespace

std::vector<char> lzma_unpack_buffer(const std::vector<char>& packed) {
    if (packed.size() <= header_size) {
        log_at(cf_log_t::debug, "Invalid lzma buffer size=" + std::to_string(packed.size()));
        fail();
    }
    const auto* in = reinterpret_cast<const unsigned char*>(packed.data());
    std::vector<char> result(checked_declared_size(in), '\0');
    const std::size_t produced =
        decode(in, packed.size(), reinterpret_cast<unsigned char*>(result.data()), result.size());
    result.resize(produced);
    return result;
}

void lzma_unpack_file(const boost::filesystem::path& packed, const boost::filesystem::path& target) {
    std::vector<unsigned char> in;
    {
        fd_holder_t source(::open(packed.c_str(), O_RDONLY | O_CLOEXEC));
        if (source.get() < 0)
            throw boost::filesystem::filesystem_error("open", packed, errno_error_code());
        const std::uintmax_t size = boost::filesystem::file_size(packed);
        if (size < header_size + 1 || size > lzma_max_unpacked_size) {
            log_at(cf_log_t::debug, "Invalid lzma file size=" + std::to_string(size));
            fail();
        }
        in.resize(static_cast<std::size_t>(size));
        boost::system::error_code ec;
        read_all_nothrow(source.get(), in.data(), in.size(), ec);
        if (ec)
            throw boost::filesystem::filesystem_error("read", packed, ec);
    }

    std::vector<unsigned char> out(checked_declared_size(in.data()));
    const std::size_t produced = decode(in.data(), in.size(), out.data(), out.size());
    std::vector<unsigned char>().swap(in);

    // O_NOFOLLOW: a symbolic link planted at the target is refused (ELOOP)
    // instead of letting the unpacked bytes land wherever it points.
    fd_holder_t sink(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (sink.get() < 0)
        throw boost::filesystem::filesystem_error("open", target, errno_error_code());
    boost::system::error_code ec;
    write_all_nothrow(sink.get(), out.data(), produced, ec);
    if (ec)
        throw boost::filesystem::filesystem_error("write", target, ec);
}
