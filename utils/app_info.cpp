/*
 * Describes an executable file as a protobuf message and writes messages as JSON. A description of
 * the running program starts from argv[0] and then takes the same path as any other file: resolve,
 * stat, check the type, then hash and fill in the fields. Failures there are thrown, while
 * printing falls back to simpler output.
 */
#include "utils/app_info.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <google/protobuf/util/json_util.h>

#include "framework/cf_proto_exception.hpp"
#include "framework/errors.hpp"
#include "utils/hash.hpp"

#ifndef TAVIK_UPDATE_VERSION
#error "TAVIK_UPDATE_VERSION must be set by the build"
#endif

const char upd_version[] = TAVIK_UPDATE_VERSION;

kx::DistribId distribution_id() {
    return kx::DI_BSD;
}

namespace {

std::string owner_name(uid_t uid) {
    // sysconf answers -1 when the system sets no limit, hence the fallback size.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
    passwd entry{};
    passwd* found = nullptr;
    // A lookup can succeed and still find no entry, leaving the pointer null. The number then
    // stands in for the name, such as "1001". The name points into the buffer, so it is copied out
    // before returning.
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return found->pw_name;
    return std::to_string(uid);
}

}  // namespace

kx::AppExeInfo app_exe_info(const std::string& version, const boost::filesystem::path& path) {
    namespace fs = boost::filesystem;
    // Symbolic links are resolved first, so the file described is the link's target.
    fs::path exe = fs::canonical(path);
    struct stat st {};
    if (::stat(exe.c_str(), &st) != 0)
        throw fs::filesystem_error("stat", exe, errno_error_code());
    if (!S_ISREG(st.st_mode)) {
        std::ostringstream text;
        text << "Not a regular file: " << exe;
        throw cf_proto_exception_t(kx::EC_NOT_A_REGULAR_FILE, text.str());
    }
    kx::AppExeInfo info;
    info.set_exe_md5(file_md5(exe));
    info.set_exe_owner(owner_name(st.st_uid));
    info.set_version(version);
    info.set_install_time(static_cast<uint64_t>(st.st_ctime));
    info.set_modification_time(static_cast<uint64_t>(st.st_mtime));
    info.set_exe_size(static_cast<uint64_t>(st.st_size));
    return info;
}

kx::AppExeInfo app_exe_info_of_self(const std::string& version, int argc, const char* const argv[]) {
    if (argc < 1 || !argv[0])
        throw std::runtime_error("Unknown exe path");
    return app_exe_info(version, argv[0]);
}

void print_json(std::ostream& out, const google::protobuf::Message& message) {
    std::string json;
    bool ok = false;
    try {
        ok = google::protobuf::util::MessageToJsonString(message, &json).ok();
    } catch (const std::exception&) {
        ok = false;
    }
    if (!ok) {
        // A failed conversion may have left partial text behind.
        json.clear();
        if (!google::protobuf::util::MessageToJsonString(kx::AppExeInfo(), &json).ok())
            json = "{}";
    }
    out << json;
}
