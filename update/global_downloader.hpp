// Fetches a zone's list and files from its update servers over HTTP or HTTPS
// through the run's URL fetcher, dropping servers that fail to give the list
// and skipping those that asked for a pause; a list the run's list store holds
// is asked for only when it changed. Created per zone by the online
// and mirror run delegates; worker thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <boost/optional.hpp>

#include "net/url.hpp"
#include "schemas/update_config.pb.h"
#include "update/downloader.hpp"

namespace upd {

class cooldown_store_t;
class list_store_t;
class url_fetcher_t;

class global_downloader_t : public downloader_t {
public:
    // `servers` is tried from the back; neither the fetcher, the run's
    // pauses (none: no server is ever skipped) nor its stored lists (none:
    // every list comes whole) are owned.
    global_downloader_t(url_fetcher_t* fetcher, std::vector<url_t> servers, kx::UpdateHttpsMode https_mode,
                        cooldown_store_t* pauses = nullptr, list_store_t* lists = nullptr);

    // A server that fails to give a valid list, or is cooling down, is
    // dropped; with none left the last invalid list's bad_list_error_t is
    // thrown, else EC_NO_UPDATE_SERVERS.
    lst_file_t get_lst() override;
    using downloader_t::get_file;
    std::string get_file(const std::string& name, const std::string& sha256, std::uint64_t size,
                         file_sink_t& output) override;

    // The servers still in use; the last one serves the files.
    const std::vector<url_t>& server_list() const { return servers_; }

    // A download lane's copy: the servers as they stand now, the same HTTPS
    // mode and pauses, fetching through the lane's own `fetcher`. Made on the
    // worker thread; the copy is used on the lane's.
    std::unique_ptr<global_downloader_t> copy_for_lane(url_fetcher_t* fetcher) const;

private:
    // After a failed request to `server`: true when its answer put it on
    // cool-down.
    bool paused_by(const std::exception& e, const url_t& server);
    // Whether no file may be asked of `server` for its pause.
    bool skips_for_pause(const url_t& server) const;
    [[noreturn]] void no_servers_left();

    // One list file of a server as it came: from the network, or on a 304
    // from the store.
    struct list_copy_t;
    list_copy_t fetch_list(const url_t& url, const char* name, std::size_t size_limit, bool conditional);
    // The list text of `server` (the packed list unpacked, else the plain
    // one), with the copy it came from in `copy`.
    std::vector<char> list_text(const std::string& server, bool conditional, list_copy_t& copy);
    // The verified list of `current`; none when the server is to be dropped
    // (`bad_list` then holds an invalid list's error). `conditional`: a
    // stored copy may stand in for an unchanged list.
    boost::optional<lst_file_t> server_list(const url_t& current, bool conditional, std::exception_ptr& bad_list);

    url_fetcher_t* fetcher_;
    std::vector<url_t> servers_;
    // The zone's whole list: a zone fails for pauses only when all of it pauses.
    std::vector<url_t> zone_servers_;
    kx::UpdateHttpsMode https_mode_;
    cooldown_store_t* pauses_;
    list_store_t* lists_;
    // A lane's copy looks only at the pauses that held when it was made and
    // at its own: a file that started before a later one of the list made
    // the server pause goes on as it would one file after another (the
    // pausing file fails the zone, and no further file starts).
    bool lane_copy_ = false;
    bool paused_at_copy_ = false;
    bool paused_here_ = false;
};

}  // namespace upd
