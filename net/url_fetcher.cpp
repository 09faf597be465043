#include "net/url_fetcher.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <stdexcept>

#include <boost/filesystem/exception.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/signals2/shared_connection_block.hpp>
#include <boost/system/system_error.hpp>

#include "framework/errors.hpp"
#include "framework/file_utils.hpp"
#include "framework/log.hpp"
#include "net/file_sink.hpp"
#include "net/partial_download.hpp"
#include "utils/digest.hpp"
#include "utils/hash.hpp"
#include "utils/synchronizer.hpp"

namespace upd {

namespace {

std::atomic<std::int64_t> retry_pause_ms{url_fetcher_t::default_retry_pause.count()};

// These two codes are the failures that may justify another endpoint. Other errors, such as a bad
// status or an invalid size, go to the caller at once.
bool is_network_failure(const std::exception& e) {
    const auto code = exception_error_code(e);
    return code == kx::EC_NETWORK_ERROR || code == kx::EC_NETWORK_TIMEDOUT;
}

// The connection's texts read "<operation>: <reason>: <endpoint>", and only
// the reason tells a reset from a refusal or a broken header.
bool is_reset(const std::exception& e) {
    if (exception_error_code(e) != kx::EC_NETWORK_ERROR)
        return false;
    const std::string text = exception_message(e);
    for (auto reason : {boost::system::errc::connection_reset, boost::system::errc::broken_pipe})
        if (text.find(": " + boost::system::errc::make_error_code(reason).message() + ": ") != std::string::npos)
            return true;
    return false;
}

// A step's time-out, not some other ending that is worded as a time-out.
bool is_plain_timeout(const std::exception& e) {
    if (exception_error_code(e) != kx::EC_NETWORK_TIMEDOUT)
        return false;
    const std::string text = exception_message(e);
    const std::string reason = ": Network operation timed out: ";
    const auto colon = text.find(": ");
    return colon != std::string::npos && text.compare(colon, reason.size(), reason) == 0;
}

std::string seconds_text(std::chrono::milliseconds pause) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(pause.count()) / 1000.0);
    return text;
}

// A ranged answer that does not continue the kept bytes: they are dropped and
// the file is asked for whole, at once and without counting as a retry.
struct start_over_t : std::runtime_error {
    start_over_t() : std::runtime_error("ranged answer does not continue the partial file") {}
};

// Built only when it is logged: once per file.
void log_downloading(const url_t& url) {
    if (log_threshold <= cf_log_t::debug)
        log_write(cf_log_t::debug, "Downloading " + url.to_string());
}

// Uses a code that is_network_failure does not accept, so a body of the wrong size is not
// requested again from another endpoint.
[[noreturn]] void invalid_data_size() {
    throw cf_exception_t(kx::make_error_code(kx::EC_LINK_DISCONNECTED), "Invalid data size");
}

// Request headers for the requests made while it lives.
class extra_headers_t {
public:
    explicit extra_headers_t(http_connection_t& connection) : connection_(connection) {}
    ~extra_headers_t() {
        for (const auto& name : names_)
            connection_.remove_header(name);
    }
    extra_headers_t(const extra_headers_t&) = delete;
    extra_headers_t& operator=(const extra_headers_t&) = delete;

    void add(const std::string& name, const std::string& value) {
        connection_.add_header(name, value);
        names_.push_back(name);
    }

private:
    http_connection_t& connection_;
    std::vector<std::string> names_;
};

// A flag that tells the status check what went with the requests made while
// it lives (a "Range", validators); cleared when it ends.
class request_flag_t {
public:
    request_flag_t(bool& flag, bool value) : flag_(flag) { flag_ = value; }
    ~request_flag_t() { flag_ = false; }
    request_flag_t(const request_flag_t&) = delete;
    request_flag_t& operator=(const request_flag_t&) = delete;

private:
    bool& flag_;
};

// The output file of a download to a path. Removes the file on failure only
// while the path still names the file this call opened, so a file put there
// by someone else (or one this call never opened) is left alone.
class output_file_t {
public:
    // No digest: the caller of a download to a path never asks for one.
    explicit output_file_t(const boost::filesystem::path& path) : sink_(open_file(path), path, false) {
        struct stat st {};
        if (::fstat(sink_.fd(), &st) == 0) {
            dev_ = st.st_dev;
            ino_ = st.st_ino;
        }
    }

