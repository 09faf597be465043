// Answers an HTTP proxy's 407 challenge: turns the first "Proxy-Authenticate"
// header and the configured proxy credentials into a "Proxy-Authorization"
// value (Digest with MD5, qop "auth" or none, else Basic). Free functions,
// called by the HTTP connection on the worker thread.
#pragma once

#include <map>
#include <string>

#include "net/http_request.hpp"
#include "net/http_response.hpp"

namespace upd {

using auth_params_t = std::map<std::string, std::string>;

// `request` is the request that received the 407 `response`. Throws
// boost::system::system_error EC_PROXY_AUTH_ERROR when no supported scheme is
// offered or the Digest qop is not supported.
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
