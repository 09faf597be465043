// The records one update run hands between its parts: the files it staged,
// the local files it found current, the lists it chose, and the zones it
// failed or gave new servers. Plain values, made on the worker thread by the
// updater and the fall-back and copied to the main thread with the result.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <string>
#include <vector>

#include "lists/lst_file.hpp"
#include "net/url.hpp"

namespace upd {

// A staged file: the installation places `source` at `destination`.
struct placed_file_t {
    std::string destination;
    std::string source;
    std::uint32_t size = 0;
    std::string sha256;  // raw, 32 bytes
};

// A local file that is current.
struct current_file_t {
    std::string path;
    std::uint32_t size = 0;
    std::string sha256;  // raw
};

// A zone's chosen LST; `key` is the zone record's server_key.
struct zone_lst_t {
    std::string key;
    lst_file_t lst;
};

// Zone name -> the failure that made the zone fail (EC_NO_UPDATE_SERVERS, or
// the bad_list_error_t of servers that gave only invalid lists).
using failed_zones_t = std::map<std::string, std::exception_ptr>;
// Zone name -> the zone's new server list found by the fall-back.
using zone_urls_t = std::map<std::string, std::vector<url_t>>;

}  // namespace upd
