// The fall-back of an online or mirror run: for zones whose servers could not
// deliver, a fresh signed zone.ini or update.zsl from the zone's fall-back
// URLs, each staged through the run's stage callback. Made by the updater for
// its fall-back calls, after update_zone, on the worker thread; the fetcher is
// the worker's, with the run's headers, proxy and time-out.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <vector>

#include "net/url.hpp"
#include "update/run_records.hpp"
#include "update/zone_info.hpp"

namespace upd {

class url_fetcher_t;

namespace utils {
class synchronizer_t;
}

// The fetched files are held in memory only up to these sizes, before their
// signatures are checked.
constexpr std::size_t fallback_zsl_limit = 1024u * 1024u;
constexpr std::size_t fallback_zone_ini_limit = 10u * 1024u * 1024u;

class fallback_t {
public:
    // Takes each checked file into the run's lists (the updater's stage).
    using stage_t = std::function<void(placed_file_t)>;

    // A failure or a value, as each fall-back fetch returns it.
    struct zone_ini_result_t {
        std::exception_ptr failure;
        url_t url;
    };
    struct zone_zsl_result_t {
        std::exception_ptr failure;
        std::vector<url_t> urls;
    };

    // `synchronizer` is the run's: the cancel point before each fall-back URL.
    fallback_t(utils::synchronizer_t& synchronizer, stage_t stage);

    // For each failed zone, a fresh signed zone.ini or else update.zsl from its
    // fall-back URLs, staged into its download directory; returns the new
    // server lists. Throws when a zone can be served by neither file: the
    // zone's own failure when its servers gave invalid lists.
    zone_urls_t fallback_update(const std::vector<zone_info_t>& zones, const failed_zones_t& failed_zones,
                                url_fetcher_t& fetcher);

    zone_ini_result_t fetch_zone_ini(const zone_info_t& zone, url_fetcher_t& fetcher);
    zone_zsl_result_t fetch_update_zsl(const zone_info_t& zone, url_fetcher_t& fetcher);

private:
    utils::synchronizer_t& synchronizer_;
    stage_t stage_;
};

}  // namespace upd
