// One zone's evaluation in an update run: which LST holds, where each listed
// file belongs, what to remove and what to fetch. Built and used by the
// updater on the worker thread, one per zone and run.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "update/run_records.hpp"
#include "update/zone_info.hpp"

namespace upd {

class downloader_t;
class file_checker_t;

// One listed file to fetch into the zone's download directory.
struct outdated_file_t {
    std::string name;  // the file's name in the LST
    std::string destination;  // where the file must end up
    std::string download_path;  // download_dir / name
    std::uint32_t size = 0;
    std::string sha256;  // raw
    std::uint32_t lzma_size = 0;  // 0: no packed copy
    std::string lzma_sha256;  // raw
};

struct zone_work_t {
    // Copies the record and creates its download directory (one level) when it
    // is missing; failures throw boost::filesystem::filesystem_error.
    explicit zone_work_t(zone_info_t zone);

    zone_info_t zone;
    bool server_lst = false;
    std::string scanned_dir;
    std::map<std::string, std::string> files;  // LST name -> local path
    std::set<std::string> removals;
    // Listed names whose single-file destination is not configured: neither
    // fetched nor current.
    std::set<std::string> unplaced;
    std::vector<outdated_file_t> outdated;
    bool outdated_ready = false;
};

// Takes the server's LST when it is newer than the installed one, then drops
// the excluded names. The downloader's failures pass.
void choose_lst(zone_work_t& work, downloader_t& downloader, std::vector<std::string> excludes);
// Maps the listed files found in the installed-files directory and marks the
// stray ones for removal.
void scan_local_files(zone_work_t& work, const std::string& directory);
// Maps the one LST name that matches `pattern` to `destination`; with an
// empty destination the name is left unplaced, with a Warning.
void resolve_server_pattern(zone_work_t& work, const std::string& destination, const char* pattern);
// Maps the LST names that match `pattern` into `directory` and marks the
// stray matching files there for removal.
void scan_local_dir(zone_work_t& work, const boost::filesystem::path& directory, const char* pattern);
// The files to fetch, computed on the first call and copied on later ones.
std::vector<outdated_file_t> find_outdated_files(zone_work_t& work, file_checker_t& checker);
// The mapped files the LST describes that are not to be fetched, in path order.
std::vector<current_file_t> collect_up_to_date(zone_work_t& work);

}  // namespace upd
