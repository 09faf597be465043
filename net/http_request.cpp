#include "net/http_request.hpp"

namespace upd {

std::string http_request_t::to_string() const {
    std::string text;
    text += method_;
    text += ' ';
    text += target_.empty() ? std::string("/") : target_;
    text += ' ';
    text += http_version_prefix;
    text += std::to_string(version_.first);
    text += '.';
    text += std::to_string(version_.second);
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
