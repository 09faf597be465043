// The work of one update run: for every zone, its LST, the check of the local
// files, the downloads into its download directory and the lists the
// installation request is built from. One per run, made and used by the
// worker on its thread; the worker reads the lists once the calls are done.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "update/fallback.hpp"
#include "update/run_records.hpp"
#include "update/zone_info.hpp"

namespace boost {
namespace asio {
class io_context;
}
}  // namespace boost

namespace kx {
class UpdateConfig;
}

namespace upd {

class cache_store_t;
class download_lanes_t;
class downloader_t;
class file_checker_t;
class progress_t;
class replacement_file_t;
struct outdated_file_t;

namespace utils {
class synchronizer_t;
}

class updater_t {
public:
    using placed_file_t = upd::placed_file_t;
    using current_file_t = upd::current_file_t;
    using zone_lst_t = upd::zone_lst_t;
    using failed_zones_t = upd::failed_zones_t;
    using zone_urls_t = upd::zone_urls_t;
    using zone_ini_result_t = fallback_t::zone_ini_result_t;
    using zone_zsl_result_t = fallback_t::zone_zsl_result_t;

    // The run's source of zones and downloaders (online, mirror or offline).
    // Called on the worker thread inside update_zone: prepare_zone once per
    // run before any zone, then make_downloader once per remaining zone.
    class delegate_t {
    public:
        virtual ~delegate_t() = default;
        // May remove zones (reporting them as skipped) and may throw.
        virtual void prepare_zone(std::vector<zone_info_t>& zones) = 0;
        virtual std::unique_ptr<downloader_t> make_downloader(const zone_info_t& zone) = 0;

        // Download lanes, both on the worker thread before any lane starts.
        // A fetcher like the run's that runs on a lane's `io_context`; null
        // (the default, and a local source's answer) keeps every download of
        // the run one at a time on the worker thread.
        virtual std::unique_ptr<url_fetcher_t> make_lane_fetcher(boost::asio::io_context& io_context);
        // A lane's copy of a zone's downloader as it stands (its surviving
        // servers), fetching through `fetcher`; null keeps that zone's
        // downloads one at a time.
        virtual std::unique_ptr<downloader_t> make_lane_downloader(const downloader_t& zone_downloader,
                                                                   url_fetcher_t& fetcher);
    };

    // Neither pointer is owned; the progress reporter outlives the updater.
    updater_t(progress_t& progress, cache_store_t* cache, utils::synchronizer_t* synchronizer);
    ~updater_t();
    updater_t(const updater_t&) = delete;
    updater_t& operator=(const updater_t&) = delete;

    // Updates every zone of `zones` (a copy the delegate may shorten). Of the
    // configuration only excluded_files and update_dir are read. `in_place`:
    // a run without ConfigD, whose new LSTs are written over the zones' own;
    // a zone's files and list there take their names only once the zone is
    // complete, and a zone that fails keeps what it had.
    // Returns the zones whose sources could not deliver; throws what ends the run.
    failed_zones_t update_zone(const kx::UpdateConfig& config, std::vector<zone_info_t> zones, delegate_t& delegate,
                               bool in_place);

    const std::vector<placed_file_t>& to_place() const { return to_place_; }
    const std::vector<std::string>& to_remove() const { return to_remove_; }
    const std::vector<current_file_t>& up_to_date() const { return up_to_date_; }
    const std::vector<zone_lst_t>& lsts() const { return lsts_; }

    // Appends a staged copy, replacing the record the run already made for
    // the same source (one record per source).
    void stage(placed_file_t file);

    // The fall-back of an online or mirror run, after update_zone: fallback_t
    // (update/fallback.hpp) with this run's cancel point, staging into this
    // updater's lists.
    zone_urls_t fallback_update(const std::vector<zone_info_t>& zones, const failed_zones_t& failed_zones,
                                url_fetcher_t& fetcher);
    zone_ini_result_t fetch_zone_ini(const zone_info_t& zone, url_fetcher_t& fetcher);
    zone_zsl_result_t fetch_update_zsl(const zone_info_t& zone, url_fetcher_t& fetcher);

private:
    // Where a file's verified copies wait in place for their zone's
    // completion; null when they take their names at once.
    using pending_t = std::vector<std::unique_ptr<replacement_file_t>>;

