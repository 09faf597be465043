// The fall-back of an online or mirror run: for zones whose servers could not
// deliver, a fresh signed zone.ini or update.zsl from the zone's fall-back
// URLs. Members of upd::updater_t (update/updater.hpp), run on the worker
// thread after update_zone; the fetcher is the worker's, with the run's
// headers, proxy and time-out.
#pragma once

#include "update/updater.hpp"

namespace upd {

// The fetched files are held in memory only up to these sizes, before their
// signatures are checked.
constexpr std::size_t fallback_zsl_limit = 1024u * 1024u;
constexpr std::size_t fallback_zone_ini_limit = 10u * 1024u * 1024u;

}  // namespace upd
