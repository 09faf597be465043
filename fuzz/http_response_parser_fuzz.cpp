// libFuzzer entry for the HTTP response parser. Byte 0 picks how the rest is cut
// into pieces (bits 0-1) and whether 0xFF k stands for the byte before it
// repeated k * 4096 times (bit 2), so that lines and heads near their size
// limits are reachable; byte 1 seeds the cutting. The rest is what a server sends. Fed
// piece by piece the parser must agree with one feed of the whole input, take
// every byte once, and leave a complete header with fields inside its limits
// whose text form parses back to the same response; and it must agree with a
// plain reading of the whole text by the format's rules.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "net/http_response_parser.hpp"

namespace {

using parser_t = upd::http_response_parser_t;

void check(bool ok) {
    if (!ok)
        __builtin_trap();
}

struct outcome_t {
    parser_t::result_t result = parser_t::need_more;
    // Bytes taken from the front of the input, over all calls.
    std::size_t consumed = 0;
    upd::http_response_t response;
};

// Piece sizes from a small xorshift generator: reproducible from the input.
class cutter_t {
public:
    cutter_t(std::uint8_t mode, std::uint8_t seed) : mode_(mode & 3), state_((0x9E3779B9u ^ (seed * 0x01000193u)) | 1) {}

    std::size_t next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        switch (mode_) {
        case 0:
            return 1;
        case 1:
            return 1 + state_ % 8;
        case 2:
            return 1 + state_ % 64;
        default:
            return state_ % 513;  // empty pieces too
        }
    }

private:
    std::uint8_t mode_;
    std::uint32_t state_;
};

std::string expand(const std::uint8_t* data, std::size_t size, bool repeats) {
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        if (repeats && data[i] == 0xFF && i + 1 < size && !text.empty()) {
            // Enough for a head past its cap, no more.
            const std::size_t most = parser_t::max_head_bytes + 65536;
            const std::size_t room = most - std::min(text.size(), most);
            text.append(std::min(std::size_t(data[++i]) * 4096, room), text.back());
            continue;
        }
        text += static_cast<char>(data[i]);
    }
    return text;
}

// One call of feed with the checks that hold for every call.
parser_t::result_t feed_checked(parser_t& parser, const char* data, std::size_t size, std::size_t& consumed) {
    const int before = parser.state();
    const parser_t::result_t result = parser.feed(data, size, consumed);
    check(consumed <= size);
    if (result == parser_t::need_more)
        check(consumed == size);
    else
        check(result == parser_t::header_complete || result == parser_t::invalid);
    // A parser that has ended takes nothing more and keeps its answer.
    if (before == 7 || before == 8)
        check(consumed == 0 && result == (before == 7 ? parser_t::header_complete : parser_t::invalid));
    return result;
}

outcome_t feed_whole(parser_t& parser, const std::string& text) {
    outcome_t out;
    out.result = feed_checked(parser, text.data(), text.size(), out.consumed);
    out.response = parser.response();
    return out;
}

outcome_t feed_in_pieces(parser_t& parser, const std::string& text, cutter_t& cutter) {
    // Long texts (repeats) in proportionally longer pieces, so that a run stays fast.
    const std::size_t scale = 1 + text.size() / 4096;
    outcome_t out;
    std::size_t pos = 0;
    do {
        const std::size_t piece = std::min(cutter.next() * scale, text.size() - pos);
        std::size_t consumed = 0;
        out.result = feed_checked(parser, text.data() + pos, piece, consumed);
        out.consumed += consumed;
        pos += piece;
        if (out.result != parser_t::need_more) {
            // The rest of the piece is body; one more call takes nothing of it.
            std::size_t again = 1;
            check(feed_checked(parser, text.data() + out.consumed, text.size() - out.consumed, again) ==
                  out.result);
            break;
        }
    } while (pos < text.size());
    out.response = parser.response();
    return out;
}

// The header part read from the whole text at once, straight from the rules of
// the format, as a second opinion on the byte-driven reader.
class reference_t {
public:
    // Nothing past the head's cap is looked at; a head that needs more is invalid.
    explicit reference_t(const std::string& text)
        : t_(text.substr(0, parser_t::max_head_bytes)), cut_(text.size() > t_.size()) {}

    outcome_t read() {
        outcome_t out;
        out.result = read_all(out.response);
        if (out.result == parser_t::need_more && cut_)
            out.result = parser_t::invalid;
        out.consumed = pos_;
        return out;
    }

private:
    static bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

    static std::string trimmed(const std::string& text) {
        std::size_t b = 0, e = text.size();
        while (b < e && blank(text[b]))
            ++b;
        while (e > b && blank(text[e - 1]))
            --e;
        return text.substr(b, e - b);
    }

