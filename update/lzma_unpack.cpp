/*
 * Decodes LZMA data that starts with a 13-byte header, either from a memory buffer or from a file
 * whose result goes out through a sink. Both ways check the size the header declares, allocate
 * that much output and let decode() fill it. The file functions differ only in where the input
 * descriptor and the target come from; unpack() does their shared work. It asks for the target
 * last, so input that cannot be read or decoded never reaches it.
 */
#include "update/lzma_unpack.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>

#include <lzma/LzmaDec.h>

#include "framework/cf_proto_error_impl.hpp"
#include "framework/errors.hpp"
#include "framework/file_utils.hpp"
#include "framework/log.hpp"
#include "net/file_sink.hpp"

namespace {

constexpr std::size_t header_size = 13;                // properties + declared size
constexpr std::size_t props_size = LZMA_PROPS_SIZE;    // 5
constexpr std::size_t size_offset = 5;

[[noreturn]] void fail() {
    throw boost::system::system_error(kx::make_error_code(kx::EC_BAD_LZMA_FILE));
}

void* sdk_alloc(void*, size_t size) { return std::malloc(size); }
void sdk_free(void*, void* address) { std::free(address); }

// Puts the eight bytes from offset 5 together with the lowest byte first, whatever the machine's
// own byte order: 00 01 00 00 00 00 00 00 gives 1 << 8 = 256.
std::uint64_t declared_size(const unsigned char* header) {
    std::uint64_t size = 0;
    for (std::size_t i = 0; i < 8; ++i)
        size |= std::uint64_t(header[size_offset + i]) << (8 * i);
    return size;
}

// Checks the declared size; the unknown-size marker (all bits set) fails here too.
std::size_t checked_declared_size(const unsigned char* header) {
    const std::uint64_t size = declared_size(header);
    // Compared as 64 bits before the cast below, so a huge value cannot shrink to an acceptable
    // one where size_t is narrower. Exactly 32 MiB passes.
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
    // Both lengths go in as capacities and come back as amounts used. The subtraction relies on
    // the callers having refused input of 13 bytes or less; otherwise it would wrap to a huge
    // length.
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
    // This can be less than out_size, so callers must go by it and not by the declared size.
    return dest_len;
}

// Reads the packed file, decodes it and writes the result through the sink
// that `open_target` gives (a pointer of either kind).
template <typename open_target_t>
void unpack(int source, const boost::filesystem::path& packed, const open_target_t& open_target) {
    struct stat st {};
    if (::fstat(source, &st) != 0)
        throw boost::filesystem::filesystem_error("fstat", packed, errno_error_code());
    const auto size = static_cast<std::uintmax_t>(st.st_size);
    // At least one byte must follow the header, so 14 is the smallest size accepted. The upper
    // bound also limits the allocation below.
    if (size < header_size + 1 || size > lzma_max_unpacked_size) {
        log_at(cf_log_t::debug, "Invalid lzma file size=" + std::to_string(size));
        fail();
    }
    std::vector<unsigned char> in(static_cast<std::size_t>(size));
    for (std::size_t done = 0; done < in.size();) {
        // pread() may return fewer bytes than asked for, so the loop goes on from `done`. Zero
        // means that the file became shorter after fstat().
        const ssize_t n = ::pread(source, in.data() + done, in.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw boost::filesystem::filesystem_error(
                "read", packed, n < 0 ? errno_error_code() : kx::make_error_code(kx::EC_UNEXPECTED_EOF));
        done += static_cast<std::size_t>(n);
    }

    std::vector<unsigned char> out(checked_declared_size(in.data()));
    const std::size_t produced = decode(in.data(), in.size(), out.data(), out.size());
    // The swap frees the packed bytes, up to 32 MiB, before the write; clear() would keep the
    // capacity.
    std::vector<unsigned char>().swap(in);

    // `auto&&` keeps an owning pointer returned by value alive to the end of the function, and
    // takes a plain pointer just as well.
    auto&& target = open_target();
    try {
        target->write(out.data(), produced);
    } catch (const boost::system::system_error& e) {
        // Adds the target's path to the sink's error and keeps its code.
        throw boost::filesystem::filesystem_error("write", target->path(), e.code());
    }
}

fd_holder_t open_packed(const boost::filesystem::path& packed) {
    fd_holder_t source(::open(packed.c_str(), O_RDONLY | O_CLOEXEC));
    if (source.get() < 0)
        throw boost::filesystem::filesystem_error("open", packed, errno_error_code());
    return source;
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
    const fd_holder_t source = open_packed(packed);
    // O_NOFOLLOW: a symbolic link planted at the target is refused (ELOOP)
    // instead of letting the unpacked bytes land wherever it points. Opened
    // only once the packed data is known to be fit to unpack.
    auto open_target = [&target] {
        const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0)
            throw boost::filesystem::filesystem_error("open", target, errno_error_code());
        return std::make_unique<upd::file_sink_t>(fd, target);
    };
    unpack(source.get(), packed, open_target);
}

// The descriptor stays the caller's: unpack() reads from it but does not close it.
void lzma_unpack_file(int packed_fd, const boost::filesystem::path& packed, upd::file_sink_t& target) {
    unpack(packed_fd, packed, [&target] { return &target; });
}

void lzma_unpack_file(const boost::filesystem::path& packed, upd::file_sink_t& target) {
    const fd_holder_t source = open_packed(packed);
    unpack(source.get(), packed, [&target] { return &target; });
}
