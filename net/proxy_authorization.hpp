// Answers an HTTP proxy's 407 challenge: keeps the first "Proxy-Authenticate"
// header's scheme and the configured proxy credentials, and turns them into a
// "Proxy-Authorization" value for each request to the proxy (Digest with MD5,
// qop "auth" or none, else Basic). Owned by the HTTP connection, which keeps
// it between requests; used on the worker thread only.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "net/http_request.hpp"
#include "net/http_response.hpp"

namespace upd {

using auth_params_t = std::map<std::string, std::string>;

class proxy_authorization_t {
public:
    // Takes the 407 `response`'s challenge. Throws
    // boost::system::system_error EC_PROXY_AUTH_ERROR, and keeps what it
    // held, when no supported scheme is offered or the Digest qop is not
    // supported.
    void take_challenge(const http_response_t& response, const std::string& user, const std::string& password);
    // No challenge taken yet.
    bool empty() const { return scheme_ == scheme_t::none; }
    // The value for `request`, about to be sent to the proxy. Each Digest
    // answer with a qop counts one more use of the proxy's nonce (nc).
    std::string answer(const http_request_t& request);

private:
    enum class scheme_t { none, basic, digest };

    std::string digest_answer(const http_request_t& request);

    scheme_t scheme_ = scheme_t::none;
    std::string user_;
    std::string password_;
    std::string realm_;
    std::string nonce_;
    std::string qop_;
    // Answers sent with nonce_ so far: the proxy refuses a count it has seen.
    std::uint32_t nonce_uses_ = 0;
};

// The one answer to the 407 `response` for `request`, the request that
// received it. Throws as take_challenge.
std::string make_proxy_authorization(const http_request_t& request, const http_response_t& response,
                                     const std::string& user, const std::string& password);

// The challenge's parameters, keys lower-cased; the scheme word is a key with
// an empty value.
auth_params_t parse_auth_params(const std::string& challenge);

// The value of `key`, or a shared empty string.
const std::string& get_auth_param(const auth_params_t& params, const std::string& key);

// The MD5 digest of the text's bytes as 32 lower-case hexadecimal digits.
std::string md5_hex(const std::string& text);

}  // namespace upd
