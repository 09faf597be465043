/*
 * Turns a bad configuration file, an incomplete configuration or an unusable directory into one
 * line of text, and returns nothing when no fault is found. The checks build on each other: the
 * file is tested before it is parsed, the parsed message before settings are added to it, and the
 * directories once the user is known. Directory tests go through check_dir, which asks writable_by
 * about a given user. They look at the state at that moment and create nothing.
 */
#include "tools/config_check.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <sstream>

#include <boost/filesystem/path.hpp>

namespace tavik_tools {

namespace {

// Boost's stream operator puts the path in double quotes and escapes quotes inside it, so a path
// with blanks stays readable in a message.
std::string quoted(const std::string& path) {
    std::ostringstream text;
    text << boost::filesystem::path(path);
    return text.str();
}

struct user_t {
    uid_t uid;
    gid_t gid;
};

// Starts from our own effective ids and overrides them from run_as_user, where a uid wins over a
// name.
user_t service_user(const kx::UpdateConfig& config) {
    user_t user{::geteuid(), ::getegid()};
    const passwd* entry = nullptr;
    if (config.run_as_user().has_uid())
        entry = ::getpwuid(static_cast<uid_t>(config.run_as_user().uid()));
    else if (config.run_as_user().has_name())
        entry = ::getpwnam(config.run_as_user().name().c_str());
    // A uid without a passwd entry is still valid: it is kept here, while the gid stays ours.
    if (config.run_as_user().has_uid())
        user.uid = static_cast<uid_t>(config.run_as_user().uid());
    if (entry) {
        user.uid = entry->pw_uid;
        user.gid = entry->pw_gid;
    }
    return user;
}

// Whether `user` may create files in the directory: the mode bits for
// another user, the kernel's answer (a read-only mount included) for ourselves.
bool writable_by(const std::string& dir, const struct stat& st, const user_t& user) {
    if (user.uid == ::geteuid())
        return ::access(dir.c_str(), W_OK | X_OK) == 0;
    struct statvfs fs {};
    if (::statvfs(dir.c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY))
        return false;
    // Root passes whatever the mode bits say, but not on a read-only mount, so this test follows
    // the one above.
    if (user.uid == 0)
        return true;
    // The first class that matches decides alone, as in the kernel: an owner facing mode 0577 is
    // refused although others may write. Creating a file takes both the write and the search bit.
    if (user.uid == st.st_uid)
        return (st.st_mode & S_IWUSR) && (st.st_mode & S_IXUSR);
    if (user.gid == st.st_gid)
        return (st.st_mode & S_IWGRP) && (st.st_mode & S_IXGRP);
    return (st.st_mode & S_IWOTH) && (st.st_mode & S_IXOTH);
}

// A directory that must exist and take new files from `user`.
std::optional<std::string> check_dir(const std::string& field, const std::string& dir, const user_t& user,
                                     const std::string& whose) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0)
        return field + " " + quoted(dir) + ": " + std::strerror(errno);
    if (!S_ISDIR(st.st_mode))
        return field + " " + quoted(dir) + " is not a directory";
    if (!writable_by(dir, st, user))
        return field + " " + quoted(dir) + " is not writable by " + whose;
    return std::nullopt;
}

// Ties a zone kind to the field name shown in messages and to the getter that reads that field.
struct zone_dir_t {
    const char* kind;
    const char* field;
    const std::string& (kx::UpdateConfig::*dir)() const;
};

}  // namespace

std::optional<std::string> config_check_t::check_file(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return "cannot read " + quoted(path) + ": " + std::strerror(errno);
    // A directory can pass the read test below, so it is turned away first.
    if (S_ISDIR(st.st_mode))
        return quoted(path) + " is a directory, not a configuration file";
    // stat needs no read permission on the file itself, so success above does not show that it can
    // be opened.
    if (::access(path.c_str(), R_OK) != 0)
        return "cannot read " + quoted(path) + ": " + std::strerror(errno);
    return std::nullopt;
}

std::optional<std::string> config_check_t::check(const kx::UpdateConfig& config, const std::string& path) {
    // An empty message has an empty update_dir too, so this test must come first to give the more
    // exact text.
    if (config.ByteSizeLong() == 0)
        return quoted(path) + " sets no field (empty or only comments); update_dir is required";
    if (config.update_dir().empty())
        return quoted(path) + ": update_dir is not set; it is required";
    return std::nullopt;
}

std::optional<std::string> config_check_t::check_directories(const kx::UpdateConfig& config, bool mirror) {
    const user_t user = service_user(config);
    const std::string whose = "the service's user (uid " + std::to_string(user.uid) + ")";
    // The service makes update_dir itself when only the last part is missing.
    const std::string& update_dir = config.update_dir();
    struct stat st {};
    // Only ENOENT leads to the parent. Any other stat error goes to check_dir, which meets it
    // again and reports it.
    if (::stat(update_dir.c_str(), &st) != 0 && errno == ENOENT) {
        // A bare name has no parent part: "updates" gives "", which becomes "." for the current
        // directory.
        std::string parent = boost::filesystem::path(update_dir).parent_path().string();
        if (parent.empty())
            parent = ".";
        if (auto fault = check_dir("the parent of update_dir", parent, user, whose))
            return "update_dir " + quoted(update_dir) + " does not exist and cannot be made: " + *fault;
    } else if (auto fault = check_dir("update_dir", update_dir, user, whose)) {
        return fault;
    }
    if (mirror)
        return std::nullopt;

    // The runner places the files itself: its own user must write there.
    const user_t self{::geteuid(), ::getegid()};
    static const zone_dir_t zones[] = {
        {"BASE", "virus_base_dir", &kx::UpdateConfig::virus_base_dir},
        {"VERSION", "version_dir", &kx::UpdateConfig::version_dir},
        {"KXS", "kxs_dir", &kx::UpdateConfig::kxs_dir},
        {"ANTISPAM", "antispam_dir", &kx::UpdateConfig::antispam_dir},
    };
    for (const auto& zone : zones) {
        // A zone that takes no part may name a missing directory without stopping the run.
        if (zone_left_out(config, zone.kind))
            continue;
        const std::string dir = (config.*zone.dir)();
        if (dir.empty())
            continue;
        if (auto fault = check_dir(zone.field, dir, self, "this program's user"))
            return fault;
    }
    return std::nullopt;
}

std::optional<std::string> config_check_t::zone_left_out(const kx::UpdateConfig& config, const std::string& kind) {
    // The flags are named after the kind: base_installed, base_update_enabled, ...
    std::string prefix = kind;
    for (auto& c : prefix)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto* descriptor = config.GetDescriptor();
    const auto* reflection = config.GetReflection();
    for (const char* flag : {"_installed", "_update_enabled"}) {
        // Each kind needs both bool fields in the schema, as "BASE" needs base_installed and
        // base_update_enabled; the lookup gives null for an unknown name.
        const auto* field = descriptor->FindFieldByName(prefix + flag);
        // GetBool yields the default for an unset field, so HasField is asked to tell an explicit
        // false from a missing line.
        if (!reflection->GetBool(config, field))
            return field->name() + (reflection->HasField(config, field) ? " is false" : " is not set");
    }
    return std::nullopt;
}

}  // namespace tavik_tools
