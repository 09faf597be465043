/*
 * Each function runs one digest_t over a buffer or a whole file and returns its raw bytes; the two
 * file functions share file_digest, which turns their failures into cf_proto_exception_t.
 */
#include "utils/hash.hpp"

#include <stdexcept>

#include "framework/cf_proto_exception.hpp"
#include "framework/errors.hpp"
#include "framework/quoted.hpp"
#include "utils/digest.hpp"

namespace {

std::string file_digest(digest_kind_t kind, const char* prefix, const boost::filesystem::path& path) {
    // Construction and finishing are inside the try too, so their failures get the same prefix and
    // path.
    try {
        digest_t digest({kind});
        digest.update_from_file(path);
        // Only one kind was requested, so its digest is the front element.
        return digest.finish().front();
    } catch (const std::exception& e) {
        throw cf_proto_exception_t(exception_error_code(e),
                                   std::string(prefix) + exception_message(e) + ": " + quoted(path));
    }
}

}  // namespace

std::string sha256_digest(const void* data, std::size_t size) {
    return digest_t::of(digest_kind_t::sha256, data, size);
}

std::string file_md5(const boost::filesystem::path& path) {
    return file_digest(digest_kind_t::md5, "MD5: ", path);
}

std::string file_sha256(const boost::filesystem::path& path) {
    return file_digest(digest_kind_t::sha256, "SHA256: ", path);
}
