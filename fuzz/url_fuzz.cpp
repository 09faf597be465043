// libFuzzer entry for the URL value. The whole input is parsed as a URL; cut at
// its first line feed it is also a base and a relative text to join. What a URL
// prints must parse back to the same four fields, and a join under a base with
// a host keeps the base's scheme, host and port and ends its path with the
// relative text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "net/url.hpp"

namespace {

void check(bool ok) {
    if (!ok)
        __builtin_trap();
}

bool same(const upd::url_t& a, const upd::url_t& b) {
    return a.scheme() == b.scheme() && a.host() == b.host() && a.port() == b.port() && a.path() == b.path();
}

// Without a scheme the text form has no "://" to mark where the host starts, so
// a path that holds one reads back as a scheme: such a URL (an empty scheme
// written as a leading "://") has no single text form.
bool has_text_form(const upd::url_t& url) {
    return !url.scheme().empty() || url.path().find("://") == std::string::npos;
}

void check_url(const upd::url_t& url) {
    check(url.host().find('/') == std::string::npos && url.host().find(':') == std::string::npos);
    check(url.scheme().find("://") == std::string::npos);
    const std::string text = url.to_string();
    check(text.empty() == (url.scheme().empty() && url.host().empty() && url.port() == 0 && url.path().empty()));
    if (has_text_form(url)) {
        const upd::url_t again(text);
        check(same(again, url));
        check(again.to_string() == text);
    }
    // The file name is read through the file-system library; it must not throw.
    static_cast<void>(url.filename());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    check_url(upd::url_t(text));

    const auto cut = text.find('\n');
    if (cut == std::string::npos)
        return 0;
    const std::string base = text.substr(0, cut);
    const std::string relative = text.substr(cut + 1);
    const upd::url_t joined(base, relative);
    check_url(joined);
    if (base.empty()) {
        check(same(joined, upd::url_t()));
        return 0;
    }
    const std::string glued = base.back() == '/' ? base + relative : base + "/" + relative;
    check(same(joined, upd::url_t(glued)));

    // A base with a scheme and something after it fixes where the host ends.
    const auto scheme_end = base.find("://");
    if (scheme_end != std::string::npos && scheme_end + 3 < base.size()) {
        const upd::url_t base_url(base);
        check(joined.scheme() == base_url.scheme() && joined.host() == base_url.host() &&
              joined.port() == base_url.port());
        const std::string& path = joined.path();
        check(path.size() >= relative.size() && path.compare(path.size() - relative.size(), relative.size(), relative) == 0);
    }
    return 0;
}
