#include "update/list_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <stdexcept>
#include <utility>

#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>

#include "framework/errors.hpp"
#include "framework/file_utils.hpp"
#include "framework/log.hpp"
#include "framework/quoted.hpp"
#include "utils/hash.hpp"
#include "utils/text.hpp"

namespace upd {

namespace {

// The first line; a later format gets a new number and reads as damaged here.
const char header[] = "tavik-update list 1";
// The entry's lines before the bytes: header, URL, ETag, Last-Modified, size.
constexpr std::size_t max_head_size = 16 * 1024;

[[noreturn]] void damaged(const std::string& why) {
    throw std::runtime_error(why);
}

// What may go back to a server as a header value: no line breaks, no controls.
bool usable_value(const std::string& value) {
    return value.size() <= list_store_t::max_validator_size && std::none_of(value.begin(), value.end(), [](char c) {
               const auto u = static_cast<unsigned char>(c);
               return (u < 0x20 && c != '\t') || u == 0x7f;
           });
}

bool is_entry_name(const std::string& name) {
    return name.size() == 64 && name.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// "<entry name>.XXXXXX": what replace_file_atomically leaves when the process dies mid-write.
bool is_orphaned_temporary(const std::string& name) {
    return name.size() == 64 + 7 && name[64] == '.' && is_entry_name(name.substr(0, 64));
}

// Takes one "\n"-ended line of `text` from `at`.
std::string take_line(const std::string& text, std::size_t& at) {
    const auto end = text.find('\n', at);
    if (end == std::string::npos)
        damaged("invalid format");
    std::string line = text.substr(at, end - at);
    at = end + 1;
    return line;
}

}  // namespace

const char list_store_t::dir_name[] = "tavik-update.lists";

list_store_t::list_store_t(const std::string& update_dir) {
    if (!update_dir.empty())
        dir_ = boost::filesystem::path(update_dir) / dir_name;
}

std::string list_store_t::entry_name(const url_t& url) {
    const std::string text = url.to_string();
    return hex_encode(sha256_digest(text.data(), text.size()));
}

boost::optional<list_store_t::copy_t> list_store_t::find(const url_t& url, std::size_t size_limit) {
    if (dir_.empty())
        return boost::none;
    const boost::filesystem::path path = entry_path(url);
    try {
        // A link planted at the name is not followed: it reads as damaged.
        const std::size_t limit = std::min(size_limit, url_fetcher_t::max_buffer_size);
        std::string text;
        if (!read_regular_file(path.string(), limit + max_head_size, text))
            damaged("not a list copy");
        std::size_t at = 0;
        if (take_line(text, at) != header || take_line(text, at) != url.to_string())
            damaged("invalid format");
        copy_t copy;
        copy.validators.etag = take_line(text, at);
        copy.validators.last_modified = take_line(text, at);
        const std::string size = take_line(text, at);
        if (copy.validators.empty() || !usable_value(copy.validators.etag) ||
            !usable_value(copy.validators.last_modified) || size.empty() || size.size() > 10 ||
            size.find_first_not_of("0123456789") != std::string::npos || std::stoull(size) != text.size() - at ||
            text.size() - at > limit)
            damaged("invalid format");
        copy.bytes.assign(text.begin() + static_cast<std::ptrdiff_t>(at), text.end());
        // Touched: the copies asked for least recently are the first to go.
        ::utimensat(AT_FDCWD, path.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
        return copy;
    } catch (const boost::system::system_error& e) {
        if (e.code() != boost::system::errc::no_such_file_or_directory)
            log_at(cf_log_t::debug, "List store: " + quoted(path) + ": " + e.what() + "; not used");
    } catch (const std::exception& e) {
        log_at(cf_log_t::debug, "List store: " + quoted(path) + ": " + e.what() + "; not used");
    }
    drop(url);
    return boost::none;
}

void list_store_t::keep(const url_t& url, const std::vector<char>& bytes,
                        const url_fetcher_t::validators_t& validators) {
    if (dir_.empty())
        return;
    const std::string url_text = url.to_string();
    if (validators.empty() || !usable_value(validators.etag) || !usable_value(validators.last_modified) ||
        bytes.size() > url_fetcher_t::max_buffer_size || url_text.find('\n') != std::string::npos ||
        url_text.size() > max_head_size / 2) {
        // An older copy's validators would describe a list that is gone.
        drop(url);
        return;
    }
    if (!make_dir())
        return;
    std::string head = std::string(header) + "\n" + url_text + "\n" + validators.etag + "\n" +
                       validators.last_modified + "\n" + std::to_string(bytes.size()) + "\n";
    const boost::filesystem::path path = entry_path(url);
    try {
        replace_file_atomically(path.string(), [&](int fd) {
            write_all(fd, head.data(), head.size());
            write_all(fd, bytes.data(), bytes.size());
        });
    } catch (const std::exception& e) {
        log_at(cf_log_t::warning, "List store: " + quoted(path) + ": " + exception_message(e));
        return;
    }
    trim();
}

void list_store_t::drop(const url_t& url) {
    if (dir_.empty())
        return;
    // unlink removes a planted link itself, never what it names; an empty
    // directory at the name would keep the copy from being written.
    const boost::filesystem::path path = entry_path(url);
    if (::unlink(path.c_str()) != 0 && errno == EISDIR)
        ::rmdir(path.c_str());
}

bool list_store_t::make_dir() {
    struct stat st {};
    if (::lstat(dir_.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
        // A file or link at the name is not ours to write through.
        ::unlink(dir_.c_str());
    if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST) {
        log_at(cf_log_t::warning, "List store: " + quoted(dir_) + ": " + errno_error_code().message());
        return false;
    }
    if (::lstat(dir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        log_at(cf_log_t::warning, "List store: " + quoted(dir_) + ": not a directory");
        return false;
    }
    return true;
}

void list_store_t::trim() {
    // Another process's write in progress is younger than this.
    constexpr std::time_t orphaned_after = 60 * 60;
    const std::time_t now = std::time(nullptr);
    std::vector<std::pair<std::pair<std::time_t, long>, boost::filesystem::path>> entries;
    boost::system::error_code ec;
    for (boost::filesystem::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0)
            continue;
        if (is_orphaned_temporary(name) && st.st_mtime + orphaned_after < now)
            ::unlink(it->path().c_str());
        else if (is_entry_name(name))
            entries.push_back({{st.st_mtim.tv_sec, st.st_mtim.tv_nsec}, it->path()});
    }
    if (entries.size() <= max_entries)
        return;
    std::sort(entries.begin(), entries.end());
    for (std::size_t i = 0; i < entries.size() - max_entries; ++i)
        ::unlink(entries[i].second.c_str());
}

}  // namespace upd
