// SHA-256 and MD5 digests of buffers and files, as raw bytes; built on digest_t
// (utils/digest.hpp). Stateless free functions, safe on any thread.
#pragma once

#include <cstddef>
#include <string>

#include <boost/filesystem/path.hpp>

// The 32 raw bytes of the SHA-256 digest of [data, data + size).
std::string sha256_digest(const void* data, std::size_t size);

// The 16 raw bytes of the MD5 digest of the file's contents. Failures are
// cf_proto_exception_t with the mapped code and "MD5: <reason>: <quoted path>".
std::string file_md5(const boost::filesystem::path& path);

// The 32 raw bytes of the SHA-256 digest of the file's contents; failures as
// file_md5 with the prefix "SHA256: ".
std::string file_sha256(const boost::filesystem::path& path);
