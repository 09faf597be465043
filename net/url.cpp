#include "net/url.hpp"

#include <cstdlib>

#include <boost/filesystem/path.hpp>

namespace upd {

const char url_t::http[] = "http";
const char url_t::https[] = "https";

url_t::url_t() = default;

url_t::url_t(const std::string& text) {
    parse(text);
}

url_t::url_t(std::string base, const std::string& relative) {
    if (base.empty())
        return;
    if (base.back() != '/')
        base += '/';
    base += relative;
    parse(base);
}

void url_t::clear() {
    scheme_.clear();
    host_.clear();
    port_ = 0;
    path_.clear();
}

void url_t::parse(const std::string& text) {
    clear();
    if (text.empty())
        return;

    std::string rest = text;
    const auto scheme_end = rest.find("://");
    if (scheme_end != std::string::npos) {
        scheme_ = rest.substr(0, scheme_end);
        rest.erase(0, scheme_end + 3);
    }

    const auto slash = rest.find('/');
    if (slash != std::string::npos) {
        host_ = rest.substr(0, slash);
        // The path is kept without its leading "/", which to_string puts back.
        path_ = rest.substr(slash + 1);
    } else {
        host_ = rest;
    }

    // Searched after the path is cut off, so a ":" in the path is not taken for a port.
    const auto colon = host_.find(':');
    if (colon != std::string::npos) {
        const std::string port_text = host_.substr(colon + 1);
        host_.erase(colon);
        if (!port_text.empty()) {
            // strtol rules on purpose: "81x" gives 81, letters give 0, and
            // anything above 16 bits keeps its low 16 bits.
            const long value = std::strtol(port_text.c_str(), nullptr, 10);
            // 65537 is 0x10001 and becomes 1; -1 becomes 65535. On overflow strtol returns
            // LONG_MAX, whose low 16 bits are all set, so that gives 65535 as well.
            port_ = static_cast<std::uint16_t>(static_cast<unsigned long>(value) & 0xFFFFu);
        }
    }
}

std::string url_t::to_string() const {
    std::string text;
    if (!scheme_.empty()) {
        text += scheme_;
        text += "://";
    }
    text += host_;
    if (port_ != 0) {
        text += ':';
        text += std::to_string(port_);
    }
    if (!path_.empty()) {
        text += '/';
        text += path_;
    }
    return text;
}

std::string url_t::filename() const {
    return boost::filesystem::path(path_).filename().string();
}

}  // namespace upd
