/*
 * Reads the head of a response piece by piece, keeping its place between calls. feed limits the
 * input to the room left under the head's cap and calls step until the head is complete, invalid
 * or out of bytes. step skips blanks where allowed, lets one reader collect bytes in token_, and
 * enters the next state when that part is finished. Complete and invalid are final until reset.
 */
#include "net/http_response_parser.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>

#include "utils/text.hpp"

namespace upd {

namespace {

// Numbered in the order of the parts on the wire, because step moves on by adding 1.
enum : int {
    st_prefix = 0,
    st_major = 1,
    st_dot = 2,
    st_minor = 3,
    st_status = 4,
    st_reason = 5,
    st_header = 6,
    st_complete = 7,
    st_invalid = 8,
};

}  // namespace

http_response_parser_t::http_response_parser_t() {
    enter(st_prefix);
}

void http_response_parser_t::reset() {
    response_ = http_response_t();
    head_bytes_ = 0;
    enter(st_prefix);
}

// Blanks are not skipped inside the version, so "HTTP/ 1.1" fails. Nor are they in st_header,
// where skipping would swallow the CR LF that ends the block.
void http_response_parser_t::enter(int state) {
    state_ = state;
    token_.clear();
    skip_blanks_ = state == st_prefix || state == st_status || state == st_reason || state == st_complete ||
                   state == st_invalid;
}

http_response_parser_t::result_t http_response_parser_t::feed(const std::vector<char>& data,
                                                              std::size_t& consumed) {
    return feed(data.data(), data.size(), consumed);
}

http_response_parser_t::result_t http_response_parser_t::feed(const char* data, std::size_t size,
                                                              std::size_t& consumed) {
    consumed = 0;
    if (state_ == st_complete)
        return header_complete;
    if (state_ == st_invalid)
        return invalid;

    // Bytes past the head's cap are never looked at: a byte that arrives
    // while the head already holds the cap makes it invalid, as an over-long
    // line does.
    const std::size_t room = max_head_bytes - head_bytes_;
    const char* pos = data;
    const char* const end = data + std::min(size, room);
    result_t result = need_more;
    while (pos != end && result == need_more)
        result = step(pos, end);
    consumed = static_cast<std::size_t>(pos - data);
    head_bytes_ += consumed;
    // Need more here means that the room is used up and the head still open; a head that ended
    // within it keeps its result.
    if (result == need_more && size > room) {
        enter(st_invalid);
        result = invalid;
    }
    return result;
}

http_response_parser_t::result_t http_response_parser_t::step(const char*& pos, const char* end) {
    if (skip_blanks_) {
        if (state_ == st_reason) {
            // Only blanks on the status line itself: a status line without a
            // reason ends here, and its CR LF must not be passed over, or the
            // first header line would be taken for the reason.
            while (pos != end && (*pos == ' ' || *pos == '\t'))
                ++pos;
        } else {
            pos = skip_spaces(pos, end);
        }
    }

    result_t result;
    switch (state_) {
    case st_prefix:
        result = read_prefix(pos, end);
        break;
    case st_major:
    case st_minor:
    case st_status:
        result = read_number(pos, end);
        break;
    case st_dot:
        result = read_dot(pos, end);
        break;
    case st_reason:
    case st_header:
        result = read_line(pos, end);
        break;
    default:
        result = invalid;
        break;
    }

    // While the token is empty the piece may have ended among the blanks, so skipping goes on in
    // the next call. After the first byte, blanks belong to the token.
    if (skip_blanks_ && !token_.empty())
        skip_blanks_ = false;

    // The readers return header_complete for one finished part; callers of feed see it only after
    // the last.
    if (result == header_complete) {
        enter(state_ + 1);
        if (state_ != st_complete)
            result = need_more;
    } else if (result == invalid) {
        enter(st_invalid);
    }
    return result;
}

http_response_parser_t::result_t http_response_parser_t::read_prefix(const char*& pos, const char* end) {
    const std::size_t prefix_size = sizeof(http_version_prefix) - 1;
    while (pos != end && token_.size() < prefix_size)
        token_ += *pos++;
    // Judged only once all five bytes are there, so "<htm" still waits.
    if (token_.size() < prefix_size)
        return need_more;
    std::string upper = token_;
    to_upper_in_place(upper);
    return upper == http_version_prefix ? header_complete : invalid;
}

http_response_parser_t::result_t http_response_parser_t::read_number(const char*& pos, const char* end) {
    while (pos != end && is_decimal_digit(*pos)) {
        if (token_.size() >= max_number_digits)
            return invalid;
        token_ += *pos++;
    }
    // More digits may follow in the next piece: "20" and then "0" make 200.
    if (pos == end)
        return need_more;
    if (token_.empty())
        return invalid;

    // Up to 11 digits fit into 64 bits; a number beyond int is no valid
    // version or status, so it makes the response invalid.
    std::int64_t value = 0;
    for (char c : token_)
        value = value * 10 + (c - '0');
    if (value > std::numeric_limits<int>::max())
        return invalid;
    const int number = static_cast<int>(value);

    if (state_ == st_major)
        response_.set_version(number, response_.version().second);
    else if (state_ == st_minor)
        response_.set_version(response_.version().first, number);
    else
        response_.set_status(number);
    return header_complete;
}

http_response_parser_t::result_t http_response_parser_t::read_dot(const char*& pos, const char* end) {
    if (pos == end)
        return need_more;
    if (*pos != '.')
        return invalid;
    ++pos;
    return header_complete;
}

http_response_parser_t::result_t http_response_parser_t::read_line(const char*& pos, const char* end) {
    while (pos != end) {
        const unsigned char c = static_cast<unsigned char>(*pos);
        if (c == 0 || c >= 0x80)
            return invalid;
        // Tested before the byte is added, so a line can reach max_line_bytes + 1 with its LF.
        if (token_.size() > max_line_bytes)
            return invalid;
        token_ += static_cast<char>(c);
        ++pos;
        if (c == '\n')
            return take_line();
    }
    return need_more;
}

http_response_parser_t::result_t http_response_parser_t::take_line() {
    const std::size_t n = token_.size();
    if (n < 2 || token_[n - 2] != '\r')
        return invalid;
    token_.resize(n - 2);

    if (state_ == st_reason) {
        trim_spaces(token_);
        response_.set_reason(token_);
        return header_complete;
    }

    // Also tested on the empty line: with a limit of 100, header 101 is still stored, and whatever
    // line follows makes the head invalid.
    if (response_.headers().size() > max_header_fields)
        return invalid;
    trim_spaces(token_);
    // After trimming, a line of blanks alone ends the head too.
    if (token_.empty())
        return header_complete;
    const auto colon = token_.find(':');
    if (colon == std::string::npos)
        return invalid;
    std::string name = token_.substr(0, colon);
    std::string value = token_.substr(colon + 1);
    trim_spaces(name);
    trim_spaces(value);
    response_.headers().add(name, value);
    // The state stays st_header and enter is not called, so the token must be emptied here for the
    // next line.
    token_.clear();
    return need_more;
}

}  // namespace upd
