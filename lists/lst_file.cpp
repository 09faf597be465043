#include "lists/lst_file.hpp"

#include <cstring>
#include <limits>

#include <fnmatch.h>

#include "framework/cf_proto_exception.hpp"
#include "framework/log.hpp"
#include "utils/signature.hpp"
#include "utils/text.hpp"

// The grammar is read by a hand-written scanner rather than a backtracking
// regular expression: a list of 32 MiB must take one linear pass with no
// recursion per byte. Every form below is deterministic, so no backtracking
// is needed to find the one reading the format allows.

namespace upd {

namespace {

// These arrays end in a zero byte that the text does not hold, which is why the code below uses
// sizeof minus 1 for their length.
const char list_begin[] = "[TavikUpdateList]";
const char list_end[] = "[TavikUpdateListEnd]";
const char signature_header[] = "[Signature]";
const char signature_key[] = "Signature=";

// Plain range tests on char do not depend on the locale and, unlike the <cctype> functions, accept
// negative char values.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_xdigit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The range from tab to carriage return is 9 to 13: tab, line feed, vertical tab, form feed and
// carriage return.
bool is_c_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_name_char(char c) { return is_alnum(c) || c == '_' || c == '.' || c == '-'; }
// "[" is left out, so a pattern from a list cannot hold a bracket expression.
bool is_glob_char(char c) { return is_name_char(c) || c == '*' || c == '?'; }
bool is_break_char(char c) { return c == '\r' || c == '\n' || c == '\f'; }

// Length of the line break at p (0 when none): CR LF is one break, never two.
std::size_t break_at(const char* p, const char* end) {
    if (p >= end || !is_break_char(*p))
        return 0;
    // The order matters: CR LF gives 2, but LF CR gives 1 here and another 1 on the next call, so
    // it counts as two breaks.
    return (*p == '\r' && p + 1 < end && p[1] == '\n') ? 2 : 1;
}

// Length of the line break that ends just before p (0 when none), begin..p.
std::size_t break_before(const char* begin, const char* p) {
    if (p <= begin || !is_break_char(p[-1]))
        return 0;
    // The test p - 1 > begin keeps p[-2] inside the range when the text starts with the line feed.
    return (p[-1] == '\n' && p - 1 > begin && p[-2] == '\r') ? 2 : 1;
}

template <std::size_t N>
bool literal_at(const char* p, const char* end, const char (&lit)[N]) {
    // Needs p <= end, since a negative distance would turn into a huge unsigned number. The length
    // test comes first, so memcmp stays within the text.
    return static_cast<std::size_t>(end - p) >= N - 1 && std::memcmp(p, lit, N - 1) == 0;
}

template <std::size_t N>
bool literal_before(const char* begin, const char* p, const char (&lit)[N]) {
    return static_cast<std::size_t>(p - begin) >= N - 1 && std::memcmp(p - (N - 1), lit, N - 1) == 0;
}

// Pointers into the text being parsed. They are usable only after match_structure has returned
// true and while that buffer is neither changed nor freed.
struct structure_t {
    const char* timestamp_begin;
    const char* timestamp_end;
    const char* body_begin;
    const char* body_end;     // the "[TavikUpdateListEnd]" marker
    const char* signed_end;   // after the break that ends the marker's line
    const char* signature_begin;
    const char* signature_end;
};

// The whole-text grammar. The head is read forward; the tail is read backward
// from the end of the text, where only one reading is possible (nothing after
// "[Signature]" may hold a "["), which is also the longest body.
bool match_structure(const char* begin, const char* end, structure_t& s) {
    const char* p = begin;
    if (!literal_at(p, end, list_begin))
        return false;
    p += sizeof(list_begin) - 1;
    std::size_t n = break_at(p, end);
    if (!n)
        return false;
    p += n;
    if (p >= end || *p != '[')
        return false;
    s.timestamp_begin = ++p;
    // Digits only, so "[-1]" fails here as a structure error and does not reach the number
    // conversion.
    while (p < end && is_digit(*p))
        ++p;
    s.timestamp_end = p;
    if (s.timestamp_begin == p || p >= end || *p != ']')
        return false;
    ++p;
    n = break_at(p, end);
    if (!n)
        return false;
    // From here on body_begin is the lower bound of the backward scan, so the tail cannot overlap
    // the head in a short text.
    s.body_begin = p + n;

    const char* q = end;
    // White space after the signature is allowed, and it must go first or the hex scan would stop
    // at once.
    while (q > s.body_begin && is_c_space(q[-1]))
        --q;
    s.signature_end = q;
    // Walking back stops at "=", which is not a hex digit, so the literal "Signature=" must end
    // exactly here.
    while (q > s.body_begin && is_xdigit(q[-1]))
        --q;
    s.signature_begin = q;
    if (s.signature_begin == s.signature_end || !literal_before(s.body_begin, q, signature_key))
        return false;
    q -= sizeof(signature_key) - 1;
    if (!(n = break_before(s.body_begin, q)))
        return false;
    q -= n;
    if (!literal_before(s.body_begin, q, signature_header))
        return false;
    q -= sizeof(signature_header) - 1;
    // Exactly one empty line between the end marker and "[Signature]".
    if (!(n = break_before(s.body_begin, q)))
        return false;
    q -= n;
    if (!(n = break_before(s.body_begin, q)))
        return false;
    // Two breaks have been passed by now. In "[TavikUpdateListEnd]\r\n\r\n[Signature]" the second
    // CR LF is the empty line and stays unsigned, while the first belongs to the marker's line and
    // is signed.
    s.signed_end = q;
    q -= n;
    if (!literal_before(s.body_begin, q, list_end))
        return false;
    q -= sizeof(list_end) - 1;
    s.body_end = q;
    return s.body_end > s.body_begin;  // the body holds at least one byte
}

// The digits between begin and end as a T; false when the number lies beyond
// T's range. The grammar has already made sure there are only digits.
template <typename T>
bool to_number(const char* begin, const char* end, T& value) {
    std::uint64_t n = 0;
    for (const char* p = begin; p < end; ++p) {
        n = n * 10 + static_cast<std::uint64_t>(*p - '0');
        if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
            return false;
    }
    value = static_cast<T>(n);
    return true;
}

// Turns hex text into raw bytes kept in a string, so "00ff" becomes two bytes, the first of them
// zero. Use the string's size, not a C string length.
std::string decode(const char* begin, const char* end) {
    const std::vector<unsigned char> bytes = hex_decode(std::string(begin, end));
    return std::string(bytes.begin(), bytes.end());
}

template <typename Pred>
const char* skip(const char* p, const char* end, Pred pred) {
    while (p < end && pred(*p))
        ++p;
    return p;
}

bool separator_at(const char* p, const char* end) {
    return end - p >= 2 && p[0] == ',' && p[1] == ' ';
}

// "+" ["<" tag ">"] name ", " hex ", " digits [", " hex ", " digits]
bool read_entry(const char* p, const char* end, std::string& name, lst_file_t::entry_t& entry) {
    if (p >= end || *p != '+')
        return false;
    ++p;
    if (p < end && *p == '<') {
        const char* tag_end = skip(p + 1, end, is_alnum);
        if (tag_end == p + 1 || tag_end >= end || *tag_end != '>')
            return false;
        p = tag_end + 1;
    }
    const char* name_begin = p;
    p = skip(p, end, is_name_char);
    const std::size_t name_size = static_cast<std::size_t>(p - name_begin);
    if (name_size == 0)
        return false;
    // "." and ".." would name the directory itself or its parent.
    if ((name_size == 1 && name_begin[0] == '.') ||
        (name_size == 2 && name_begin[0] == '.' && name_begin[1] == '.'))
        return false;

    const char* fields[4][2];
    int count = 0;
    while (count < 4 && separator_at(p, end)) {
        p += 2;
        const char* field_end = (count % 2 == 0) ? skip(p, end, is_xdigit) : skip(p, end, is_digit);
        if (field_end == p)
            return false;
        fields[count][0] = p;
        fields[count][1] = field_end;
        p = field_end;
        ++count;
    }
    if (p != end || (count != 2 && count != 4))
        return false;

    // A size beyond 32 bits is no size a file of the zone can have.
    if (!to_number(fields[1][0], fields[1][1], entry.size) ||
        (count == 4 && !to_number(fields[3][0], fields[3][1], entry.lzma_size)))
        return false;
    name.assign(name_begin, name_size);
    entry.sha256 = decode(fields[0][0], fields[0][1]);
    if (count == 4) {
        entry.lzma_sha256 = decode(fields[2][0], fields[2][1]);
    } else {
        entry.lzma_sha256.clear();
        entry.lzma_size = 0;
    }
    return true;
}

// "-" glob "," anything
bool read_pattern(const char* p, const char* end, std::string& glob) {
    if (p >= end || *p != '-')
        return false;
    ++p;
    const char* glob_end = skip(p, end, is_glob_char);
    // The comma is required even when nothing follows it. Text after it is ignored.
    if (glob_end == p || glob_end >= end || *glob_end != ',')
        return false;
    glob.assign(p, glob_end);
    return true;
}

[[noreturn]] void fail(const std::string& text) {
    throw cf_proto_exception_t(kx::EC_BAD_LST_FILE, text);
}

// fnmatch with FNM_NOESCAPE; an invalid pattern logs `what` and counts as no match.
bool glob_matches(const std::string& pattern, const char* name, const char* what) {
    // Without FNM_PERIOD and FNM_PATHNAME, "*" also matches a leading dot and a slash.
    const int rc = ::fnmatch(pattern.c_str(), name, FNM_NOESCAPE);
    if (rc == 0)
        return true;
    if (rc != FNM_NOMATCH)
        log_at(cf_log_t::debug, std::string(what) + "\"" + pattern + "\"");
    return false;
}

}  // namespace

void lst_file_t::parse(std::vector<char>& text) {
    entries.clear();
    patterns.clear();

    const char* const begin = text.data();
    const char* const end = begin + text.size();
    structure_t s;
    if (!match_structure(begin, end, s))
        fail("Invalid LST-file structure");

    // Nothing of an unsigned text is interpreted, not even its numbers.
    if (!verify_data_signature(begin, static_cast<std::size_t>(s.signed_end - begin),
                               std::string(s.signature_begin, s.signature_end)))
        fail("Invalid LST-file signature");
    if (!to_number(s.timestamp_begin, s.timestamp_end, timestamp))
        fail("Invalid LST-file structure");

    std::string name;
    entry_t entry;
    std::string glob;
    for (const char* line = s.body_begin; line < s.body_end;) {
        const char* line_end = line;
        while (line_end < s.body_end && !is_break_char(*line_end))
            ++line_end;
        if (read_entry(line, line_end, name, entry))
            entries.insert_or_assign(std::move(name), std::move(entry));
        else if (read_pattern(line, line_end, glob))
            patterns.push_back(glob);
        else
            fail("Invalid LST-file line: \"" + std::string(line, line_end) + "\"");
        if (line_end == s.body_end)
            break;
        line = line_end + break_at(line_end, s.body_end);
    }

    if (entries.empty() && patterns.empty())
        fail("Empty LST-file");

    data = std::move(text);
    text.clear();
}

bool lst_file_t::contains(const std::string& name) const {
    return entries.count(name) != 0;
}

std::string lst_file_t::get_sha256(const std::string& name) const {
    auto it = entries.find(name);
    return it == entries.end() ? std::string() : it->second.sha256;
}

std::string lst_file_t::get_lzma_sha256(const std::string& name) const {
    auto it = entries.find(name);
    return it == entries.end() ? std::string() : it->second.lzma_sha256;
}

std::uint32_t lst_file_t::get_size(const std::string& name) const {
    auto it = entries.find(name);
    // 0 stands for an unknown name as well as for an empty file; contains tells them apart.
    return it == entries.end() ? 0 : it->second.size;
}

std::uint32_t lst_file_t::get_lzma_size(const std::string& name) const {
    auto it = entries.find(name);
    return it == entries.end() ? 0 : it->second.lzma_size;
}

std::vector<std::string> lst_file_t::names() const {
    std::vector<std::string> result;
    result.reserve(entries.size());
    for (const auto& e : entries)
        result.push_back(e.first);
    return result;
}

// Unlike match and apply_excludes, an invalid glob gives an empty result here without a log line.
std::vector<std::string> lst_file_t::find(const char* glob) const {
    std::vector<std::string> result;
    for (const auto& e : entries) {
        if (::fnmatch(glob, e.first.c_str(), FNM_NOESCAPE) == 0)
            result.push_back(e.first);
    }
    return result;
}

// Looks at the patterns, not the entries, so it can be true for a file the list does not name.
bool lst_file_t::match(const std::string& name) const {
    for (const auto& pattern : patterns) {
        if (glob_matches(pattern, name.c_str(), "fnmatch: Invalid pattern in lst: "))
            return true;
    }
    return false;
}

void lst_file_t::apply_excludes(const std::vector<std::string>& excludes) {
    // Names are collected first because erasing an entry inside the range loop would invalidate
    // its iterator. They are copies, so they outlive the erased entries.
    std::vector<std::string> excluded;
    for (const auto& e : entries) {
        for (const auto& pattern : excludes) {
            if (glob_matches(pattern, e.first.c_str(), "fnmatch: Invalid pattern in excludes: ")) {
                excluded.push_back(e.first);
                // One matching glob is enough. Without the break, a name matching two globs would
                // be logged twice.
                break;
            }
        }
    }
    for (const auto& name : excluded) {
        log_at(cf_log_t::debug, "Excluded: " + name);
        entries.erase(name);
    }
}

}  // namespace upd
