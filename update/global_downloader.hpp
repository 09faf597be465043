// Fetches a zone's list and files from its update servers over HTTP or HTTPS
// through the run's URL fetcher, dropping servers that fail to give the list
// and skipping those that asked for a pause. Created per zone by the online
// and mirror run delegates; worker thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/url.hpp"
#include "schemas/update_config.pb.h"
#include "update/downloader.hpp"

namespace upd {

class cooldown_store_t;
class url_fetcher_t;

class global_downloader_t : public downloader_t {
public:
    // `servers` is tried from the back; neither the fetcher nor the run's
    // pauses (none: no server is ever skipped) are owned.
    global_downloader_t(url_fetcher_t* fetcher, std::vector<url_t> servers, kx::UpdateHttpsMode https_mode,
                        cooldown_store_t* pauses = nullptr);

    // A server that fails to give a valid list, or is cooling down, is
    // dropped; with none left the last invalid list's bad_list_error_t is
    // thrown, else EC_NO_UPDATE_SERVERS.
    lst_file_t get_lst() override;
    void get_file(const std::string& name, const std::string& sha256, std::uint64_t size,
                  const boost::filesystem::path& destination) override;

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

    url_fetcher_t* fetcher_;
    std::vector<url_t> servers_;
    // The zone's whole list: a zone fails for pauses only when all of it pauses.
    std::vector<url_t> zone_servers_;
    kx::UpdateHttpsMode https_mode_;
    cooldown_store_t* pauses_;
    // A lane's copy looks only at the pauses that held when it was made and
    // at its own: a file that started before a later one of the list made
    // the server pause goes on as it would one file after another (the
    // pausing file fails the zone, and no further file starts).
    bool lane_copy_ = false;
    bool paused_at_copy_ = false;
    bool paused_here_ = false;
};

}  // namespace upd
