#include "utils/digest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <stdexcept>

#include <openssl/evp.h>

#include <boost/system/system_error.hpp>

#include "framework/errors.hpp"
#include "framework/fd_holder.hpp"
#include "framework/file_utils.hpp"

namespace {

const EVP_MD* evp_md(digest_kind_t kind) {
    switch (kind) {
    case digest_kind_t::md5:
        return EVP_md5();
    case digest_kind_t::sha1:
        return EVP_sha1();
    case digest_kind_t::sha256:
        return EVP_sha256();
    case digest_kind_t::sha512:
        return EVP_sha512();
    }
    // Reached only with a value outside the enum; the switch has no default, so compilers can warn
    // when a new kind is not handled.
    return nullptr;
}

}  // namespace

void digest_t::context_deleter_t::operator()(evp_md_ctx_st* ctx) const noexcept {
    EVP_MD_CTX_free(ctx);
}

digest_t::digest_t(std::initializer_list<digest_kind_t> kinds, const digest_failures_t& failures)
    : failures_(failures) {
    contexts_.reserve(kinds.size());
    for (const digest_kind_t kind : kinds) {
        // Owned before it is initialised, so a failed step frees this context and those already
        // stored.
        context_ptr ctx(EVP_MD_CTX_new());
        if (!ctx || EVP_DigestInit_ex(ctx.get(), evp_md(kind), nullptr) != 1)
            throw std::runtime_error(failures_.init);
        contexts_.push_back(std::move(ctx));
    }
}

digest_t::~digest_t() = default;

void digest_t::update(const void* data, std::size_t size) {
    for (const auto& ctx : contexts_)
        if (EVP_DigestUpdate(ctx.get(), data, size) != 1)
            throw std::runtime_error(failures_.update);
}

// Blocks are added to whatever was fed before. `block_size` must be above 0, or the buffer has no
// room for a byte.
void digest_t::update_from_file(const boost::filesystem::path& path, std::size_t block_size) {
    fd_holder_t fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        throw boost::system::system_error(errno_error_code(), "open");
    std::vector<unsigned char> block(block_size);
    for (;;) {
        const ssize_t n = read_some(fd.get(), block.data(), block.size());
        if (n < 0)
            throw boost::system::system_error(errno_error_code(), "read");
        if (n == 0)
            return;
        update(block.data(), static_cast<std::size_t>(n));
    }
}

void digest_t::update_from_descriptor(int fd, std::uint64_t offset, std::uint64_t length, std::size_t block_size) {
    std::vector<unsigned char> block(static_cast<std::size_t>(std::min<std::uint64_t>(block_size, length)));
    while (length > 0) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), length));
        const ssize_t n = ::pread(fd, block.data(), want, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw boost::system::system_error(errno_error_code(), "read");
        if (n == 0)
            throw boost::system::system_error(kx::make_error_code(kx::EC_UNEXPECTED_EOF), "read");
        update(block.data(), static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
        length -= static_cast<std::uint64_t>(n);
    }
}

void digest_t::restart() {
    for (const auto& ctx : contexts_)
        if (EVP_DigestInit_ex(ctx.get(), EVP_MD_CTX_get0_md(ctx.get()), nullptr) != 1)
            throw std::runtime_error(failures_.init);
}

// Call it once: finalised contexts take no more data without a new initialisation.
std::vector<std::string> digest_t::finish() {
    std::vector<std::string> digests;
    digests.reserve(contexts_.size());
    for (const auto& ctx : contexts_) {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        if (EVP_DigestFinal_ex(ctx.get(), out, &size) != 1)
            throw std::runtime_error(failures_.final);
        // The length is passed because raw digests may contain zero bytes.
        digests.emplace_back(reinterpret_cast<const char*>(out), size);
    }
    return digests;
}

std::string digest_t::of(digest_kind_t kind, const void* data, std::size_t size, const char* failure) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int out_size = 0;
    if (EVP_Digest(data, size, out, &out_size, evp_md(kind), nullptr) != 1)
        throw std::runtime_error(failure);
    return std::string(reinterpret_cast<const char*>(out), out_size);
}
