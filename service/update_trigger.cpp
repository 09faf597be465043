/*
 * Keeps the configuration and the store it is given, and turns each trigger into a start request
 * unless the update interval is 0.
 */
#include "service/update_trigger.hpp"

#include "framework/log.hpp"
#include "service/update_store.hpp"

namespace upd {

void update_trigger_t::start(kx::UpdateConfig* config, update_store_t* store) {
    config_ = config;
    store_ = store;
    trigger();
}

void update_trigger_t::trigger() {
    if (!config_ || !store_ || config_->update_interval() == 0)
        return;
    log_at(cf_log_t::debug, "Triggering update");
    store_->start_update();
}

}  // namespace upd
