#include "net/partial_download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include <boost/filesystem/exception.hpp>
#include <boost/optional.hpp>

#include "framework/errors.hpp"
#include "framework/file_utils.hpp"
#include "net/http_response.hpp"
#include "utils/hash.hpp"
#include "utils/text.hpp"

namespace upd {

namespace fs = boost::filesystem;

namespace {

constexpr char name_prefix[] = ".partial.";
constexpr char record_suffix[] = ".rec";
constexpr std::size_t hash_digits = 32;
constexpr char record_magic[] = "tavik-partial 1";
// A record holds a URL, a header value and two numbers; anything larger is not one.
constexpr std::size_t max_record_size = 16 * 1024;

struct record_t {
    std::string url;
    std::string validator;
    std::uint64_t size = 0;
    std::string sha256;  // hex
};

std::string url_hash(const std::string& url) {
    return hex_encode(sha256_digest(url.data(), url.size())).substr(0, hash_digits);
}

bool is_hex(const std::string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool parse_size(const std::string& text, std::uint64_t& value) {
    if (text.empty() || text.size() > 19 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    value = std::stoull(text);
    return true;
}

// The record at `path` (relative to `dir_fd`), read without following a link
// and without blocking on whatever else may stand there. Torn or foreign
// contents read as none: a killed run may have cut the write short.
boost::optional<record_t> read_record(int dir_fd, const char* path) {
    const int fd = ::openat(dir_fd, path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return boost::none;
    struct stat st {};
    std::string text;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= max_record_size) {
        text.resize(static_cast<std::size_t>(st.st_size));
        std::size_t got = 0;
        while (got < text.size()) {
            const ssize_t n = ::read(fd, &text[got], text.size() - got);
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        text.resize(got);
    }
    ::close(fd);
    std::istringstream in(text);
    std::string magic, size, end;
    record_t record;
    if (!std::getline(in, magic) || magic != record_magic || !std::getline(in, record.url) ||
        !std::getline(in, record.validator) || !std::getline(in, size) || !std::getline(in, record.sha256) ||
        !std::getline(in, end) || end != "end" || in.peek() != std::char_traits<char>::eof())
        return boost::none;
    if (record.url.empty() || record.validator.empty() || !parse_size(size, record.size) ||
        record.sha256.size() != 64 || !is_hex(record.sha256))
        return boost::none;
    return record;
}

// A regular file by lstat (a link is never one), and its size.
bool regular_size(int dir_fd, const char* path, std::uint64_t& size) {
    struct stat st {};
    if (::fstatat(dir_fd, path, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return false;
    size = static_cast<std::uint64_t>(st.st_size);
    return true;
}

// Creates `path` anew: whatever stands there (a link included) is removed
// first, and the exclusive create never writes through one planted since.
int create_exclusive(const fs::path& path) {
    ::unlink(path.c_str());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        throw fs::filesystem_error("open", path, errno_error_code());
    return fd;
}

bool header_safe(const std::string& value) {
    return !value.empty() && value.find_first_of("\r\n") == std::string::npos;
}

}  // namespace

partial_download_t::partial_download_t(const fs::path& dir, const std::string& url, std::uint64_t size,
                                       const std::string& sha256)
    : path_(dir / (name_prefix + url_hash(url))),
      record_path_(dir / (name_prefix + url_hash(url) + record_suffix)),
      url_(url),
      size_(size),
      sha256_(hex_encode(sha256)) {}

partial_download_t::~partial_download_t() {
    close();
}

std::uint64_t partial_download_t::resumable() {
    validator_.clear();
    const auto record = read_record(AT_FDCWD, record_path_.c_str());
    std::uint64_t kept = 0;
    if (record && record->url == url_ && record->size == size_ && record->sha256 == sha256_ &&
        regular_size(AT_FDCWD, path_.c_str(), kept) && kept <= size_ && kept > 0) {
        validator_ = record->validator;
        return kept;
    }
    discard();
    return 0;
}

std::uint64_t partial_download_t::open(std::uint64_t offset) {
    close();
    if (offset > 0) {
        // Read and write: the kept bytes start the digest.
        fd_ = ::open(path_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        struct stat st {};
        if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<std::uint64_t>(st.st_size) == offset &&
            ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset))
            return offset;
        discard();
    }
    // Until a full answer names its validator, this file is no partial to keep.
    ::unlink(record_path_.c_str());
    validator_.clear();
    fd_ = create_exclusive(path_);
    return 0;
}

void partial_download_t::truncate() {
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0)
        throw fs::filesystem_error("truncate", path_, errno_error_code());
}

void partial_download_t::start(const http_response_t& response) {
    ::unlink(record_path_.c_str());
    validator_.clear();
    const auto& headers = response.headers();
    if (headers.get("Accept-Ranges") == "none")
        return;
    const std::string& etag = headers.get("ETag");
    std::string validator;
    if (header_safe(etag) && etag.compare(0, 2, "W/") != 0)
        validator = etag;
    else if (header_safe(headers.get("Last-Modified")))
        validator = headers.get("Last-Modified");
    if (validator.empty())
        return;
    const std::string text = std::string(record_magic) + "\n" + url_ + "\n" + validator + "\n" + std::to_string(size_) +
                             "\n" + sha256_ + "\nend\n";
    // Written before the first byte of the body: a record cut short by a
    // kill reads back as none, and its partial goes with it.
    const int fd = create_exclusive(record_path_);
    boost::system::error_code ec;
    write_all_nothrow(fd, text.data(), text.size(), ec);
    ::close(fd);
    if (ec) {
        ::unlink(record_path_.c_str());
        return;
    }
    validator_ = validator;
}

bool partial_download_t::continues(const http_response_t& response, std::uint64_t offset) const {
    if (validator_.empty())
        return false;
    const auto& headers = response.headers();
    const std::string& sent = validator_.front() == '"' ? headers.get("ETag") : headers.get("Last-Modified");
    if (sent != validator_)
        return false;
    const std::string expected =
        "bytes " + std::to_string(offset) + "-" + std::to_string(size_ - 1) + "/" + std::to_string(size_);
    return headers.get("Content-Range") == expected;
}

bool partial_download_t::keepable() const {
    std::uint64_t kept = 0;
    return !validator_.empty() && regular_size(AT_FDCWD, path_.c_str(), kept) && kept > 0 && kept <= size_;
}

void partial_download_t::close() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

void partial_download_t::discard() {
    close();
    validator_.clear();
    // unlink removes a link itself, never what it points at.
    ::unlink(path_.c_str());
    ::unlink(record_path_.c_str());
}

void partial_download_t::finish(const fs::path& to) {
    close();
    if (::rename(path_.c_str(), to.c_str()) != 0) {
        const auto ec = errno_error_code();
        discard();
        throw fs::filesystem_error("rename", to, ec);
    }
    ::unlink(record_path_.c_str());
    validator_.clear();
}

bool partial_download_t::is_partial_name(const std::string& name) {
    const std::size_t prefix = sizeof name_prefix - 1;
    if (name.compare(0, prefix, name_prefix) != 0)
        return false;
    std::string rest = name.substr(prefix);
    const std::size_t suffix = sizeof record_suffix - 1;
    if (rest.size() == hash_digits + suffix && rest.compare(hash_digits, suffix, record_suffix) == 0)
        rest.resize(hash_digits);
    return rest.size() == hash_digits && is_hex(rest);
}

bool partial_download_t::is_kept_partial(int dir_fd, const std::string& name) {
    if (!is_partial_name(name))
        return false;
    const std::string data = name.substr(0, sizeof name_prefix - 1 + hash_digits);
    const std::string record_name = data + record_suffix;
    std::uint64_t kept = 0;
    std::uint64_t ignored = 0;
    if (!regular_size(dir_fd, data.c_str(), kept) || !regular_size(dir_fd, record_name.c_str(), ignored))
        return false;
    const auto record = read_record(dir_fd, record_name.c_str());
    return record && name_prefix + url_hash(record->url) == data && kept <= record->size;
}

}  // namespace upd
