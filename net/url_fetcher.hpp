// Downloads one URL at a time with HTTP GET into a file or a buffer, accepting
// status 200 only (and 206 where a large file resumes), trying a request again after a transient fault and moving
// on to the host's next address after a network failure. Built and owned by
// the update worker; used on its thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/core/noncopyable.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>

#include "net/byte_counter.hpp"
#include "net/file_sink.hpp"
#include "net/http_connection.hpp"
#include "net/url.hpp"
#include "schemas/proxy.pb.h"

namespace upd {

namespace utils {
class synchronizer_t;
}

class partial_download_t;

class url_fetcher_t : private boost::noncopyable {
public:
    // What the list says of a file to download.
    struct listed_file_t {
        std::uint64_t size = 0;
        std::string sha256;  // raw digest
    };

    using headers_t = std::vector<std::pair<std::string, std::string>>;

    // A 429 or 503 answer that names a pause in "Retry-After": the same
    // failure as any other status, with the header's value for the caller.
    class pause_requested_t : public std::runtime_error {
    public:
        pause_requested_t(const std::string& what, std::string retry_after)
            : std::runtime_error(what), retry_after_(std::move(retry_after)) {}
        const std::string& retry_after() const { return retry_after_; }

    private:
        std::string retry_after_;
    };

    // No body is held in memory beyond this, whatever its "Content-Length" says.
    static constexpr std::size_t max_buffer_size = 64u * 1024u * 1024u;

    // A reset, a plain time-out or a 5xx answer without "Retry-After" gets
    // this many more attempts per request, each on a fresh connection.
    static constexpr int max_retries = 2;
    // The pause before a request's first retry; each later one is twice the last.
    static constexpr std::chrono::milliseconds default_retry_pause{1000};

    // Process-wide, read at every retry: tests and benchmarks shorten it.
    static void set_retry_pause(std::chrono::milliseconds first) noexcept;

    // `progress` (the run's progress reporter) receives every byte count.
    url_fetcher_t(boost::asio::io_context& io_context, byte_counter_t& progress, utils::synchronizer_t& synchronizer,
                  const headers_t& headers, const kx::Proxy& proxy, const std::chrono::nanoseconds& timeout);
    virtual ~url_fetcher_t();

    // The rate floor of every attempt (see http_connection_t); the defaults
    // are 60 s and 1 KiB/s.
    void set_rate_floor(const std::chrono::nanoseconds& window, std::uint32_t bytes_per_second) {
        connection_.set_rate_floor(window, bytes_per_second);
    }

    // Writes the body into `path`, replacing it; on failure no file of this
    // call is left. A body longer than `size_limit` fails the download.
    void get_to_file(const url_t& url, const boost::filesystem::path& path,
                     boost::optional<std::uint64_t> size_limit = boost::none);
    // As above with the listed size as the limit. A file above
    // partial_download_t::threshold keeps what arrived when its transfer is
    // cut, and a later call for the same URL asks only for the rest ("Range"
    // with "If-Range"); a resumed copy that fails the digest is fetched whole.
    void get_to_file(const url_t& url, const boost::filesystem::path& path, const listed_file_t& listed);
    // The same into an open file, emptied before each attempt (and left
    // behind on failure for its owner to remove). Returns the raw SHA-256 of
    // the body the file holds. A large file resumed from a kept partial is
    // renamed over output.path(), which the sink then opens again.
    std::string get_to_file(const url_t& url, file_sink_t& output,
                            boost::optional<std::uint64_t> size_limit = boost::none);
    std::string get_to_file(const url_t& url, file_sink_t& output, const listed_file_t& listed);
    // The body, at most `size_limit` bytes (never more than max_buffer_size):
    // a longer body, or a "Content-Length" above the limit, fails at once
    // with "Invalid data size". The request asks a shared cache to revalidate
    // ("Cache-Control: max-age=0"): what comes into a buffer is a list, and
    // lists change under the same URL.
    std::vector<char> get_as_buffer(const url_t& url, std::size_t size_limit = max_buffer_size);

    // The validators a server gave with a body: "ETag" and "Last-Modified".
    struct validators_t {
        std::string etag;
        std::string last_modified;
        bool empty() const { return etag.empty() && last_modified.empty(); }
    };
    // A 200's body with its validators, or a 304: the copy the caller holds
    // stands, and the body is empty.
    struct answer_t {
        bool not_modified = false;
        std::vector<char> body;
        validators_t validators;
    };
    // get_as_buffer asking only for a change since the copy `held` describes
    // ("If-None-Match", "If-Modified-Since"); a 304 is an answer only when
    // the request carried one of them.
    answer_t get_if_modified(const url_t& url, const validators_t& held, std::size_t size_limit = max_buffer_size);

private:
    // After the failed attempt `e` of the request for `url`: true when the
    // request goes on, after a pause (a transient fault, while `retries`
    // lasts) or on the next address; false when `e` must reach the caller.
    bool try_again_after(const std::exception& e, const url_t& url, int& retries);
    // Drops the failed endpoint and returns true when the failure is worth
    // another address; false when it must reach the caller.
    bool next_endpoint_after(const std::exception& e);
    bool transient(const std::exception& e) const;
    // The attempts of a download into `output`, after the request was prepared.
    void fetch_to(const url_t& url, file_sink_t& output, boost::optional<std::uint64_t> size_limit);
    // A file above partial_download_t::threshold, by way of its partial,
    // renamed to `path` once complete; returns its raw SHA-256.
    std::string fetch_large(const url_t& url, const boost::filesystem::path& path, const listed_file_t& listed);
    // One attempt into `partial` from `offset`; true when the kept bytes were
    // continued (a 206), false when the body came whole. `sha256`: the raw
    // digest of the whole file as it now is.
    bool fetch_partial(partial_download_t& partial, std::uint64_t offset, std::uint64_t size, std::string& sha256);

    http_connection_t connection_;
    utils::synchronizer_t& synchronizer_;
    // With no time for a step every attempt times out alike: none is repeated.
    bool zero_window_;
    // The last answer was a 5xx without "Retry-After"; cleared by each attempt.
    bool transient_answer_ = false;
    // A "Range" went with the request: 206 and 416 are answers too.
    bool range_sent_ = false;
    // A validator went with the request: 304 is an answer too.
    bool validators_sent_ = false;
};

}  // namespace upd
