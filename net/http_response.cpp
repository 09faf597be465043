#include "net/http_response.hpp"

namespace upd {

std::string http_response_t::to_string() const {
    std::string text;
    text += http_version_prefix;
    text += std::to_string(version_.first);
    text += '.';
    text += std::to_string(version_.second);
    text += ' ';
    text += std::to_string(status_);
    text += ' ';
    text += reason_;
    text += "\r\n";
    for (const auto& h : headers_) {
        text += h.first;
        text += ": ";
        text += h.second;
        text += "\r\n";
    }
    text += "\r\n";
    return text;
}

}  // namespace upd
