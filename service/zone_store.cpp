/*
 * Builds the list of zones and replaces the old one whole. Each kind in a table is checked against
 * the configuration and then loaded into a local list. A zone that throws skip_zone_t is left out,
 * while another exception ends the build before the stored list is touched. A configuration must
 * be set, through start or set_config, before a list is built or a known zone gets new servers.
 */
#include "service/zone_store.hpp"

#include <algorithm>
#include <utility>

#include <boost/signals2/signal.hpp>

#include "framework/log.hpp"
#include "schemas/update_config.pb.h"
#include "service/update_store.hpp"

namespace upd {

namespace fs = boost::filesystem;

namespace {

using loader_t = zone_info_t (*)(const kx::UpdateConfig&);

struct update_kind_t {
    const char* name;
    bool (*used)(const kx::UpdateConfig&);
    loader_t load;
};

// Row order is the order of the zones in the list. A kind needs both its installed and its enabled
// flag; otherwise its loader is not called and nothing is logged.
const update_kind_t update_kinds[] = {
    {"BASE", [](const kx::UpdateConfig& c) { return c.base_installed() && c.base_update_enabled(); }, make_base_zone},
    {"VERSION", [](const kx::UpdateConfig& c) { return c.version_installed() && c.version_update_enabled(); },
     make_version_zone},
    {"KXS", [](const kx::UpdateConfig& c) { return c.kxs_installed() && c.kxs_update_enabled(); }, make_kxs_zone},
    {"ANTISPAM", [](const kx::UpdateConfig& c) { return c.antispam_installed() && c.antispam_update_enabled(); },
     make_antispam_zone},
};

// Appends the zone that `load` builds; a zone-skipping failure is a Warning.
template <class Load>
void add_zone(std::vector<zone_info_t>& zones, const char* kind, Load&& load) {
    try {
        zones.push_back(load());
    } catch (const skip_zone_t& e) {
        log_at(cf_log_t::warning, std::string("Skip zone ") + kind + ": " + e.what());
    }
}

}  // namespace

zone_store_t::zone_store_t() = default;

zone_store_t::~zone_store_t() = default;

void zone_store_t::start(const kx::UpdateConfig& config, update_store_t& store) {
    config_ = &config;
    // Connected before the first build, so the slot stays connected even if that build throws out
    // of start.
    finished_connection_ = store.finished.connect(
        [this](const std::exception_ptr& error, const worker_t::update_info_t&) { on_run_finished(error); },
        boost::signals2::at_back);
    update_zones();
}

void zone_store_t::update_zones() {
    std::vector<zone_info_t> zones;
    for (const auto& kind : update_kinds)
        if (kind.used(*config_))
            add_zone(zones, kind.name, [&] { return kind.load(*config_); });
    zones_ = std::move(zones);
}

void zone_store_t::make_mirror_zones(const fs::path& target) {
    std::vector<zone_info_t> zones;
    add_zone(zones, "BASE", [&] { return make_base_mirror_zone(*config_, target); });
    add_zone(zones, "KXS", [&] { return make_kxs_mirror_zone(*config_, target); });
    add_zone(zones, "ANTISPAM", [&] { return make_antispam_mirror_zone(*config_, target); });
    zones_ = std::move(zones);
}

void zone_store_t::set_zone_urls(const std::string& zone, std::vector<url_t>&& urls) {
    const auto it = std::find_if(zones_.begin(), zones_.end(), [&](const zone_info_t& z) { return z.name == zone; });
    if (it == zones_.end())
        return;
    // The scheme is read once and overwrites the one in every new URL, so an http address becomes
    // https when the configuration asks for that.
    const std::string scheme = url_scheme(*config_);
    for (auto& url : urls)
        url.set_scheme(scheme);
    it->urls = std::move(urls);
}

void zone_store_t::on_run_finished(const std::exception_ptr& error) {
    if (error)
        return;
    // The exception stops here, so the slots behind this one still get the signal.
    try {
        update_zones();
    } catch (const std::exception& e) {
        log_at(cf_log_t::error, e.what());
    }
}

}  // namespace upd
