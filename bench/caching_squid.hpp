// A real squid on a free loopback port that caches in memory, as a shared
// proxy in front of a fleet would, with Digest proxy authentication when asked;
// its access log tells each request's cache result. Configured in a temporary
// directory and stopped with the holder; owned by a benchmark's main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/background_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavik_bench {

// One line of the access log.
struct squid_result_t {
    std::string code;  // "TCP_MISS", "TCP_MEM_HIT", "TCP_DENIED", ...
    std::string url;
    int status = 0;
};

class caching_squid_t {
public:
    // With a `user`, Digest authentication for `user` with `password` is required.
    explicit caching_squid_t(const std::string& user = "", const std::string& password = "");
    ~caching_squid_t();

    std::uint16_t port() const { return port_; }
    std::vector<squid_result_t> access_log() const;

private:
    tavik_test::temp_dir_t dir_;
    std::uint16_t port_ = 0;
    std::unique_ptr<tavik_test::background_process_t> process_;
};

}  // namespace tavik_bench
