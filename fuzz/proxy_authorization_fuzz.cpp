// libFuzzer entry for the answer to a proxy's 407 challenge. The input is cut
// into lines: user, password, request target, then one header per line (a line
// starting with "!" is a header of another name, every other line a
// "Proxy-Authenticate" header); a target without "://" is that of a CONNECT,
// any other that of a GET. The answer must be the
// Digest or Basic value recomputed here from the first challenge, or
// EC_PROXY_AUTH_ERROR; the parameters must be those a reading by hand finds;
// the log names what it could not read and the answer's scheme word only.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <boost/system/system_error.hpp>

#include "framework/errors.hpp"
#include "net/proxy_authorization.hpp"
#include "net/url.hpp"
#include "tests/support/capture_log.hpp"
#include "utils/text.hpp"

namespace {

std::shared_ptr<tavik_test::capture_log_t> capture;

void check(bool ok) {
    if (!ok)
        __builtin_trap();
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string::size_type start = 0;
    for (;;) {
        const auto end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            return lines;
        start = end + 1;
    }
}

bool is_word_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

bool is_blank(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// The challenge's parameters read by hand: a key of word characters, then
// ="<anything but quotes>" or =<word characters> or nothing, then the end,
// blanks, or a comma and blanks; reading stops at the first place that fits
// none. `rest` is what was left unread.
upd::auth_params_t reference_params(const std::string& text, std::string& rest) {
    upd::auth_params_t params;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t at = pos;
        while (at < text.size() && is_word_char(text[at]))
            ++at;
        if (at == pos)
            break;
        std::string key = text.substr(pos, at - pos);
        for (char& c : key)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Where the end fits after `from`, or npos.
        auto end_after = [&](std::size_t from) -> std::size_t {
            if (from == text.size())
                return from;
            if (is_blank(text[from])) {
                while (from < text.size() && is_blank(text[from]))
                    ++from;
                return from;
            }
            if (text[from] == ',') {
                ++from;
                while (from < text.size() && is_blank(text[from]))
                    ++from;
                return from;
            }
            return std::string::npos;
        };
        std::string value;
        std::size_t next = std::string::npos;
        if (at < text.size() && text[at] == '=') {
            if (at + 1 < text.size() && text[at + 1] == '"') {
                const auto close = text.find('"', at + 2);
                if (close != std::string::npos && close > at + 2 && (next = end_after(close + 1)) != std::string::npos)
                    value = text.substr(at + 2, close - at - 2);
            } else {
                std::size_t w = at + 1;
                while (w < text.size() && is_word_char(text[w]))
                    ++w;
                if (w > at + 1 && (next = end_after(w)) != std::string::npos)
                    value = text.substr(at + 1, w - at - 1);
            }
        } else {
            next = end_after(at);
        }
        if (next == std::string::npos)
            break;
        params[key] = value;
        pos = next;
    }
    rest = text.substr(pos);
    return params;
}

void check_params(const upd::auth_params_t& params) {
    for (const auto& param : params) {
        check(!param.first.empty());
        for (char c : param.first)
            check(is_word_char(c) && !std::isupper(static_cast<unsigned char>(c)));
        check(param.second.find('"') == std::string::npos);
    }
}

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

// The Digest value by RFC 2617 (RFC 2069 without qop); the client nonce is
// taken from the answer and must be the base64 of a time within the call.
void check_digest(const std::string& value, const upd::http_request_t& request, const upd::auth_params_t& params,
                  const std::string& user, const std::string& password, std::time_t t0, std::time_t t1) {
    const upd::url_t target(request.target());
    const std::string uri = target.scheme().empty() ? target.to_string() : "/" + target.path();
    const std::string& realm = upd::get_auth_param(params, "realm");
    const std::string& nonce = upd::get_auth_param(params, "nonce");
    const std::string& qop = upd::get_auth_param(params, "qop");
    const std::string ha1 = upd::md5_hex(user + ":" + realm + ":" + password);
    const std::string ha2 = upd::md5_hex(request.method() + ":" + uri);

    const std::string head = "Digest username=" + quoted(user) + ", realm=" + quoted(realm) +
                             ", nonce=" + quoted(nonce) + ", uri=" + quoted(uri);
    check(starts_with(value, head));
    if (qop.empty()) {
        check(value == head + ", response=" + quoted(upd::md5_hex(ha1 + ":" + nonce + ":" + ha2)));
        return;
    }
    check(qop == "auth");
    const std::string cnonce_key = ", cnonce=\"";
    check(value.compare(head.size(), cnonce_key.size(), cnonce_key) == 0);
    const auto cnonce_start = head.size() + cnonce_key.size();
    const auto cnonce_end = value.find('"', cnonce_start);
    check(cnonce_end != std::string::npos);
    const std::string cnonce = value.substr(cnonce_start, cnonce_end - cnonce_start);
    bool from_clock = false;
    for (std::time_t t = t0; t <= t1 && !from_clock; ++t)
        from_clock = cnonce == base64_encode(std::to_string(static_cast<long long>(t)));
    check(from_clock);
    const std::string response =
        upd::md5_hex(ha1 + ":" + nonce + ":00000001:" + cnonce + ":" + qop + ":" + ha2);
    check(value == head + ", cnonce=" + quoted(cnonce) + ", nc=00000001, qop=" + quoted(qop) +
                       ", response=" + quoted(response));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    capture = tavik_test::capture_log_t::install();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::string> lines = split_lines(std::string(reinterpret_cast<const char*>(data), size));
    if (lines.size() < 3)
        return 0;
    const std::string& user = lines[0];
    const std::string& password = lines[1];

    upd::http_request_t request;
    request.set_target(lines[2]);
    request.set_method(lines[2].find("://") == std::string::npos ? "CONNECT" : "GET");
    upd::http_response_t response;
    response.set_status(407);
    for (std::size_t i = 3; i < lines.size(); ++i) {
        if (starts_with(lines[i], "!"))
            response.headers().add("WWW-Authenticate", lines[i].substr(1));
        else
            response.headers().add(i % 2 ? "Proxy-Authenticate" : "proxy-AUTHENTICATE", lines[i]);
    }

    const std::string& challenge = response.headers().get("Proxy-Authenticate");
    const upd::auth_params_t params = upd::parse_auth_params(challenge);
    check_params(params);
    std::string unread;
    check(params == reference_params(challenge, unread));
    capture->clear();

    const std::time_t t0 = std::time(nullptr);
    std::string value;
    bool refused = false;
    try {
        value = upd::make_proxy_authorization(request, response, user, password);
    } catch (const boost::system::system_error& e) {
        check(e.code() == kx::make_error_code(kx::EC_PROXY_AUTH_ERROR));
        refused = true;
    }
    const std::time_t t1 = std::time(nullptr);

    const bool digest = params.count("digest") != 0;
    const bool basic = params.count("basic") != 0;
    if (digest) {
        const std::string& qop = upd::get_auth_param(params, "qop");
        check(refused == !(qop.empty() || qop == "auth"));
        if (!refused)
            check_digest(value, request, params, user, password, t0, t1);
    } else if (basic) {
        check(!refused && value == "Basic " + base64_encode(user + ":" + password));
    } else {
        check(refused);
    }

    // What could not be read is named once; the credential never reaches the
    // log: the answer's line is its scheme word alone.
    const std::vector<std::string> log = capture->take();
    const auto unparsed = std::count_if(log.begin(), log.end(),
                                        [](const std::string& line) { return starts_with(line, "Debug: Can not parse "); });
    check(unparsed == (unread.empty() ? 0 : 1));
    if (!unread.empty())
        check(std::count(log.begin(), log.end(), "Debug: Can not parse " + quoted(unread)) == 1);
    for (const std::string& line : log) {
        if (starts_with(line, "Debug: Proxy-Authorization"))
            check(line == (digest ? "Debug: Proxy-Authorization: Digest" : "Debug: Proxy-Authorization: Basic"));
    }
    return 0;
}
