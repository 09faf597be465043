// Reader of a zone's signed server list (update.zsl): the server URLs in file
// order. Used on the main thread by the zone store and on the worker thread by
// the fall-back; each caller owns its own object.
#pragma once

#include <set>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

namespace upd {

class zsl_file_t {
public:
    static const std::string url_line_begin;   // "url="
    static const std::string sign_line_begin;  // "sign="

    // Reads and checks a ZSL text; throws cf_proto_exception_t (EC_BAD_ZSL_FILE).
    void parse(const std::vector<char>& text);
    // Reads a file of at most 1 MiB and parses it.
    void load(const boost::filesystem::path& path);

    std::set<std::string> url_set;
    std::vector<std::string> urls;

private:
    bool parse_line(const std::string& line, std::string& signature);
    void add_url(const std::string& line);
    void set_signature(const std::string& line, std::string& signature);
    void clear();
};

}  // namespace upd
