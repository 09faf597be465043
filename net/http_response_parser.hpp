// Reads the status line and header block of an HTTP/1.x response byte by byte,
// in pieces of any size. Owned by the HTTP connection and driven on the worker
// thread; everything after the header block is body and is left to the caller.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "net/http_response.hpp"

namespace upd {

class http_response_parser_t {
public:
    enum result_t : int { header_complete = 0, need_more = 1, invalid = 2 };

    // At most this many digits in the version and status numbers.
    static constexpr std::size_t max_number_digits = 11;
    // At most this many bytes in a line before its line feed.
    static constexpr std::size_t max_line_bytes = 1024 * 1024;
    // At most this many header fields in a response.
    static constexpr std::size_t max_header_fields = 100;
    // At most this many bytes from the first byte of a response to the end of
    // its header block. The line and field limits alone let one response hold
    // about 100 MiB; 2 MiB still takes a line at the line limit with an
    // ordinary rest of the head around it.
    static constexpr std::size_t max_head_bytes = 2 * 1024 * 1024;

    http_response_parser_t();

    // Starts over for the next response.
    void reset();

    // Takes bytes from the front of `data` and sets `consumed` to their count.
    // On header_complete the bytes from `consumed` on are the first body bytes.
    result_t feed(const std::vector<char>& data, std::size_t& consumed);
    result_t feed(const char* data, std::size_t size, std::size_t& consumed);

    const http_response_t& response() const { return response_; }
    http_response_t& response() { return response_; }

    int state() const { return state_; }

private:
    result_t step(const char*& pos, const char* end);
    result_t read_prefix(const char*& pos, const char* end);
    result_t read_number(const char*& pos, const char* end);
    result_t read_dot(const char*& pos, const char* end);
    result_t read_line(const char*& pos, const char* end);
    result_t take_line();
    void enter(int state);

    int state_ = 0;
    bool skip_blanks_ = true;
    std::size_t head_bytes_ = 0;  // taken so far for this response
    std::string token_;
    http_response_t response_;
};

}  // namespace upd
