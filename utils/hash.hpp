// SHA-256 and MD5 digests of buffers and files, as raw bytes (OpenSSL EVP).
// Stateless free functions, safe on any thread.
#pragma once

#include <cstddef>
#include <string>

#include <memory>

#include <boost/filesystem/path.hpp>

struct evp_md_ctx_st;

// Owns an OpenSSL digest context; empty when EVP_MD_CTX_new failed.
struct evp_md_ctx_deleter_t {
    void operator()(evp_md_ctx_st* ctx) const noexcept;
};
using evp_md_ctx_ptr = std::unique_ptr<evp_md_ctx_st, evp_md_ctx_deleter_t>;
evp_md_ctx_ptr make_evp_md_ctx();

// The 32 raw bytes of the SHA-256 digest of [data, data + size).
std::string sha256_digest(const void* data, std::size_t size);

// The 16 raw bytes of the MD5 digest of the file's contents. Failures are
// cf_proto_exception_t with the mapped code and "MD5: <reason>: <quoted path>".
std::string file_md5(const boost::filesystem::path& path);

// The 32 raw bytes of the SHA-256 digest of the file's contents; failures as
// file_md5 with the prefix "SHA256: ".
std::string file_sha256(const boost::filesystem::path& path);
