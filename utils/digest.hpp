// Several message digests (MD5, SHA-1, SHA-256, SHA-512) over one pass of a
// buffer, a stream of blocks or a file, as raw bytes (OpenSSL EVP). A digest_t is
// owned and fed by one thread at a time; the one-call digest_t::of is safe on any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

struct evp_md_ctx_st;

enum class digest_kind_t { md5, sha1, sha256, sha512 };

// The texts of the std::runtime_error a failed OpenSSL step throws; each caller
// keeps the words its log lines and errors have always carried.
struct digest_failures_t {
    const char* init = "EVP_DigestInit_ex failed";
    const char* update = "EVP_DigestUpdate failed";
    const char* final = "EVP_DigestFinal_ex failed";
};

class digest_t {
public:
    // One context per kind, in this order; finish() answers in the same order.
    explicit digest_t(std::initializer_list<digest_kind_t> kinds, const digest_failures_t& failures = {});
    ~digest_t();
    digest_t(const digest_t&) = delete;
    digest_t& operator=(const digest_t&) = delete;

    void update(const void* data, std::size_t size);
    // Feeds `length` bytes of the open file `fd` from `offset` on, read with
    // pread (the descriptor's position is left alone). Failures are
    // boost::system::system_error with errno and "read"; a file that ends
    // before them fails with EC_UNEXPECTED_EOF.
    void update_from_descriptor(int fd, std::uint64_t offset, std::uint64_t length, std::size_t block_size = 65536);

    // Feeds the file's contents in reads of `block_size` bytes. Failures are
    // boost::system::system_error with errno and "open" or "read".
    void update_from_file(const boost::filesystem::path& path, std::size_t block_size = 8192);

    // The raw digests, one per kind given to the constructor.
    std::vector<std::string> finish();
    // Starts every digest again over no bytes, as a new digest_t would.
    void restart();

    // One kind over one buffer in a single call (EVP_Digest); a failure throws
    // std::runtime_error(failure).
    static std::string of(digest_kind_t kind, const void* data, std::size_t size,
                          const char* failure = "EVP_Digest failed");
    static std::string of(digest_kind_t kind, const std::string& text, const char* failure = "EVP_Digest failed") {
        return of(kind, text.data(), text.size(), failure);
    }

private:
    struct context_deleter_t {
        void operator()(evp_md_ctx_st* ctx) const noexcept;
    };
    using context_ptr = std::unique_ptr<evp_md_ctx_st, context_deleter_t>;

    std::vector<context_ptr> contexts_;
    digest_failures_t failures_;
};
