/*
 * Builds the identifying request headers from a hash fixed at construction and a platform text
 * shared by the whole process. The text joins a distribution letter, a distribution name and two
 * uname fields, and uname is called through a replaceable function so that a failure can be
 * simulated. A separate helper draws the random seed.
 */
#include "update/request_identity.hpp"

#include <random>
#include <stdexcept>
#include <utility>

#include <boost/system/system_error.hpp>

#include "framework/errors.hpp"
#include "schemas/distrib.pb.h"
#include "utils/app_info.hpp"
#include "utils/digest.hpp"
#include "utils/text.hpp"

namespace upd {

namespace {

// Returned by reference so that platform() and the test hook share one function object.
std::function<int(utsname*)>& uname_function() {
    static std::function<int(utsname*)> fn = [](utsname* u) { return ::uname(u); };
    return fn;
}

std::string upper_hex_md5(const std::string& text) {
    std::string hex = hex_encode(digest_t::of(digest_kind_t::md5, text, "MD5 of the system UUID failed"));
    to_upper_in_place(hex);
    return hex;
}

}  // namespace

std::uint_fast32_t random_seed() {
    std::random_device device("default");
    // The remainder lies between 0 and 2147483646, and 0 becomes 1 because a multiplicative
    // generator started at zero would stay there; a device value of 2147483647 therefore gives
    // seed 1.
    std::uint_fast32_t seed = device() % 2147483647u;
    return seed == 0 ? 1 : seed;
}

request_identity_t::request_identity_t(const std::string& system_uuid) : sys_hash_(upper_hex_md5(system_uuid)) {}

url_fetcher_t::headers_t request_identity_t::request_headers(const std::string& installed_applications) const {
    return {
        {"User-Agent",
         "TavikUpdate-" + std::string(upd_version) + " " + platform() + " (" + installed_applications + ")"},
        {"X-Tavik-SysHash", sys_hash_},
    };
}

std::string request_identity_t::platform_text(int distribution, const std::string& machine,
                                              const std::string& release) {
    const char* letter = "x";
    if (distribution == 1 || distribution == 2)
        letter = "m";
    else if (distribution >= 10 && distribution <= 19)
        letter = "l";
    else if (distribution == 50)
        letter = "b";
    else if (distribution == 60)
        letter = "s";
    const google::protobuf::EnumValueDescriptor* value = kx::DistribId_descriptor()->FindValueByNumber(distribution);
    // A number the enum does not know has no descriptor and is written in decimal: 999 on i386
    // with release 10.3-RELEASE gives x.999.i386.10.3-RELEASE.
    const std::string name = value ? enum_value_lex(*value) : std::to_string(distribution);
    return std::string(letter) + "." + name + "." + machine + "." + release;
}

const std::string& request_identity_t::platform() {
    // A failed uname leaves the static uninitialised, so the next call tries again.
    static const std::string text = [] {
        utsname u{};
        if (uname_function()(&u) != 0)
            throw boost::system::system_error(errno_error_code(), "uname");
        return platform_text(distribution_id(), u.machine, u.release);
    }();
    return text;
}

void request_identity_t::set_uname_for_testing(std::function<int(utsname*)> fn) {
    // Has an effect only until platform() first succeeds, since its text is kept from then on.
    uname_function() = std::move(fn);
}

}  // namespace upd