    parser_t::result_t read_all(upd::http_response_t& r) {
        while (pos_ < t_.size() && blank(t_[pos_]))
            ++pos_;
        if (t_.size() - pos_ < 5) {
            pos_ = t_.size();
            return parser_t::need_more;
        }
        std::string prefix = t_.substr(pos_, 5);
        pos_ += 5;
        for (char& c : prefix)
            c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        if (prefix != "HTTP/")
            return parser_t::invalid;
        int major = 0, minor = 0, status = 0;
        parser_t::result_t result = number(major);
        if (result != parser_t::header_complete)
            return result;
        if (pos_ == t_.size())
            return parser_t::need_more;
        if (t_[pos_] != '.')
            return parser_t::invalid;
        ++pos_;
        if ((result = number(minor)) != parser_t::header_complete)
            return result;
        r.set_version(major, minor);
        while (pos_ < t_.size() && blank(t_[pos_]))
            ++pos_;
        if ((result = number(status)) != parser_t::header_complete)
            return result;
        r.set_status(status);
        // Blanks before the reason stay on the status line: a line end there
        // ends a status line without a reason.
        while (pos_ < t_.size() && (t_[pos_] == ' ' || t_[pos_] == '\t'))
            ++pos_;
        std::string line;
        if ((result = next_line(line)) != parser_t::header_complete)
            return result;
        r.set_reason(trimmed(line));
        for (;;) {
            if ((result = next_line(line)) != parser_t::header_complete)
                return result;
            if (r.headers().size() > parser_t::max_header_fields)
                return parser_t::invalid;
            line = trimmed(line);
            if (line.empty())
                return parser_t::header_complete;
            const auto colon = line.find(':');
            if (colon == std::string::npos)
                return parser_t::invalid;
            r.headers().add(trimmed(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
        }
    }

    // 1 to 11 digits whose value fits an int, ended by a byte that is no digit.
    parser_t::result_t number(int& value) {
        const std::size_t start = pos_;
        std::int64_t v = 0;
        while (pos_ < t_.size() && t_[pos_] >= '0' && t_[pos_] <= '9') {
            if (pos_ - start == parser_t::max_number_digits)
                return parser_t::invalid;
            v = v * 10 + (t_[pos_++] - '0');
        }
        if (pos_ == t_.size())
            return parser_t::need_more;
        if (pos_ == start || v > std::numeric_limits<int>::max())
            return parser_t::invalid;
        value = static_cast<int>(v);
        return parser_t::header_complete;
    }

    // A line ended by CR LF, at most max_line_bytes + 1 bytes with its line feed,
    // without NUL or bytes with the high bit.
    parser_t::result_t next_line(std::string& line) {
        const std::size_t start = pos_;
        for (;;) {
            if (pos_ == t_.size())
                return parser_t::need_more;
            const auto c = static_cast<unsigned char>(t_[pos_]);
            if (c == 0 || c >= 0x80 || pos_ - start > parser_t::max_line_bytes)
                return parser_t::invalid;
            ++pos_;
            if (c == '\n')
                break;
        }
        const std::size_t n = pos_ - start;
        if (n < 2 || t_[pos_ - 2] != '\r')
            return parser_t::invalid;
        line = t_.substr(start, n - 2);
        return parser_t::header_complete;
    }

    const std::string t_;
    const bool cut_;
    std::size_t pos_ = 0;
};

bool same(const upd::http_response_t& a, const upd::http_response_t& b) {
    if (a.status() != b.status() || a.reason() != b.reason() || a.version() != b.version() ||
        a.headers().size() != b.headers().size())
        return false;
    auto j = b.headers().begin();
    for (const auto& field : a.headers()) {
        if (field != *j++)
            return false;
    }
    return true;
}

// A text that went through the line reader: inside the line limit, trimmed, no
// line feed, no NUL and no byte with the high bit.
void check_line_text(const std::string& text) {
    check(text.size() < parser_t::max_line_bytes);
    if (!text.empty()) {
        for (char end : {text.front(), text.back()})
            check(end != ' ' && end != '\t' && end != '\r' && end != '\n');
    }
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        check(u != 0 && u < 0x80 && c != '\n');
    }
}

void check_complete(const outcome_t& out) {
    const upd::http_response_t& response = out.response;
    check(response.status() >= 0 && response.version().first >= 0 && response.version().second >= 0);
    check_line_text(response.reason());
    check(response.headers().size() <= parser_t::max_header_fields);
    for (const auto& field : response.headers()) {
        check(field.first.find(':') == std::string::npos);
        check_line_text(field.first);
        check_line_text(field.second);
    }

    // The text form is a header block of its own that reads back the same.
    const std::string text = response.to_string();
    parser_t again;
    const outcome_t reread = feed_whole(again, text);
    check(reread.result == parser_t::header_complete && reread.consumed == text.size());
    check(same(reread.response, response));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    const std::string text = expand(data + 2, size - 2, (data[0] & 4) != 0);

    parser_t whole_parser;
    const outcome_t whole = feed_whole(whole_parser, text);

    parser_t pieces_parser;
    cutter_t cutter(data[0], data[1]);
    const outcome_t pieces = feed_in_pieces(pieces_parser, text, cutter);

    // The byte-driven reader agrees with the reading of the whole text.
    const outcome_t reference = reference_t(text).read();
    check(whole.result == reference.result && whole.consumed == reference.consumed);
    if (whole.result == parser_t::header_complete)
        check(same(whole.response, reference.response));

    // The cut does not matter: same answer, same body start, same record.
    check(pieces.result == whole.result);
    check(pieces.consumed == whole.consumed);
    if (whole.result == parser_t::invalid) {
        check(pieces_parser.state() == 8);
    } else {
        check(same(pieces.response, whole.response));
    }
    if (whole.result == parser_t::header_complete) {
        check(whole_parser.state() == 7);
        check_complete(whole);
    } else if (whole.result == parser_t::need_more) {
        check(whole.consumed == text.size());
    }

    // After reset the parser is as good as new.
    pieces_parser.reset();
    const outcome_t reused = feed_whole(pieces_parser, text);
    check(reused.result == whole.result && reused.consumed == whole.consumed);
    if (whole.result != parser_t::invalid)
        check(same(reused.response, whole.response));
    return 0;
}
