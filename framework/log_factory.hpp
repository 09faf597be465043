// The Log Factory: builds (but does not install) the logger the configuration's
// kx::Log settings name, and maps the configured level to a threshold. Main thread.
#pragma once

#include <memory>

#include "framework/cf_log.hpp"
#include "schemas/log.pb.h"

// Reads COM_TAVIK_ADD_LOG_PIPE when `own` is empty. Returns an empty pointer for AUTO.
// Throws boost::filesystem::filesystem_error "Cannot create log" when a log file cannot be opened.
std::shared_ptr<cf_log_t> make_log(const kx::Log& settings, cf_log_t::callback_t own,
                                   cf_log_t::callback_t relayed);

cf_log_t::level_t level_from_config(int log_level);
