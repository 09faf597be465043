// One update zone's record (its servers, its installed list and where its files
// go) and the functions that build it from the configuration and the installed
// zone.ini, update.zsl and LST files. Plain values: the zone store builds them
// on the main thread, and every run works on copies of its own.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "lists/lst_file.hpp"
#include "net/url.hpp"

namespace kx {
class UpdateConfig;
}

namespace upd {

struct zone_info_t {
    std::string name;  // "BASE", "VERSION", "KXS" or "ANTISPAM"
    std::string server_key;  // raw SHA-1 of the first URL text of update.zsl
    std::vector<url_t> urls;
    std::vector<url_t> fallback_urls;
    std::string offline_dir;
    lst_file_t lst;
    std::string lst_path;
    std::string download_dir;
    std::string local_dir;
    // (LST file name pattern, destination path)
    std::vector<std::pair<std::string, std::string>> server_files;
    // (LST file name pattern, directory)
    std::vector<std::pair<std::string, std::string>> managed_dirs;
};

// Thrown by the builders to leave one zone out of the list while the others
// are built.
class skip_zone_t : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "https" or "http", from the configuration's use_https.
std::string url_scheme(const kx::UpdateConfig& config);

// The (LST, update.zsl, zone.ini) triple: the custom one when its zone.ini or
// else its update.zsl exists, otherwise the default one.
struct zone_paths_t {
    std::string lst;
    std::string zsl;
    std::string zone_ini;
};
zone_paths_t choose_zone_paths(const std::string& zone_ini, const std::string& zsl, const std::string& lst,
                               const std::string& custom_zone_ini, const std::string& custom_zsl,
                               const std::string& custom_lst);

// Fills `urls`, `fallback_urls` and `server_key` from the zone's files. A missing
// update.zsl throws the zone-skipping failure; a bad one std::runtime_error.
void load_urls(zone_info_t& zone, const std::string& zone_ini_path, const std::string& zsl_path,
               const std::string& scheme);
void load_zone_ini(zone_info_t& zone, const std::string& path, const std::string& scheme);
// The installed list at `path`; empty when the file does not exist.
lst_file_t load_lst(const std::string& path);

zone_info_t make_base_zone(const kx::UpdateConfig& config);
zone_info_t make_version_zone(const kx::UpdateConfig& config);
zone_info_t make_kxs_zone(const kx::UpdateConfig& config);
zone_info_t make_antispam_zone(const kx::UpdateConfig& config);

zone_info_t make_base_mirror_zone(const kx::UpdateConfig& config, const boost::filesystem::path& target);
zone_info_t make_kxs_mirror_zone(const kx::UpdateConfig& config, const boost::filesystem::path& target);
zone_info_t make_antispam_mirror_zone(const kx::UpdateConfig& config, const boost::filesystem::path& target);

}  // namespace upd
