// Who the service says it is to update servers: the platform text, the system
// hash and the request headers built from them, and the seed of a run's random
// order. Made by the worker from the system UUID and read on its thread; the
// platform text is built once per process.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <sys/utsname.h>

#include "net/url_fetcher.hpp"

namespace upd {

class request_identity_t {
public:
    // The system hash is the upper-hex MD5 of `system_uuid`.
    explicit request_identity_t(const std::string& system_uuid);

    // The request headers of every download of a run.
    url_fetcher_t::headers_t request_headers(const std::string& installed_applications) const;

    const std::string& sys_hash() const { return sys_hash_; }

    // "<letter>.<distribution>.<machine>.<release>", built once per process
    // (system_error "uname" when uname fails, and nothing kept).
    static const std::string& platform();
    // The platform text of a distribution identifier and uname's fields.
    static std::string platform_text(int distribution, const std::string& machine, const std::string& release);

    // A uname that fails, for the test of the retry after a failed first call.
    static void set_uname_for_testing(std::function<int(utsname*)> fn);

private:
    std::string sys_hash_;
};

// The first value of the "default" random device, as a seed of minstd_rand0.
std::uint_fast32_t random_seed();

}  // namespace upd
