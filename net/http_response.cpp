/*
 * Writes a response as text and works out whether its connection can carry another request, ruling
 * out version, status, transfer coding and "close" before it reads a length.
 */
#include "net/http_response.hpp"

#include <limits>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>

namespace upd {

std::string http_response_t::to_string() const {
    std::string text;
    text += http_version_text(version_);
    text += ' ';
    text += std::to_string(status_);
    // Written even when the reason is empty, so the line is then "HTTP/1.1 204 " and CR LF.
    text += ' ';
    text += reason_;
    text += "\r\n";
    headers_.write_block(text);
    return text;
}

// Looks through repeated headers too, and compares whole tokens, so "closed" does not count.
bool closes_connection(const http_headers_t& headers) {
    for (const char* name : {"Connection", "Proxy-Connection"}) {
        for (const auto& value : headers.get_all(name)) {
            std::vector<std::string> tokens;
            boost::split(tokens, value, [](char c) { return c == ','; });
            for (auto& token : tokens)
                if (boost::iequals(boost::trim_copy_if(token, [](char c) { return c == ' ' || c == '\t'; }), "close"))
                    return true;
        }
    }
    return false;
}

boost::optional<std::uint64_t> http_response_t::persistent_body_length() const {
    if (version_ != version_t(1, 1) || status_ < 200 || status_ == 407)
        return boost::none;
    if (headers_.has("Transfer-Encoding") || closes_connection(headers_))
        return boost::none;
    // Comes before Content-Length, whose value is ignored for these two.
    if (status_ == 204 || status_ == 304)
        return std::uint64_t(0);
    const auto lengths = headers_.get_all("Content-Length");
    if (lengths.size() != 1 || lengths[0].empty())
        return boost::none;
    std::uint64_t length = 0;
    for (char c : lengths[0]) {
        if (c < '0' || c > '9')
            return boost::none;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, which would wrap: after 1844674407370955161 a digit 5 passes
        // and a 6 does not.
        if (length > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            return boost::none;
        length = length * 10 + digit;
    }
    return length;
}

}  // namespace upd
