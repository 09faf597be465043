// The runner's checks of a configuration before it starts the service: the
// file itself, the required fields and the directories the run needs, each
// fault named by its field or path. Stateless; called on the runner's thread.
#pragma once

#include <optional>
#include <string>

#include "schemas/update_config.pb.h"

namespace tavik_tools {

class config_check_t {
public:
    // A fault of the file given as the configuration (a directory, unreadable).
    static std::optional<std::string> check_file(const std::string& path);
    // The first fault of `config` as read from `path`, before the runner's own
    // settings (log, user) are added.
    static std::optional<std::string> check(const kx::UpdateConfig& config, const std::string& path);
    // The same for the fields the runner completes: the service's user must
    // be able to write into update_dir. `mirror` runs install nothing.
    static std::optional<std::string> check_directories(const kx::UpdateConfig& config, bool mirror);
    // Why the configuration leaves the zone kind ("BASE", "VERSION", ...) out
    // of an online run ("base_installed is not set"), or nothing when it takes part.
    static std::optional<std::string> zone_left_out(const kx::UpdateConfig& config, const std::string& kind);
};

}  // namespace tavik_tools
