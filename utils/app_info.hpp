// The program's version and distribution, and the description of an executable file
// that the option dump-app-info prints. Free functions, safe on any thread.
#pragma once

#include <ostream>
#include <string>

#include <boost/filesystem/path.hpp>
#include <google/protobuf/message.h>

#include "schemas/application.pb.h"
#include "schemas/distrib.pb.h"

// Four dot-separated numbers: major.minor.patch.build stamp.
extern const char upd_version[];

kx::DistribId distribution_id();

// Throws filesystem_error for a path that cannot be resolved or stat'ed, and
// cf_proto_exception_t EC_NOT_A_REGULAR_FILE for anything but a regular file.
kx::AppExeInfo app_exe_info(const std::string& version, const boost::filesystem::path& path);
// The same for argv[0]; std::runtime_error "Unknown exe path" when argc is below 1.
kx::AppExeInfo app_exe_info_of_self(const std::string& version, int argc, const char* const argv[]);

// Compact protobuf JSON; the JSON of an empty kx::AppExeInfo when the conversion fails.
void print_json(std::ostream& out, const google::protobuf::Message& message);
