/*
 * Renders the status line of a response record and lets the headers append their block to the same
 * string.
 */
#include "net/http_response.hpp"

namespace upd {

std::string http_response_t::to_string() const {
    std::string text;
    text += http_version_text(version_);
    text += ' ';
    text += std::to_string(status_);
    text += ' ';
    text += reason_;
    text += "\r\n";
    headers_.write_block(text);
    return text;
}

}  // namespace upd
