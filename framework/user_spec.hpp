// The user the service runs as: a uid with an optional group, resolved from the
// configuration's kx::LocalUser, and the switch of the process to it. The lookups use
// getpwnam()/getpwuid(), which are not reentrant: main thread only (service start-up).
#pragma once

#include <cstdint>
#include <string>

namespace kx {
class LocalUser;
}

struct user_spec_t {
    std::uint32_t uid = 0;
    bool has_gid = false;
    std::uint32_t gid = 0;  // meaningful when has_gid is set
};

// With `uid` set: that uid and no group (the name is not looked up); a uid outside
// 0 to 2^32 - 2 is refused with cf_proto_exception_t (EC_INVALID_ARGUMENT) rather than
// truncated, since (uid_t)-1 means "no change" to chown() and setuid(). Otherwise the
// password entry of `name`; not found: std::runtime_error "getpwnam(\"<name>\"): <reason>".
user_spec_t resolve_user(const kx::LocalUser& user);

// The stored group, or the group of the uid's password entry, which is then stored.
// Not found: std::runtime_error "getpwuid(<uid>): <reason>".
std::uint32_t user_spec_gid(user_spec_t& user);

// "<uid>" or "<uid>:<gid>".
std::string user_spec_to_string(const user_spec_t& user);

// Makes the process run as `user`: drops the supplementary groups, then setgid to the
// user's group and setuid to its uid, so the group changes while the rights to do so
// remain. Failures are boost::system::system_error (errno) with the text "setgid" (a
// refused setgroups() counts as part of the group change) or "setuid".
void switch_to_user(user_spec_t& user);
