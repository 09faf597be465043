// ConfigD's installer: places each staged file at its destination and removes
// the outdated paths, but only inside the directories and at the file paths the
// configuration names. Used by the ConfigD stand-in on its own thread; stateless
// between requests.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "schemas/error.pb.h"
#include "schemas/install.pb.h"
#include "schemas/update_config.pb.h"

namespace tavik_tools {

struct install_report_t {
    std::vector<kx::InstallItem> placed;   // in request order
    std::vector<std::string> removed;      // paths that existed and are gone
    std::vector<std::string> up_to_date;
    std::optional<kx::Error> error;        // what the answer carried
};

class installer_t {
public:
    explicit installer_t(const kx::UpdateConfig& config);

    // Checks every path of the request and that every staged file is there
    // first, so a refused request changes nothing; then moves each source over
    // its destination (creating missing directories) and removes each path,
    // never following a link on the way from "/" (a configured directory or
    // the update directory reached through a link included). A destination or
    // removed path outside the configured places, or a source outside the
    // update directory, gives EC_PERMISSION_DENIED; a failing file operation,
    // or a link on the way, EC_IO_ERROR. Both carry a `what` that names the path.
    install_report_t install(const kx::InstallRequest& request) const;

    // Whether the installer would write or remove this path.
    bool allowed(const boost::filesystem::path& path) const;

    // Where an allowed path lies: a configured directory as written (without
    // a trailing "/"), the directories below it and the file name.
    struct location_t {
        boost::filesystem::path base;
        boost::filesystem::path steps;
        boost::filesystem::path name;
    };

    // What one request resolved and opened already (installer.cpp).
    class request_cache_t;

private:
    bool allowed(const boost::filesystem::path& path, request_cache_t& cache) const;
    bool source_allowed(const boost::filesystem::path& path, request_cache_t& cache) const;
    location_t destination_location(const boost::filesystem::path& path, request_cache_t& cache) const;
    location_t source_location(const boost::filesystem::path& path) const;

    std::vector<boost::filesystem::path> dirs_;    // installed-files directories
    std::vector<boost::filesystem::path> files_;   // single configured files
    boost::filesystem::path update_dir_;
};

}  // namespace tavik_tools
