// The work of one update run: for every zone, its LST, the check of the local
// files, the downloads into its download directory and the lists the
// installation request is built from. One per run, made and used by the
// worker on its thread; the worker reads the lists once the calls are done.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "lists/lst_file.hpp"
#include "net/url.hpp"
#include "update/zone_store.hpp"

namespace kx {
class UpdateConfig;
}

namespace upd {

class cache_store_t;
class downloader_t;
class file_checker_t;
class progress_t;
class url_fetcher_t;
struct outdated_file_t;

namespace utils {
class synchronizer_t;
}

class updater_t {
public:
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

    // The run's source of zones and downloaders (online, mirror or offline).
    // Called on the worker thread inside update_zone: prepare_zone once per
    // run before any zone, then make_downloader once per remaining zone.
    class delegate_t {
    public:
        virtual ~delegate_t() = default;
        // May remove zones (reporting them as skipped) and may throw.
        virtual void prepare_zone(std::vector<zone_store_t::zone_info_t>& zones) = 0;
        virtual std::unique_ptr<downloader_t> make_downloader(const zone_store_t::zone_info_t& zone) = 0;
    };

    // Zone name -> the failure that made the zone fail (EC_NO_UPDATE_SERVERS).
    using failed_zones_t = std::map<std::string, std::exception_ptr>;
    // Zone name -> the zone's new server list found by the fall-back.
    using zone_urls_t = std::map<std::string, std::vector<url_t>>;

    // Neither pointer is owned; the progress reporter outlives the updater.
    updater_t(progress_t& progress, cache_store_t* cache, utils::synchronizer_t* synchronizer);
    ~updater_t();
    updater_t(const updater_t&) = delete;
    updater_t& operator=(const updater_t&) = delete;

    // Updates every zone of `zones` (a copy the delegate may shorten). Of the
    // configuration only excluded_files and update_dir are read. `in_place`:
    // a run without ConfigD, whose new LSTs are written over the zones' own.
    // Returns the zones whose sources could not deliver; throws what ends the run.
    failed_zones_t update_zone(const kx::UpdateConfig& config, std::vector<zone_store_t::zone_info_t> zones,
                               delegate_t& delegate, bool in_place);

    // Fetches one file to `path` and checks its digest (EC_BAD_CHECKSUM).
    void download_file(downloader_t& downloader, file_checker_t& checker, std::string name, std::string sha256,
                       std::uint64_t size, boost::filesystem::path path);
    // Fetches one file through its packed copy; false when the packed copy
    // could not be had and the plain file is to be fetched instead.
    bool download_lzma_file(downloader_t& downloader, file_checker_t& checker, const outdated_file_t& item);

    // For each failed zone, a fresh signed zone.ini or else update.zsl from its
    // fall-back URLs, staged into its download directory; returns the new
    // server lists. Throws when a zone can be served by neither file.
    zone_urls_t fallback_update(const std::vector<zone_store_t::zone_info_t>& zones, const failed_zones_t& failed_zones,
                                url_fetcher_t& fetcher);

    // A failure or a value, as each fall-back fetch returns it.
    struct zone_ini_result_t {
        std::exception_ptr failure;
        url_t url;
    };
    struct zone_zsl_result_t {
        std::exception_ptr failure;
        std::vector<url_t> urls;
    };
    zone_ini_result_t fetch_zone_ini(const zone_store_t::zone_info_t& zone, url_fetcher_t& fetcher);
    zone_zsl_result_t fetch_update_zsl(const zone_store_t::zone_info_t& zone, url_fetcher_t& fetcher);

    const std::vector<placed_file_t>& to_place() const { return to_place_; }
    const std::vector<std::string>& to_remove() const { return to_remove_; }
    const std::vector<current_file_t>& up_to_date() const { return up_to_date_; }
    const std::vector<zone_lst_t>& lsts() const { return lsts_; }

    // Appends a staged copy, replacing the record the run already made for
    // the same source (one record per source).
    void stage(placed_file_t file);

    // One zone of a run: its name, evaluation state and downloader.
    struct zone_t;

private:
    progress_t& progress_;
    cache_store_t* cache_;
    // The file checker's, and the cancel point before each download and
    // each fall-back URL.
    utils::synchronizer_t* synchronizer_;
    std::vector<placed_file_t> to_place_;
    std::vector<std::string> to_remove_;
    std::vector<current_file_t> up_to_date_;
    std::vector<zone_lst_t> lsts_;
};

}  // namespace upd