    file_sink_t& sink() { return sink_; }

    void remove() {
        sink_.close();
        struct stat st {};
        const auto& path = sink_.path();
        if (::lstat(path.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_)
            ::unlink(path.c_str());
    }

private:
    static int open_file(const boost::filesystem::path& path) {
        // A symbolic link planted in the download directory is not followed.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0)
            throw boost::filesystem::filesystem_error("open", path, errno_error_code());
        return fd;
    }

    file_sink_t sink_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

}  // namespace

url_fetcher_t::url_fetcher_t(boost::asio::io_context& io_context, byte_counter_t& progress,
                             utils::synchronizer_t& synchronizer, const headers_t& headers, const kx::Proxy& proxy,
                             const std::chrono::nanoseconds& timeout)
    : connection_(io_context, progress, synchronizer), synchronizer_(synchronizer), zero_window_(timeout.count() <= 0) {
    connection_.response_received.connect([this](const http_response_t& response) {
        log_at(cf_log_t::debug, "HTTP status " + std::to_string(response.status()) + " " + response.reason());
        if (response.status() == 200 || (range_sent_ && (response.status() == 206 || response.status() == 416)) ||
            (validators_sent_ && response.status() == 304))
            return;
        // A server that names its own pause is not asked again at once.
        transient_answer_ =
            response.status() >= 500 && response.status() <= 599 && !response.headers().has("Retry-After");
        if (response.status() == 404)
            throw boost::system::system_error(kx::make_error_code(kx::EC_NO_SUCH_ENTRY));
        const std::string text = "Server returned HTTP status " + std::to_string(response.status());
        if ((response.status() == 429 || response.status() == 503) && response.headers().has("Retry-After"))
            throw pause_requested_t(text, response.headers().get("Retry-After"));
        throw std::runtime_error(text);
    });
    connection_.add_header("Connection", "keep-alive");
    connection_.add_header("Accept", "*/*");
    for (const auto& header : headers)
        connection_.add_header(header.first, header.second);
    connection_.set_method("GET");
    connection_.set_proxy(proxy);
    connection_.set_timeout(timeout);
}

url_fetcher_t::~url_fetcher_t() = default;

void url_fetcher_t::set_retry_pause(std::chrono::milliseconds first) noexcept {
    retry_pause_ms.store(first.count() < 0 ? 0 : first.count(), std::memory_order_relaxed);
}

bool url_fetcher_t::transient(const std::exception& e) const {
    // A server that trickles below the rate floor would trickle again: it
    // loses its address at once, like a time-out that was not retried.
    if (connection_.fell_below_rate_floor())
        return false;
    return transient_answer_ || is_reset(e) || (is_plain_timeout(e) && !zero_window_);
}

bool url_fetcher_t::try_again_after(const std::exception& e, const url_t& url, int& retries) {
    if (retries < max_retries && transient(e)) {
        const std::chrono::milliseconds pause(retry_pause_ms.load(std::memory_order_relaxed) << retries);
        ++retries;
        log_at(cf_log_t::debug,
               "Retrying " + url.to_string() + " in " + seconds_text(pause) + " s after: " + exception_message(e));
        // A STOP during the pause ends the run at once, as during a transfer.
        synchronizer_.sleep_for(pause);
        return true;
    }
    if (!next_endpoint_after(e))
        return false;
    // Otherwise only "no update servers" would tell why the address was given up.
    log_at(cf_log_t::debug, exception_message(e));
    return true;
}

// Must be called while the failed endpoint is still the connection's current one, since that is
// the one dropped. A false result leaves the endpoints as they were.
bool url_fetcher_t::next_endpoint_after(const std::exception& e) {
    if (!is_network_failure(e))
        return false;
    // Through a proxy that has taken the request, the failure lies with the
    // origin: the proxy's other addresses would meet the same origin.
    if (connection_.failed_beyond_proxy())
        return false;
    connection_.drop_endpoint();
    return true;
}

void url_fetcher_t::get_to_file(const url_t& url, const boost::filesystem::path& path,
                                boost::optional<std::uint64_t> size_limit) {
    log_downloading(url);
    connection_.prepare(url);
    output_file_t file(path);
    try {
        fetch_to(url, file.sink(), size_limit);
    } catch (...) {
        file.remove();
        throw;
    }
}

std::string url_fetcher_t::get_to_file(const url_t& url, file_sink_t& output,
                                       boost::optional<std::uint64_t> size_limit) {
    log_downloading(url);
    connection_.prepare(url);
    fetch_to(url, output, size_limit);
    return output.sha256();
}

void url_fetcher_t::fetch_to(const url_t& url, file_sink_t& output, boost::optional<std::uint64_t> size_limit) {
    int retries = 0;
    for (;;) {
        // Every attempt starts from an empty file: nothing of a failed one stays.
        output.restart();
        transient_answer_ = false;
        try {
            boost::signals2::scoped_connection writer =
                connection_.data_received.connect([&](const std::vector<char>& chunk) {
                    if (size_limit && output.size() + chunk.size() > *size_limit)
                        invalid_data_size();
                    output.write(chunk.data(), chunk.size());
                });
            connection_.perform();
            return;
        } catch (const utils::synchronizer_t::thread_interrupted_t&) {
            throw;
        } catch (const std::exception& e) {
            if (!try_again_after(e, url, retries))
                throw;
        }
    }
}

void url_fetcher_t::get_to_file(const url_t& url, const boost::filesystem::path& path, const listed_file_t& listed) {
    if (listed.size <= partial_download_t::threshold) {
        get_to_file(url, path, listed.size);
        return;
    }
    fetch_large(url, path, listed);
}

std::string url_fetcher_t::get_to_file(const url_t& url, file_sink_t& output, const listed_file_t& listed) {
    if (listed.size <= partial_download_t::threshold)
        return get_to_file(url, output, listed.size);
    output.restart();
    output.replaced(fetch_large(url, output.path(), listed));
    return output.sha256();
}

std::string url_fetcher_t::fetch_large(const url_t& url, const boost::filesystem::path& path,
                                       const listed_file_t& listed) {
    log_downloading(url);
    connection_.prepare(url);
    partial_download_t partial(path.parent_path(), url.to_string(), listed.size, listed.sha256);
    int retries = 0;
    // Set once a resumed copy failed its digest: the file then comes whole,
    // and what a cut leaves of it is not kept.
    bool whole_only = false;
    // Only a cut (a STOP, a network failure, a 5xx) keeps what arrived: after
    // a 404 or an oversized body the bytes would wait for an answer that
    // never continues them.
    auto keep_or_discard = [&](bool cut) {
        if (!cut || whole_only || !partial.keepable())
            partial.discard();
        partial.close();
    };
    for (;;) {
        std::uint64_t offset = whole_only ? 0 : partial.resumable();
        if (offset == listed.size) {
            // The kept bytes are all there is: they are read once, here.
            const std::string kept = file_sha256(partial.path());
            if (kept == listed.sha256) {
                log_at(cf_log_t::debug, "Partial download of " + url.to_string() + " is already complete");
                partial.finish(path);
                return kept;
            }
            partial.discard();
            offset = 0;
            whole_only = true;
        }
        transient_answer_ = false;
        try {
            std::string actual;
            const bool resumed = fetch_partial(partial, offset, listed.size, actual);
            if (resumed && actual != listed.sha256) {
                log_at(cf_log_t::debug,
                       "Resumed download of " + url.to_string() + " fails its digest; fetching it whole");
                partial.discard();
                whole_only = true;
                continue;
            }
            partial.finish(path);
            return actual;
        } catch (const utils::synchronizer_t::thread_interrupted_t&) {
            keep_or_discard(true);
            throw;
        } catch (const start_over_t& e) {
            log_at(cf_log_t::debug, "Download of " + url.to_string() + " starts over: " + e.what());
            partial.discard();
        } catch (const std::exception& e) {
            keep_or_discard(is_network_failure(e) || transient_answer_);
            if (!try_again_after(e, url, retries))
                throw;
        }
    }
}

bool url_fetcher_t::fetch_partial(partial_download_t& partial, std::uint64_t offset, std::uint64_t size,
                                  std::string& sha256) {
    offset = partial.open(offset);
    // The kept bytes are read once to start the digest; the rest is taken as it arrives.
    digest_t digest({digest_kind_t::sha256});
    digest.update_from_descriptor(partial.fd(), 0, offset);
    extra_headers_t range(connection_);
    if (offset > 0) {
        range.add("Range", "bytes=" + std::to_string(offset) + "-");
        range.add("If-Range", partial.validator());
    }
    const request_flag_t range_sent(range_sent_, offset > 0);

    std::uint64_t written = offset;
    bool resumed = false;
    boost::signals2::scoped_connection header =
        connection_.response_received.connect([&](const http_response_t& response) {
            if (response.status() == 206) {
                if (!partial.continues(response, offset))
                    throw start_over_t();
                resumed = true;
                return;
            }
            if (response.status() != 200)
                throw start_over_t();
            // A 200 to a ranged request: the validator changed or the server
            // has no ranges; the body is the whole file.
            if (offset > 0) {
                partial.truncate();
                digest.restart();
            }
            written = 0;
            partial.start(response);
        });
    boost::signals2::scoped_connection writer = connection_.data_received.connect([&](const std::vector<char>& chunk) {
        written += chunk.size();
        if (written > size) {
            // Never more than the listed size on disk, and nothing of it kept.
            partial.discard();
            invalid_data_size();
        }
        write_all(partial.fd(), chunk.data(), chunk.size());
        digest.update(chunk.data(), chunk.size());
    });
    connection_.perform();
    partial.close();
    sha256 = digest.finish().front();
    return resumed;
}

std::vector<char> url_fetcher_t::get_as_buffer(const url_t& url, std::size_t size_limit) {
    // A shared cache would answer from its copy while that looks fresh to it,
    // for hours after the server's list changed.
    extra_headers_t revalidate(connection_);
    revalidate.add("Cache-Control", "max-age=0");
    const std::size_t limit = std::min(size_limit, max_buffer_size);
    log_at(cf_log_t::debug, "Downloading " + url.to_string());
    connection_.prepare(url);
    int retries = 0;
    for (;;) {
        transient_answer_ = false;
        try {
            std::vector<char> result;
            boost::optional<std::uint32_t> expected;
            boost::signals2::scoped_connection sizer =
                connection_.response_received.connect([&](const http_response_t& response) {
                    // A 304 may name the length of the body it does not send.
                    if (response.status() == 304 || !response.headers().has("Content-Length"))
                        return;
                    expected = boost::lexical_cast<std::uint32_t>(response.headers().get("Content-Length"));
                    // Refused before a byte of the body is read or stored.
                    if (*expected > limit)
                        invalid_data_size();
                    result.reserve(*expected);
                });
            boost::signals2::scoped_connection collector =
                connection_.data_received.connect([&](const std::vector<char>& chunk) {
                    const std::size_t size = result.size() + chunk.size();
                    // Stop as soon as the body cannot be what was announced,
                    // or grows past the limit.
                    if (size > (expected ? *expected : limit))
                        invalid_data_size();
                    result.insert(result.end(), chunk.begin(), chunk.end());
                });
            connection_.perform();
            sizer.disconnect();
            collector.disconnect();
            if (expected && result.size() != *expected)
                invalid_data_size();
            return result;
        } catch (const utils::synchronizer_t::thread_interrupted_t&) {
            throw;
        } catch (const std::exception& e) {
            if (!try_again_after(e, url, retries))
                throw;
        }
    }
}

url_fetcher_t::answer_t url_fetcher_t::get_if_modified(const url_t& url, const validators_t& held,
                                                       std::size_t size_limit) {
    extra_headers_t conditions(connection_);
    if (!held.etag.empty())
        conditions.add("If-None-Match", held.etag);
    if (!held.last_modified.empty())
        conditions.add("If-Modified-Since", held.last_modified);
    const request_flag_t sent(validators_sent_, !held.empty());

    answer_t answer;
    // Ahead of the status check, so that each attempt's answer is the one kept.
    boost::signals2::scoped_connection watch = connection_.response_received.connect(
        [&](const http_response_t& response) {
            answer.not_modified = response.status() == 304;
            answer.validators = {response.headers().get("ETag"), response.headers().get("Last-Modified")};
        },
        boost::signals2::at_front);
    std::vector<char> body = get_as_buffer(url, size_limit);
    if (!answer.not_modified)
        answer.body = std::move(body);
    return answer;
}

}  // namespace upd
