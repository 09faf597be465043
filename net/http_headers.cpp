/*
 * Keeps headers in a vector and finds them by linear scan, so insertion order and duplicates
 * survive. Lookup and removal share one comparison, names_equal. Text is appended to a string the
 * caller passes in, so a start line and its headers can be built in one string.
 */
#include "net/http_headers.hpp"

#include <algorithm>
#include <cctype>

namespace upd {

bool http_headers_t::names_equal(const std::string& a, const std::string& b) {
    // With unequal lengths ruled out, the loop can index b by a's size.
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // toupper is undefined for negative values other than EOF, which a signed char above 0x7f
        // would give; hence the casts.
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

bool http_headers_t::has(const std::string& name) const {
    return std::any_of(pairs_.begin(), pairs_.end(),
                       [&](const value_type& p) { return names_equal(p.first, name); });
}

const std::string& http_headers_t::get(const std::string& name) const {
    // Static, so the returned reference stays valid after the call.
    static const std::string none;
    for (const auto& p : pairs_) {
        if (names_equal(p.first, name))
            return p.second;
    }
    return none;
}

std::vector<std::string> http_headers_t::get_all(const std::string& name) const {
    std::vector<std::string> values;
    for (const auto& p : pairs_) {
        if (names_equal(p.first, name))
            values.push_back(p.second);
    }
    return values;
}

void http_headers_t::add(const std::string& name, const std::string& value) {
    pairs_.emplace_back(name, value);
}

void http_headers_t::remove(const std::string& name) {
    const auto it = std::find_if(pairs_.begin(), pairs_.end(),
                                 [&](const value_type& p) { return names_equal(p.first, name); });
    // erase must not be given end(); an absent name changes nothing.
    if (it != pairs_.end())
        pairs_.erase(it);
}

void http_headers_t::remove_all(const std::string& name) {
    // remove_if moves the kept pairs forward in order, then erase cuts off the leftover tail.
    pairs_.erase(std::remove_if(pairs_.begin(), pairs_.end(),
                                [&](const value_type& p) { return names_equal(p.first, name); }),
                 pairs_.end());
}

void http_headers_t::append(const http_headers_t& other) {
    pairs_.insert(pairs_.end(), other.pairs_.begin(), other.pairs_.end());
}

void http_headers_t::write_block(std::string& text) const {
    for (const auto& h : *this) {
        text += h.first;
        text += ": ";
        text += h.second;
        text += "\r\n";
    }
    text += "\r\n";
}

std::string http_version_text(const std::pair<int, int>& version) {
    return http_version_prefix + std::to_string(version.first) + '.' + std::to_string(version.second);
}

}  // namespace upd
