// A TCP port on 127.0.0.1 that refuses every connection for as long as this
// object lives: a socket bound to it that never listens. Unlike a port that
// free_port found unused, no peer of a parallel test can take it meanwhile
// and answer requests meant to be refused. Owned by one test; any thread.
#pragma once

#include <cstdint>

namespace tavik_test {

class closed_port_t {
public:
    closed_port_t();
    ~closed_port_t();
    closed_port_t(const closed_port_t&) = delete;
    closed_port_t& operator=(const closed_port_t&) = delete;

    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace tavik_test