    // One zone of a run: its name, evaluation state and downloader.
    struct zone_t;

    fallback_t make_fallback();

    // The phases of update_zone, in order. First the temporaries a killed run
    // left in the directories this run writes into.
    void remove_orphans(const kx::UpdateConfig& config, const std::vector<zone_info_t>& zones);
    // The zones whose LST could be had,
    // with their local files mapped; the others go to `failed`.
    std::vector<zone_t> choose_lists(const kx::UpdateConfig& config, std::vector<zone_info_t>& zones,
                                     delegate_t& delegate, failed_zones_t& failed);
    // Digests every mapped local file (through the hash cache).
    void check_files(const std::vector<zone_t>& zones, file_checker_t& checker);
    // Finds each zone's outdated files and announces their count and bytes.
    void plan_downloads(std::vector<zone_t>& zones, file_checker_t& checker);
    // Fetches every outdated file, zone by zone; a zone whose sources could
    // not deliver goes to `failed` and the next zone goes on.
    void download_all(std::vector<zone_t>& zones, file_checker_t& checker, failed_zones_t& failed,
                      delegate_t& delegate);
    // A zone's files, on the download lanes when there are any: staged in
    // list order up to the first failure in list order, which is thrown.
    void download_zone(zone_t& zone, file_checker_t& checker, delegate_t& delegate);
    // One lane's copy of the zone's downloader per lane that its files would
    // use; none when they download one at a time on this thread.
    std::vector<std::unique_ptr<downloader_t>> lane_downloaders(const zone_t& zone, delegate_t& delegate);
    // One outdated file, on the worker thread or a lane's: fetched (through
    // its packed copy when listed); in place its verified files go to `kept`.
    void download_outdated(downloader_t& downloader, const outdated_file_t& item, file_checker_t& checker,
                           pending_t& kept);
    // The files to remove and the local files that are current.
    void collect_results(std::vector<zone_t>& zones);
    // Each zone's LST: current as installed, or written out and staged.
    void stage_lists(const kx::UpdateConfig& config, const std::vector<zone_t>& zones, bool in_place);

    // Fetches one file to `path` (in place: its temporary, kept in `pending`)
    // and checks its digest (EC_BAD_CHECKSUM).
    void download_file(downloader_t& downloader, file_checker_t& checker, const std::string& name,
                       const std::string& sha256, std::uint64_t size, const boost::filesystem::path& path,
                       pending_t* pending);
    // Fetches one file into a new temporary beside `path` and checks the
    // digest of what was written (EC_BAD_CHECKSUM); null when `path` already
    // holds it.
    std::unique_ptr<replacement_file_t> fetch_verified(downloader_t& downloader, file_checker_t& checker,
                                                       const std::string& name, const std::string& sha256,
                                                       std::uint64_t size, const boost::filesystem::path& path);
    // Fetches one file through its packed copy; false when the packed copy
    // could not be had and the plain file is to be fetched instead.
    bool download_lzma_file(downloader_t& downloader, file_checker_t& checker, const outdated_file_t& item,
                            pending_t* pending);
    // A verified file: renamed over its target at once, or in place kept in
    // `pending` for its zone's completion.
    static void keep(std::unique_ptr<replacement_file_t> file, pending_t* pending);

    progress_t& progress_;
    cache_store_t* cache_;
    // The file checker's, and the cancel point before each download.
    utils::synchronizer_t* synchronizer_;
    bool in_place_ = false;
    // The run's download lanes and their fetchers, made for the first zone
    // with files to share among them; the fetchers go before their loops.
    std::unique_ptr<download_lanes_t> lanes_;
    std::vector<std::unique_ptr<url_fetcher_t>> lane_fetchers_;
    bool no_lanes_ = false;  // the delegate has no lane fetchers: never ask again
    std::vector<placed_file_t> to_place_;
    std::vector<std::string> to_remove_;
    std::vector<current_file_t> up_to_date_;
    std::vector<zone_lst_t> lsts_;
};

}  // namespace upd
