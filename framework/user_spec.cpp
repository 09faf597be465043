/*
 * Turns a configured user into numeric ids and moves the process to them. resolve_user fills in
 * the group only when it goes by name; for a bare uid the group stays unset until user_spec_gid
 * looks it up and stores it in the caller's struct. switch_to_user asks for the group first, so a
 * failed lookup throws before any credential has changed.
 */
#include "framework/user_spec.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <boost/system/system_error.hpp>

#include "framework/cf_proto_exception.hpp"
#include "schemas/local_user.pb.h"

namespace {

// (uid_t)-1 is the "leave unchanged" value of chown() and setuid().
constexpr std::int64_t max_uid = 0xfffffffeLL;

std::string lookup_reason(int err, const char* otherwise) {
    return err != 0 ? std::string(std::strerror(err)) : std::string(otherwise);
}

}  // namespace

user_spec_t resolve_user(const kx::LocalUser& user) {
    user_spec_t spec;
    if (user.has_uid()) {
        const std::int64_t uid = user.uid();
        if (uid < 0 || uid > max_uid)
            throw cf_proto_exception_t(kx::EC_INVALID_ARGUMENT, "Invalid user id " + std::to_string(uid));
        spec.uid = static_cast<std::uint32_t>(uid);
        return spec;
    }
    // A lookup that finds no entry may leave errno untouched, so an older value would otherwise be
    // reported as the reason.
    errno = 0;
    const struct passwd* pw = ::getpwnam(user.name().c_str());
    if (!pw) {
        // Saved at once, since building the message may overwrite errno.
        const int err = errno;
        throw std::runtime_error("getpwnam(\"" + user.name() + "\"): " + lookup_reason(err, "No such user"));
    }
    spec.uid = static_cast<std::uint32_t>(pw->pw_uid);
    spec.has_gid = true;
    spec.gid = static_cast<std::uint32_t>(pw->pw_gid);
    return spec;
}

std::uint32_t user_spec_gid(user_spec_t& user) {
    if (user.has_gid)
        return user.gid;
    errno = 0;
    const struct passwd* pw = ::getpwuid(static_cast<uid_t>(user.uid));
    if (!pw) {
        const int err = errno;
        throw std::runtime_error("getpwuid(" + std::to_string(user.uid) +
                                 "): " + lookup_reason(err, "No user with such uid"));
    }
    // Stored only after a successful lookup, so a failure leaves has_gid false.
    user.gid = static_cast<std::uint32_t>(pw->pw_gid);
    user.has_gid = true;
    return user.gid;
}

std::string user_spec_to_string(const user_spec_t& user) {
    std::string text = std::to_string(user.uid);
    if (user.has_gid)
        text += ":" + std::to_string(user.gid);
    return text;
}

void switch_to_user(user_spec_t& user) {
    const gid_t gid = static_cast<gid_t>(user_spec_gid(user));
    // Otherwise the groups of the starting user (root's among them) would stay with us.
    if (::setgroups(1, &gid) != 0)
        throw boost::system::system_error(errno, boost::system::system_category(), "setgid");
    if (::setgid(gid) != 0)
        throw boost::system::system_error(errno, boost::system::system_category(), "setgid");
    // For root this sets the real, effective and saved uid together, so the process cannot switch
    // back.
    if (::setuid(static_cast<uid_t>(user.uid)) != 0)
        throw boost::system::system_error(errno, boost::system::system_category(), "setuid");
}
