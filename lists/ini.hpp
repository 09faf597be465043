// Reader of a zone's signed description (zone.ini): the ZSL URL and the
// fall-back URLs. Plain functions, called on the main thread by the zone store
// and on the worker thread by the fall-back.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

namespace upd {
namespace ini {

struct zone_ini_t {
    std::string zsl_url;                     // last "url" of a section "zsl"
    std::vector<std::string> fallback_urls;  // every "url" of every section "fallback"
};

// A bad signature or a bad line; offset and line count from the start of the
// part being read (the signed part, or the signature section), column from 1.
class parse_error_t : public std::runtime_error {
public:
    parse_error_t(const std::string& text, std::uint32_t offset, std::uint32_t line, std::uint32_t column);
    ~parse_error_t() override;

    std::uint32_t offset;
    std::uint32_t line;
    std::uint32_t column;
};

zone_ini_t parse(const std::vector<char>& text);
// Reads a file of at most 10 MiB and parses it.
zone_ini_t get_file(const boost::filesystem::path& path);

}  // namespace ini
}  // namespace upd
