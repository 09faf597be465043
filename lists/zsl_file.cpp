/*
 * Splits a ZSL text into lines, collects its distinct URLs in file order and accepts them only if
 * the signature matches the bytes before its own line. Loading refuses an oversized file before
 * allocating a buffer, then hands the whole content to the parser. The signature is a local string
 * passed down to the line helpers, and a line adds something only while it is empty. URLs are
 * stored before the signature is checked, so use them only after a normal return.
 */
#include "lists/zsl_file.hpp"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/exception.hpp>
#include <boost/system/system_error.hpp>

#include "framework/cf_proto_exception.hpp"
#include "framework/errors.hpp"
#include "framework/fd_holder.hpp"
#include "framework/file_utils.hpp"
#include "utils/signature.hpp"
#include "utils/text.hpp"

namespace upd {

const std::string zsl_file_t::url_line_begin = "url=";
const std::string zsl_file_t::sign_line_begin = "sign=";

namespace {

constexpr std::size_t max_zsl_size = 1048576;

bool begins_with(const std::string& line, const std::string& prefix) {
    // The comparison is clipped to the line's length, so a line shorter than the prefix, such as
    // "ur" against "url=", is simply unequal and nothing throws.
    return line.compare(0, prefix.size(), prefix) == 0;
}

[[noreturn]] void fail(const char* text) {
    throw cf_proto_exception_t(kx::EC_BAD_ZSL_FILE, text);
}

}  // namespace

void zsl_file_t::clear() {
    url_set.clear();
    urls.clear();
}

void zsl_file_t::add_url(const std::string& line) {
    std::string url = line.substr(url_line_begin.size());
    trim_spaces(url);
    // The set tells whether the value is new; the vector keeps the place of its first occurrence.
    if (url_set.insert(url).second)
        urls.push_back(url);
}

void zsl_file_t::set_signature(const std::string& line, std::string& signature) {
    signature = line.substr(sign_line_begin.size());
    trim_spaces(signature);
}

bool zsl_file_t::parse_line(const std::string& line, std::string& signature) {
    if (line.empty())
        return true;
    // Once the signature is known, later lines must still be well formed but
    // add nothing: they are not covered by it.
    if (begins_with(line, url_line_begin)) {
        if (signature.empty())
            add_url(line);
        return true;
    }
    if (begins_with(line, sign_line_begin)) {
        if (signature.empty())
            set_signature(line, signature);
        return true;
    }
    return false;
}

void zsl_file_t::parse(const std::vector<char>& text) {
    clear();
    std::string signature;
    std::size_t signed_size = text.size();
    const char* const begin = text.data();
    const std::size_t size = text.size();
    std::size_t pos = 0;
    while (pos < size) {
        std::size_t end = pos;
        while (end < size && begin[end] != '\r' && begin[end] != '\n')
            ++end;
        const bool had_signature = !signature.empty();
        if (!parse_line(std::string(begin + pos, end - pos), signature))
            fail("Invalid ZSL-file format");
        // The signed bytes end where the sign line starts: after "url=a" with CR LF that is offset
        // 7, line ending included.
        if (!had_signature && !signature.empty())
            signed_size = pos;
        // CR LF yields an extra empty line, which parse_line accepts. Without a final line break
        // pos becomes size + 1, which still ends the loop.
        pos = end + 1;
    }
    if (urls.empty())
        fail("ZSL-file does not contain any URLs");
    if (signature.empty() || !verify_data_signature(begin, signed_size, signature))
        fail("Invalid ZSL-file signature");
}

void zsl_file_t::load(const boost::filesystem::path& path) {
    fd_holder_t fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        throw boost::filesystem::filesystem_error("open", path, errno_error_code());
    struct stat st;
    if (::fstat(fd.get(), &st) != 0)
        throw boost::system::system_error(errno_error_code(), "stat");
    if (st.st_size > static_cast<off_t>(max_zsl_size))
        throw std::runtime_error("file too big");
    std::vector<char> text(static_cast<std::size_t>(st.st_size));
    read_all(fd.get(), text.data(), text.size());
    parse(text);
}

}  // namespace upd
