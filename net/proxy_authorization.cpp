#include "net/proxy_authorization.hpp"

#include <cctype>
#include <cstdio>
#include <ctime>
#include <memory>
#include <stdexcept>

#include <boost/system/system_error.hpp>
#include <boost/xpressive/xpressive_static.hpp>

#include "framework/errors.hpp"
#include "framework/log.hpp"
#include "net/url.hpp"
#include "utils/digest.hpp"
#include "utils/text.hpp"

namespace upd {

namespace {

namespace xp = boost::xpressive;

// Anchored at the current position by the search flag: key, optionally ="quoted" or =word, then the end, blanks, or a comma.
const xp::sregex& auth_param_regex() {
    using namespace boost::xpressive;
    // For Digest realm="a", nonce=n the matches are "Digest ", then "realm="a", " and "nonce=n".
    // Separators belong to the match, so the next one starts on a key.
    static const sregex re =
        (s1 = +_w) >>
        !((as_xpr('=') >> '"' >> (s2 = +~as_xpr('"')) >> '"') | (as_xpr('=') >> (s2 = +_w))) >>
        (eos | +_s | (as_xpr(',') >> *_s));
    return re;
}

[[noreturn]] void throw_auth_error() {
    throw boost::system::system_error(kx::make_error_code(kx::EC_PROXY_AUTH_ERROR));
}

std::string to_lower(std::string text) {
    // std::tolower is undefined for negative values, which a plain char above 0x7F can have, hence
    // the cast.
    for (auto& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string in_quotes(const std::string& text) {
    return "\"" + text + "\"";
}

}  // namespace

const std::string& get_auth_param(const auth_params_t& params, const std::string& key) {
    // Static, so the reference outlives the call; the reference to a found value is valid only as
    // long as its map entry.
    static const std::string none;
    const auto it = params.find(key);
    return it == params.end() ? none : it->second;
}

std::string md5_hex(const std::string& text) {
    return hex_encode(digest_t::of(digest_kind_t::md5, text, "MD5 digest failed"));
}

auth_params_t parse_auth_params(const std::string& challenge) {
    auth_params_t params;
    const xp::sregex& re = auth_param_regex();
    auto pos = challenge.begin();
    while (pos != challenge.end()) {
        xp::smatch what;
        if (!xp::regex_search(pos, challenge.end(), what, re, xp::regex_constants::match_continuous)) {
            log_at(cf_log_t::debug, "Can not parse " + in_quotes(std::string(pos, challenge.end())));
            break;
        }
        params[to_lower(what[1].str())] = what[2].matched ? what[2].str() : std::string();
        pos = what[0].second;
    }
    return params;
}

void proxy_authorization_t::take_challenge(const http_response_t& response, const std::string& user,
                                           const std::string& password) {
    const std::string& challenge = response.headers().get("Proxy-Authenticate");
    const auth_params_t params = parse_auth_params(challenge);
    log_at(cf_log_t::debug, "Proxy-Authenticate: " + challenge);

    if (params.count("digest")) {
        const std::string& qop = get_auth_param(params, "qop");
        if (!qop.empty() && qop != "auth") {
            log_at(cf_log_t::error, "Digest authentication with qop=" + in_quotes(qop) + " is not supported");
            throw_auth_error();
        }
        const std::string& nonce = get_auth_param(params, "nonce");
        // The count goes on while the proxy keeps its nonce; a new nonce, or
        // one it calls stale, starts it again.
        if (scheme_ != scheme_t::digest || nonce != nonce_ || to_lower(get_auth_param(params, "stale")) == "true")
            nonce_uses_ = 0;
        scheme_ = scheme_t::digest;
        realm_ = get_auth_param(params, "realm");
        nonce_ = nonce;
        qop_ = qop;
    } else if (params.count("basic")) {
        scheme_ = scheme_t::basic;
    } else {
        log_at(cf_log_t::error, "Proxy-Authenticate: " + challenge);
        log_at(cf_log_t::error, "Not supported authentication type");
        throw_auth_error();
    }
    user_ = user;
    password_ = password;
}

std::string proxy_authorization_t::answer(const http_request_t& request) {
    if (scheme_ == scheme_t::none)
        throw std::logic_error("Proxy authorization: answer without a challenge");
    const std::string value =
        scheme_ == scheme_t::digest ? digest_answer(request) : "Basic " + base64_encode(user_ + ":" + password_);
    // The scheme word only: the credential never reaches the log.
    log_at(cf_log_t::debug, "Proxy-Authorization: " + value.substr(0, value.find(' ')));
    return value;
}

std::string proxy_authorization_t::digest_answer(const http_request_t& request) {
    const url_t target(request.target());
    // A CONNECT target (host:port) has no scheme and is its own uri.
    const std::string uri = target.scheme().empty() ? target.to_string() : "/" + target.path();

    const std::string ha1 = md5_hex(user_ + ":" + realm_ + ":" + password_);
    const std::string ha2 = md5_hex(request.method() + ":" + uri);

    std::string value = "Digest username=" + in_quotes(user_) + ", realm=" + in_quotes(realm_) +
                        ", nonce=" + in_quotes(nonce_) + ", uri=" + in_quotes(uri);
    if (qop_.empty()) {
        // Without qop the client nonce and count must not be sent (RFC 7616,
        // 3.4): proxies refuse an answer that carries them with an empty qop.
        const std::string response = md5_hex(ha1 + ":" + nonce_ + ":" + ha2);
        value += ", response=" + in_quotes(response);
    } else {
        char nc[9];
        std::snprintf(nc, sizeof nc, "%08x", static_cast<unsigned>(++nonce_uses_));
        const std::string cnonce = base64_encode(std::to_string(static_cast<long long>(std::time(nullptr))));
        const std::string response = md5_hex(ha1 + ":" + nonce_ + ":" + nc + ":" + cnonce + ":" + qop_ + ":" + ha2);
        value += ", cnonce=" + in_quotes(cnonce) + ", nc=" + nc + ", qop=" + in_quotes(qop_) +
                 ", response=" + in_quotes(response);
    }
    return value;
}

std::string make_proxy_authorization(const http_request_t& request, const http_response_t& response,
                                     const std::string& user, const std::string& password) {
    proxy_authorization_t authorization;
    authorization.take_challenge(response, user, password);
    return authorization.answer(request);
}

}  // namespace upd
