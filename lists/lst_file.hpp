// A zone's signed file list (version2.lst): time stamp, listed files with
// their digests and sizes, and the patterns of files the zone manages. Parsed
// and queried on the worker thread (and by the zone store on the main thread);
// each owner holds its own copy.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace upd {

class lst_file_t {
public:
    struct entry_t {
        std::string sha256;        // raw digest of the plain file
        std::uint32_t size = 0;
        std::string lzma_sha256;   // raw digest of "<name>.lzma"; empty without one
        std::uint32_t lzma_size = 0;  // 0: the server offers no packed copy
    };

    // Checks the text and its signature; on success takes the buffer over
    // (`text` is left empty). Throws cf_proto_exception_t (EC_BAD_LST_FILE),
    // a number out of range included.
    void parse(std::vector<char>& text);

    bool contains(const std::string& name) const;
    std::string get_sha256(const std::string& name) const;
    std::string get_lzma_sha256(const std::string& name) const;
    std::uint32_t get_size(const std::string& name) const;
    std::uint32_t get_lzma_size(const std::string& name) const;
    std::vector<std::string> names() const;
    // Entry names that match the glob (fnmatch, FNM_NOESCAPE), in name order.
    std::vector<std::string> find(const char* glob) const;
    // Whether the name matches one of the list's patterns.
    bool match(const std::string& name) const;
    // Drops every entry whose name matches one of the globs.
    void apply_excludes(const std::vector<std::string>& excludes);

    std::map<std::string, entry_t> entries;
    std::vector<std::string> patterns;
    std::int32_t timestamp = 0;
    std::vector<char> data;
};

}  // namespace upd
