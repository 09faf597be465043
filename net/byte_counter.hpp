// Where the HTTP connection reports its traffic: the bytes of every completed
// write and read, on the worker thread, before anything else is done with the
// completion. Implemented above the HTTP client (the run's progress reporter);
// a report may throw (a cancelled run), which ends the exchange.
#pragma once

#include <cstdint>

namespace upd {

class byte_counter_t {
public:
    virtual void add_bytes_sent(std::uint32_t n) = 0;
    virtual void add_bytes_received(std::uint32_t n) = 0;

protected:
    ~byte_counter_t() = default;
};

}  // namespace upd
