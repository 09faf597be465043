// Hands files and directory trees to the user the service runs as, before it gives up
// its rights. Main thread only (service start-up): the group lookup is not reentrant.
#pragma once

#include <sys/types.h>

#include <boost/filesystem/path.hpp>

#include "framework/user_spec.hpp"

// Creates `path` with `mode` for `user` when it does not exist; an existing file is left
// untouched. An open failure other than EEXIST is boost::filesystem::filesystem_error
// ("open"); a refused fchown() is only logged at Debug.
void create_file_for_user(user_spec_t& user, const boost::filesystem::path& path, mode_t mode);

// Gives the directory tree to `user`: directories and regular files whose owner or group
// differ, the entries below first and the top directory last. Symbolic links, devices,
// pipes and sockets are left alone and never followed; a regular file with more than one
// link that belongs to another user is skipped with a Warning. Not a directory:
// boost::filesystem::filesystem_error ("take_ownership", EC_NOT_A_DIRECTORY); stops at the
// first failure.
void take_ownership(user_spec_t& user, const boost::filesystem::path& directory);
