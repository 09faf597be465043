// Starts an online update run whenever the configuration asks for periodic
// updates: once at start and again after every new configuration. Owned by the
// service object; main thread only.
#pragma once

#include "schemas/update_config.pb.h"

namespace upd {

class update_store_t;

class update_trigger_t {
public:
    // Keeps both and triggers once.
    void start(kx::UpdateConfig* config, update_store_t* store);

    // Starts a run when `update_interval` is not 0; a refused start (a run is
    // under way) is no failure here.
    void trigger();

private:
    kx::UpdateConfig* config_ = nullptr;
    update_store_t* store_ = nullptr;
};

}  // namespace upd
