/*
 * Reads a signed INI text and returns the ZSL URL and the fallback URLs in it. get_file loads a
 * file of limited size and hands it to parse, which finds the last signature section, checks the
 * bytes before it against the signature, and only then collects URLs from those same bytes. Both
 * passes use one line reader that passes sections, keys and values as pointer ranges into the
 * buffer. Syntax errors and a bad signature are thrown as parse_error_t, while a failed open or
 * stat and an oversized file give a filesystem_error.
 */
#include "lists/ini.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/exception.hpp>
#include <boost/system/system_error.hpp>

#include "framework/errors.hpp"
#include "framework/fd_holder.hpp"
#include "framework/file_utils.hpp"
#include "utils/signature.hpp"

namespace upd {
namespace ini {

// The offset counts from 0, line and column from 1. All three refer to the range being read and
// point at the first non-blank character of the bad line: two blanks before it give column 3.
parse_error_t::parse_error_t(const std::string& text, std::uint32_t offset_, std::uint32_t line_,
                             std::uint32_t column_)
    : std::runtime_error(text), offset(offset_), line(line_), column(column_) {
}

parse_error_t::~parse_error_t() = default;

namespace {

constexpr std::size_t max_ini_size = 10485760;
// The CR LF belongs to the marker, so a signature section on the very first line, or after a bare
// line feed, is not found.
const char signature_marker[] = "\r\n[signature]";
constexpr std::size_t signature_marker_size = sizeof(signature_marker) - 1;

bool is_blank(char c) {
    return c == '\t' || c == ' ' || c == '\r' || c == '\n';
}

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Only b ends in a NUL. Testing for it inside the loop keeps a longer a from reading past b, and
// the final test rejects a mere prefix: "ur" does not equal "url".
bool ascii_iequals(const char* a, std::size_t a_size, const char* b) {
    std::size_t i = 0;
    for (; i < a_size; ++i) {
        if (b[i] == '\0' || ascii_lower(a[i]) != ascii_lower(b[i]))
            return false;
    }
    return b[i] == '\0';
}

// [begin, end) with the blanks of both ends removed.
void trim(const char*& begin, const char*& end) {
    while (begin < end && is_blank(*begin))
        ++begin;
    while (end > begin && is_blank(end[-1]))
        --end;
}

// Reads [text, text + size) line by line and calls on_key(section, key, value)
// for every key line, each as a pointer range.
struct range_t {
    // The range owns nothing and is valid only as long as the text it points into; str() makes a
    // copy that outlives it.
    const char* begin;
    const char* end;
    std::size_t size() const { return static_cast<std::size_t>(end - begin); }
    std::string str() const { return std::string(begin, end); }
    bool iequals(const char* other) const { return ascii_iequals(begin, size(), other); }
};

// The section stays in force until the next header, and is empty for keys ahead of the first one.
// A ';' or '#' starts a comment anywhere in a line, even inside a value: "url=a#b" yields "a".
template <typename OnKey>
void read_lines(const char* text, std::size_t size, OnKey on_key) {
    const char* const text_end = text + size;
    range_t section{text, text};
    std::uint32_t line_number = 0;
    for (const char* line = text; line <= text_end;) {
        ++line_number;
        // Lines are cut at the line feed alone; a CR before it stays in the line and goes as a
        // blank in trim.
        const char* line_end = static_cast<const char*>(std::memchr(line, '\n', text_end - line));
        if (!line_end)
            line_end = text_end;
        const char* comment = line;
        while (comment < line_end && *comment != ';' && *comment != '#')
            ++comment;
        const char* b = line;
        const char* e = comment;
        trim(b, e);
        if (b < e) {
            auto fail = [&](const char* what) {
                throw parse_error_t(what, static_cast<std::uint32_t>(b - text), line_number,
                                    static_cast<std::uint32_t>(b - line + 1));
            };
            if (*b == '[') {
                const char* close = static_cast<const char*>(std::memchr(b + 1, ']', e - b - 1));
                const char* nb = b + 1;
                const char* ne = close ? close : e;
                trim(nb, ne);
                if (!close || nb == ne || e[-1] != ']')
                    fail("Invalid section name");
                section = range_t{nb, ne};
            } else {
                // The first '=' divides the line, so "url=x?a=1" gives the value "x?a=1". An empty
                // value is passed on, an empty key is an error.
                const char* eq = static_cast<const char*>(std::memchr(b, '=', e - b));
                if (!eq)
                    fail("Syntax error");
                const char* kb = b;
                const char* ke = eq;
                trim(kb, ke);
                if (kb == ke)
                    fail("Empty key");
                const char* vb = eq + 1;
                const char* ve = e;
                trim(vb, ve);
                on_key(section, range_t{kb, ke}, range_t{vb, ve});
            }
        }
        // Leaves before line could step past text_end. A text ending in a line feed gets one more,
        // empty, round first.
        if (line_end == text_end)
            break;
        line = line_end + 1;
    }
}

// The last place of "\r\n[signature]" (letters in any case), or size when none.
std::size_t find_signature_section(const char* text, std::size_t size) {
    // Without this test the unsigned subtraction below would wrap around for a short text.
    if (size < signature_marker_size)
        return size;
    for (std::size_t pos = size - signature_marker_size + 1; pos-- > 0;) {
        if (text[pos] == '\r' && text[pos + 1] == '\n' &&
            ascii_iequals(text + pos + 2, signature_marker_size - 2, signature_marker + 2))
            return pos;
    }
    return size;
}

}  // namespace

zone_ini_t parse(const std::vector<char>& text) {
    const char* const data = text.data();
    // Equals the full size when there is no marker; the signature then stays empty and the text is
    // refused.
    const std::size_t signed_size = find_signature_section(data, text.size());

    std::string signature;
    if (signed_size < text.size()) {
        read_lines(data + signed_size, text.size() - signed_size,
                   [&](const range_t& section, const range_t& key, const range_t& value) {
                       if (section.iequals("signature") && key.iequals("signature"))
                           signature = value.str();
                   });
    }
    // Must come before the URLs are read. An empty signature is refused without calling the
    // verifier.
    if (signature.empty() || !verify_data_signature(data, signed_size, signature))
        throw parse_error_t("Invalid signature", 0, 1, 1);

    zone_ini_t result;
    // Stops at the marker, so a URL placed after it is not picked up. Other keys and sections are
    // ignored; a repeated zsl URL replaces the earlier one, while fallbacks add up in file order.
    read_lines(data, signed_size, [&](const range_t& section, const range_t& key, const range_t& value) {
        if (!key.iequals("url"))
            return;
        if (section.iequals("zsl"))
            result.zsl_url = value.str();
        else if (section.iequals("fallback"))
            result.fallback_urls.push_back(value.str());
    });
    return result;
}

zone_ini_t get_file(const boost::filesystem::path& path) {
    fd_holder_t fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        throw boost::filesystem::filesystem_error("open", path, errno_error_code());
    struct stat st;
    if (::fstat(fd.get(), &st) != 0)
        throw boost::filesystem::filesystem_error("stat", path, errno_error_code());
    // Tested before the buffer is allocated from this size; a file of exactly 10485760 bytes still
    // passes.
    if (st.st_size > static_cast<off_t>(max_ini_size))
        throw boost::filesystem::filesystem_error(
            "ini::get_file", path, errno_error_code(EFBIG));
    std::vector<char> text(static_cast<std::size_t>(st.st_size));
    read_all(fd.get(), text.data(), text.size());
    fd.reset();
    return parse(text);
}

}  // namespace ini
}  // namespace upd
