// The ordered header list of an HTTP request or response: (name, value) pairs
// in insertion order, duplicates kept, names matched without regard to letter
// case. A plain value owned by its request or response record; not synchronised.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace upd {

// The five bytes that begin every status line; the request and response text
// forms write the same characters.
inline constexpr char http_version_prefix[] = "HTTP/";

// "HTTP/<major>.<minor>", as the request and status lines write it.
std::string http_version_text(const std::pair<int, int>& version);

class http_headers_t {
public:
    using value_type = std::pair<std::string, std::string>;
    using container_t = std::vector<value_type>;
    using iterator = container_t::iterator;
    using const_iterator = container_t::const_iterator;

    http_headers_t() = default;
    explicit http_headers_t(container_t pairs) : pairs_(std::move(pairs)) {}

    bool empty() const { return pairs_.empty(); }
    std::size_t size() const { return pairs_.size(); }

    iterator begin() { return pairs_.begin(); }
    iterator end() { return pairs_.end(); }
    const_iterator begin() const { return pairs_.begin(); }
    const_iterator end() const { return pairs_.end(); }

    bool has(const std::string& name) const;
    // The first value of that name, or a shared empty string.
    const std::string& get(const std::string& name) const;
    std::vector<std::string> get_all(const std::string& name) const;

    void add(const std::string& name, const std::string& value);
    void remove(const std::string& name);
    void remove_all(const std::string& name);
    void clear() { pairs_.clear(); }
    void append(const http_headers_t& other);

    // Appends the header block as it goes on the wire: "<name>: <value>" and
    // CR LF per header, then the empty line that ends the block.
    void write_block(std::string& text) const;

    // Same length and equal after upper-casing each character.
    static bool names_equal(const std::string& a, const std::string& b);

private:
    container_t pairs_;
};

}  // namespace upd
