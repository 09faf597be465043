// A zone's source of its file list and files: the update servers or a local
// directory. One per zone and run, owned by the updater's zone record and
// used only on the worker thread of that run.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include <boost/filesystem/path.hpp>

#include "framework/cf_proto_exception.hpp"
#include "lists/lst_file.hpp"
#include "net/file_sink.hpp"

namespace upd {

// What a list fetch throws when no server is left and one of them gave a list
// that did not parse or verify: the last such list's error. Its zone fails as
// one without servers does (the fall-back included), and the run then ends
// with this error, as one invalid list always ended it.
class bad_list_error_t : public cf_proto_exception_t {
public:
    using cf_proto_exception_t::cf_proto_exception_t;
};

// Whether a zone's failure is a bad_list_error_t.
bool is_bad_list_error(const std::exception_ptr& failure);

class downloader_t {
public:
    // The list's names on a server and in an offline directory.
    static const char packed_lst_name[];  // "version2.lst.lzma"
    static const char plain_lst_name[];   // "version2.lst"

    virtual ~downloader_t() = default;

    // The zone's parsed version2.lst.
    virtual lst_file_t get_lst() = 0;

    // Writes the listed file `name` (raw digest `sha256`, `size` bytes as the
    // list says) into `output`, emptied first; returns the raw SHA-256 of what
    // `output` then holds. Failures are thrown, with whatever was written left
    // for the file's owner to remove.
    virtual std::string get_file(const std::string& name, const std::string& sha256, std::uint64_t size,
                                 file_sink_t& output) = 0;
    // The same to `destination`, through a file beside it renamed over it
    // once complete.
    virtual void get_file(const std::string& name, const std::string& sha256, std::uint64_t size,
                          const boost::filesystem::path& destination);

protected:
    // A listed name is one plain path element, so it never leaves the source
    // directory or the server's path. The list reader already refuses the
    // others; this holds for callers that did not go through it. Throws
    // cf_proto_exception_t (EC_BAD_LST_FILE).
    static void check_file_name(const std::string& name);
};

}  // namespace upd
