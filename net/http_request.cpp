/*
 * Joins method, target and version into the request line, writing "/" for an empty target, then
 * appends the headers.
 */
#include "net/http_request.hpp"

namespace upd {

std::string http_request_t::to_string() const {
    std::string text;
    text += method_;
    text += ' ';
    text += target_.empty() ? std::string("/") : target_;
    text += ' ';
    text += http_version_text(version_);
    text += "\r\n";
    headers_.write_block(text);
    return text;
}

}  // namespace upd
