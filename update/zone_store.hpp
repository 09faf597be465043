// The list of update zones that take part in runs, built from the configuration
// and the installed zone.ini, update.zsl and LST files. Owned by the service
// object; main thread only. Workers copy the records and never see the store.
#pragma once

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/signals2/slot.hpp>

#include "lists/lst_file.hpp"
#include "net/url.hpp"

namespace kx {
class UpdateConfig;
}

namespace upd {

class zone_store_t {
public:
    // One zone's record: its servers, its installed list and where its files go.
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

    zone_store_t();
    ~zone_store_t();
    zone_store_t(const zone_store_t&) = delete;
    zone_store_t& operator=(const zone_store_t&) = delete;

    // Keeps the configuration (not owned; later configurations update it in
    // place), connects the finished slot behind the slots already connected to
    // `store`'s finished signal, then builds the list. A template because the
    // update store stands above this folder.
    template <class UpdateStore>
    void start(const kx::UpdateConfig& config, UpdateStore& store) {
        config_ = &config;
        finished_connection_ =
            store.finished.connect([this](const std::exception_ptr& error, const auto&...) { on_run_finished(error); },
                                   boost::signals2::at_back);
        update_zones();
    }

    // Keeps the configuration without connecting to an update store.
    void set_config(const kx::UpdateConfig* config) { config_ = config; }

    // Rebuilds the list from the configuration; on failure the list is unchanged.
    void update_zones();
    // Replaces the list with the mirror list for `target`.
    void make_mirror_zones(const boost::filesystem::path& target);
    // The named zone's new server list, with the configured scheme. A name the
    // list does not hold changes nothing.
    void set_zone_urls(const std::string& zone, std::vector<url_t>&& urls);

    // The finished slot: rebuilds the list after a successful run (null error);
    // a failure of the rebuild is logged as an Error.
    void on_run_finished(const std::exception_ptr& error);

    const std::vector<zone_info_t>& zones() const { return zones_; }
    const kx::UpdateConfig* config() const { return config_; }

private:
    const kx::UpdateConfig* config_ = nullptr;
    std::vector<zone_info_t> zones_;
    boost::signals2::scoped_connection finished_connection_;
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
void load_urls(zone_store_t::zone_info_t& zone, const std::string& zone_ini_path, const std::string& zsl_path,
               const std::string& scheme);
void load_zone_ini(zone_store_t::zone_info_t& zone, const std::string& path, const std::string& scheme);
// The installed list at `path`; empty when the file does not exist.
lst_file_t load_lst(const std::string& path);

zone_store_t::zone_info_t make_base_zone(const kx::UpdateConfig& config);
zone_store_t::zone_info_t make_version_zone(const kx::UpdateConfig& config);
zone_store_t::zone_info_t make_kxs_zone(const kx::UpdateConfig& config);
zone_store_t::zone_info_t make_antispam_zone(const kx::UpdateConfig& config);

zone_store_t::zone_info_t make_base_mirror_zone(const kx::UpdateConfig& config, const boost::filesystem::path& target);
zone_store_t::zone_info_t make_kxs_mirror_zone(const kx::UpdateConfig& config, const boost::filesystem::path& target);
zone_store_t::zone_info_t make_antispam_mirror_zone(const kx::UpdateConfig& config,
                                                    const boost::filesystem::path& target);

}  // namespace upd
