/*
 * Reads the challenge into one flat map in which scheme words and parameters are keys alike, then
 * chooses the scheme by asking for "digest" and "basic". make_proxy_authorization leads the way:
 * it takes the header text, calls parse_auth_params and passes the map to digest_answer or builds
 * the Basic value itself. Text that cannot be parsed is no error in itself; the parser stops there
 * and keeps what it has. The authentication error arises when that holds no supported scheme or an
 * unsupported qop.
 */
#include "net/proxy_authorization.hpp"

#include <cctype>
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

std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

std::string digest_answer(const http_request_t& request, const auth_params_t& params, const std::string& user,
                          const std::string& password) {
    const url_t target(request.target());
    // A CONNECT target (host:port) has no scheme and is its own uri.
    const std::string uri = target.scheme().empty() ? target.to_string() : "/" + target.path();

    const std::string& realm = get_auth_param(params, "realm");
    const std::string& nonce = get_auth_param(params, "nonce");
    const std::string& qop = get_auth_param(params, "qop");
    // The proxy repeats these hashes from the fields it receives, so realm, nonce and uri must be
    // the same strings here and in the header.
    const std::string ha1 = md5_hex(user + ":" + realm + ":" + password);
    const std::string ha2 = md5_hex(request.method() + ":" + uri);

    std::string value = "Digest username=" + quoted(user) + ", realm=" + quoted(realm) +
                        ", nonce=" + quoted(nonce) + ", uri=" + quoted(uri);
    if (qop.empty()) {
        // Without qop the client nonce and count must not be sent (RFC 7616,
        // 3.4): proxies refuse an answer that carries them with an empty qop.
        const std::string response = md5_hex(ha1 + ":" + nonce + ":" + ha2);
        value += ", response=" + quoted(response);
    } else if (qop == "auth") {
        // The hash and the header use the same nc, cnonce and qop; nc is sent without quotes.
        const std::string nc = "00000001";
        const std::string cnonce = base64_encode(std::to_string(static_cast<long long>(std::time(nullptr))));
        const std::string response = md5_hex(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":" + qop + ":" + ha2);
        value += ", cnonce=" + quoted(cnonce) + ", nc=" + nc + ", qop=" + quoted(qop) +
                 ", response=" + quoted(response);
    } else {
        log_at(cf_log_t::error, "Digest authentication with qop=" + quoted(qop) + " is not supported");
        throw_auth_error();
    }
    return value;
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
    // match_continuous ties the match to pos. A match takes at least one key character, so the
    // loop either moves on or breaks.
    while (pos != challenge.end()) {
        xp::smatch what;
        if (!xp::regex_search(pos, challenge.end(), what, re, xp::regex_constants::match_continuous)) {
            log_at(cf_log_t::debug, "Can not parse " + quoted(std::string(pos, challenge.end())));
            break;
        }
        // A repeated key overwrites the earlier value: nonce="n1", nonce="n2" leaves n2.
        params[to_lower(what[1].str())] = what[2].matched ? what[2].str() : std::string();
        pos = what[0].second;
    }
    return params;
}

std::string make_proxy_authorization(const http_request_t& request, const http_response_t& response,
                                     const std::string& user, const std::string& password) {
    const std::string& challenge = response.headers().get("Proxy-Authenticate");
    const auth_params_t params = parse_auth_params(challenge);
    log_at(cf_log_t::debug, "Proxy-Authenticate: " + challenge);

    std::string value;
    // Digest is preferred wherever it stands in the header, so a challenge offering both gets a
    // Digest answer.
    if (params.count("digest")) {
        value = digest_answer(request, params, user, password);
    } else if (params.count("basic")) {
        value = "Basic " + base64_encode(user + ":" + password);
    } else {
        log_at(cf_log_t::error, "Proxy-Authenticate: " + challenge);
        log_at(cf_log_t::error, "Not supported authentication type");
        throw_auth_error();
    }
    // The scheme word only: the credential never reaches the log.
    log_at(cf_log_t::debug, "Proxy-Authorization: " + value.substr(0, value.find(' ')));
    return value;
}

}  // namespace upd
