// The list of update zones that take part in runs, built from the configuration
// and the installed zone.ini, update.zsl and LST files. Owned by the service
// object; main thread only. Workers copy the records and never see the store.
#pragma once

#include <exception>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/signals2/connection.hpp>

#include "net/url.hpp"
#include "update/zone_info.hpp"

namespace kx {
class UpdateConfig;
}

namespace upd {

class update_store_t;

class zone_store_t {
public:
    using zone_info_t = upd::zone_info_t;

    zone_store_t();
    ~zone_store_t();
    zone_store_t(const zone_store_t&) = delete;
    zone_store_t& operator=(const zone_store_t&) = delete;

    // Keeps the configuration (not owned; later configurations update it in
    // place), connects the finished slot behind the slots already connected to
    // `store`'s finished signal, then builds the list.
    void start(const kx::UpdateConfig& config, update_store_t& store);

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

}  // namespace upd
