#include "utils/hash.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <openssl/evp.h>

#include <boost/system/system_error.hpp>

#include "framework/cf_proto_exception.hpp"
#include "framework/errors.hpp"
#include "framework/fd_holder.hpp"

void evp_md_ctx_deleter_t::operator()(evp_md_ctx_st* ctx) const noexcept {
    EVP_MD_CTX_free(ctx);
}

evp_md_ctx_ptr make_evp_md_ctx() {
    return evp_md_ctx_ptr(EVP_MD_CTX_new());
}

namespace {

std::string digest_file(const EVP_MD* md, const boost::filesystem::path& path) {
    evp_md_ctx_ptr ctx = make_evp_md_ctx();
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1)
        throw std::runtime_error("EVP_DigestInit_ex failed");

    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw boost::system::system_error(errno_error_code(), "open");
    fd_holder_t closer(fd);

    char block[8192];
    for (;;) {
        const ssize_t n = ::read(fd, block, sizeof block);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw boost::system::system_error(errno_error_code(), "read");
        }
        if (n == 0)
            break;
        if (EVP_DigestUpdate(ctx.get(), block, static_cast<std::size_t>(n)) != 1)
            throw std::runtime_error("EVP_DigestUpdate failed");
    }

    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx.get(), out, &size) != 1)
        throw std::runtime_error("EVP_DigestFinal_ex failed");
    return std::string(reinterpret_cast<const char*>(out), size);
}

std::string file_digest(const EVP_MD* md, const char* prefix, const boost::filesystem::path& path) {
    try {
        return digest_file(md, path);
    } catch (const std::exception& e) {
        std::ostringstream text;
        text << prefix << exception_message(e) << ": " << path;
        throw cf_proto_exception_t(exception_error_code(e), text.str());
    }
}

}  // namespace

std::string sha256_digest(const void* data, std::size_t size) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int out_size = 0;
    if (EVP_Digest(data, size, out, &out_size, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("EVP_Digest failed");
    return std::string(reinterpret_cast<const char*>(out), out_size);
}

std::string file_md5(const boost::filesystem::path& path) {
    return file_digest(EVP_md5(), "MD5: ", path);
}

std::string file_sha256(const boost::filesystem::path& path) {
    return file_digest(EVP_sha256(), "SHA256: ", path);
}
