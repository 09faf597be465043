// Reads the value of a "Retry-After" answer header: delta-seconds or an
// HTTP date in any of its three forms, each checked strictly. A pure
// function of the text and the clock; any thread.
#pragma once

#include <ctime>
#include <string>

#include <boost/optional.hpp>

namespace upd {

// The time (seconds since 1970, UTC) until which `value` asks for a pause,
// read at `now`; none for a value that is not well formed.
boost::optional<std::time_t> retry_after_end(const std::string& value, std::time_t now);

}  // namespace upd
