#include "update/updater.hpp"

#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>

#include "framework/errors.hpp"
#include "framework/log.hpp"
#include "framework/quoted.hpp"
#include "net/url_fetcher.hpp"
#include "schemas/update_config.pb.h"
#include "update/download_lanes.hpp"
#include "update/downloader.hpp"
#include "update/file_checker.hpp"
#include "update/lzma_unpack.hpp"
#include "update/progress.hpp"
#include "update/replacement_file.hpp"
#include "update/zone_work.hpp"
#include "utils/hash.hpp"
#include "utils/synchronizer.hpp"
#include "utils/text.hpp"

namespace upd {

namespace fs = boost::filesystem;

struct updater_t::zone_t {
    std::string name;
    zone_work_t work;
    std::unique_ptr<downloader_t> downloader;
    // In place: the zone's verified files under their temporary names, renamed
    // once the zone is complete; removed with the entry otherwise.
    pending_t pending = {};
    bool failed = false;
};

namespace {

using interrupted_t = utils::synchronizer_t::thread_interrupted_t;

bool no_update_servers(const std::exception& e) {
    return exception_error_code(e) == kx::EC_NO_UPDATE_SERVERS;
}

[[noreturn]] void checksum_mismatch(const std::string& what, const std::string& expected, const std::string& actual) {
    throw cf_exception_t(
        kx::make_error_code(kx::EC_BAD_CHECKSUM),
        what + ": SHA256 sum mismatch:  expected " + hex_encode(expected) + ", got " + hex_encode(actual));
}

// "<file name> SHA256: <hex>", built only when it is logged: once per file.
void log_digest(const fs::path& path, const std::string& sha256) {
    if (log_threshold <= cf_log_t::debug)
        log_write(cf_log_t::debug, path.filename().string() + " SHA256: " + hex_encode(sha256));
}

// The staged LST: written beside its source and renamed over it, with the
// errors the run reports for it (the path as a plain string).
void write_lst_copy(const fs::path& source, const std::vector<char>& data) {
    // Held by pointer so that the file outlives the first try block: opening and writing get
    // different messages, and unwinding still removes the temporary file.
    std::unique_ptr<replacement_file_t> file;
    try {
        file.reset(new replacement_file_t(source));
    } catch (const fs::filesystem_error& e) {
        throw boost::system::system_error(e.code(), "Cannot open " + source.string() + " for writing");
    }
    try {
        file->write(data.data(), data.size());
        file->commit();
    } catch (const fs::filesystem_error& e) {
        throw boost::system::system_error(e.code(), "Cannot write to " + source.string());
    }
}

}  // namespace

std::unique_ptr<url_fetcher_t> updater_t::delegate_t::make_lane_fetcher(boost::asio::io_context&) {
    return nullptr;
}

std::unique_ptr<downloader_t> updater_t::delegate_t::make_lane_downloader(const downloader_t&, url_fetcher_t&) {
    return nullptr;
}

updater_t::updater_t(progress_t& progress, cache_store_t* cache, utils::synchronizer_t* synchronizer)
    : progress_(progress), cache_(cache), synchronizer_(synchronizer) {}

updater_t::~updater_t() = default;

updater_t::failed_zones_t updater_t::update_zone(const kx::UpdateConfig& config, std::vector<zone_info_t> zones,
                                                 delegate_t& delegate, bool in_place) {
    in_place_ = in_place;
    remove_orphans(config, zones);
    failed_zones_t failed;
    std::vector<zone_t> entries = choose_lists(config, zones, delegate, failed);
    file_checker_t checker(cache_, synchronizer_);
    check_files(entries, checker);
    plan_downloads(entries, checker);
    download_all(entries, checker, failed, delegate);
    collect_results(entries);
    stage_lists(config, entries, in_place);
    log_at(cf_log_t::notice, "All downloads finished");
    return failed;
}

std::vector<updater_t::zone_t> updater_t::choose_lists(const kx::UpdateConfig& config, std::vector<zone_info_t>& zones,
                                                       delegate_t& delegate, failed_zones_t& failed) {
    std::vector<std::string> excludes;
    if (config.has_excluded_files())
        for (const auto& item : config.excluded_files().item())
            excludes.push_back(item);

    delegate.prepare_zone(zones);

    std::vector<zone_t> entries;
    for (const auto& zone : zones) {
        log_at(cf_log_t::debug, "Update from zone " + zone.name + " is planned");
        std::unique_ptr<downloader_t> downloader = delegate.make_downloader(zone);
        zone_t entry{zone.name, zone_work_t(zone), std::move(downloader)};
        try {
            choose_lst(entry.work, *entry.downloader, excludes);
        } catch (const interrupted_t&) {
            throw;
        } catch (const std::exception& e) {
            // Servers that all gave invalid lists fail their zone as servers
            // that could not be reached do.
            if (!no_update_servers(e) && !dynamic_cast<const bad_list_error_t*>(&e))
                throw;
            log_at(cf_log_t::warning, "Cannot obtain latest lst for zone " + zone.name + ": " + e.what());
            failed[zone.name] = std::current_exception();
            continue;
        }
        if (!zone.local_dir.empty())
            scan_local_files(entry.work, zone.local_dir);
        for (const auto& file : zone.server_files)
            resolve_server_pattern(entry.work, file.second, file.first.c_str());
        for (const auto& dir : zone.managed_dirs)
            scan_local_dir(entry.work, dir.second, dir.first.c_str());
        entries.push_back(std::move(entry));
    }
    return entries;
}

void updater_t::remove_orphans(const kx::UpdateConfig& config, const std::vector<zone_info_t>& zones) {
    // What a killed run left under temporary names in the directories it
    // writes into. Not the update directory in place: a mirror run shares it
    // with the service, whose run may be under way.
    std::set<fs::path> dirs;
    if (!in_place_ && !config.update_dir().empty())
        dirs.insert(fs::path(config.update_dir()));
    for (const auto& zone : zones)
        if (!zone.download_dir.empty())
            dirs.insert(fs::path(zone.download_dir));
    for (const auto& dir : dirs)
        remove_orphaned_replacements(dir);
}

void updater_t::check_files(const std::vector<zone_t>& zones, file_checker_t& checker) {
    for (const auto& entry : zones)
        for (const auto& file : entry.work.files)
            checker.add_path(file.second);
    // The paths of all zones are gathered first and checked in one call, so its progress covers
    // the whole run rather than one zone.
    checker.check(progress_);
}

void updater_t::plan_downloads(std::vector<zone_t>& zones, file_checker_t& checker) {
    std::uint32_t file_count = 0;
    std::uint32_t byte_count = 0;
    for (auto& entry : zones) {
        for (const auto& item : find_outdated_files(entry.work, checker)) {
            ++file_count;
            // A listed packed copy counts with its packed size: 1000 bytes plain and 300 packed
            // add 300. download_outdated reports file_done by the same rule, even when it had to
            // fetch the plain file, so the announced total and the reported steps agree.
            byte_count += item.lzma_size != 0 ? item.lzma_size : item.size;
        }
    }
    progress_.begin_download(file_count, byte_count);
}

void updater_t::download_all(std::vector<zone_t>& zones, file_checker_t& checker, failed_zones_t& failed,
                             delegate_t& delegate) {
    for (auto& entry : zones) {
        try {
            download_zone(entry, checker, delegate);
        } catch (const interrupted_t&) {
            throw;
        } catch (const std::exception& e) {
            if (!no_update_servers(e))
                throw;
            failed[entry.name] = std::current_exception();
            entry.failed = true;
            entry.pending.clear();
        }
    }
}

void updater_t::download_zone(zone_t& zone, file_checker_t& checker, delegate_t& delegate) {
    const std::vector<outdated_file_t>& items = zone.work.outdated;
    const auto staged = [](const outdated_file_t& item) -> placed_file_t {
        return {item.destination, item.download_path, item.size, item.sha256};
    };
    const std::vector<std::unique_ptr<downloader_t>> lanes = lane_downloaders(zone, delegate);
    if (lanes.empty()) {
        for (const auto& item : items) {
            download_outdated(*zone.downloader, item, checker, zone.pending);
            to_place_.push_back(staged(item));
        }
    } else {
        std::vector<pending_t> kept(items.size());
        // Files of the same content share its address, and with it a kept
        // partial: they take turns. Made before the lanes start.
        std::map<std::string, std::mutex> same_content;
        for (const auto& item : items)
            same_content[item.sha256];
        const std::vector<std::exception_ptr> failures =
            lanes_->run(items.size(), [&](std::size_t job, std::size_t lane) {
                std::lock_guard<std::mutex> turn(same_content.at(items[job].sha256));
                download_outdated(*lanes[lane], items[job], checker, kept[job]);
            });
        // What one file after another would have staged before its first
        // failure; the files after it stay unstaged, whatever became of them.
        const std::size_t first_failed = download_lanes_t::first_failure(failures);
        for (std::size_t i = 0; i < first_failed; ++i) {
            to_place_.push_back(staged(items[i]));
            for (auto& file : kept[i])
                zone.pending.push_back(std::move(file));
        }
        if (first_failed < failures.size())
            std::rethrow_exception(failures[first_failed]);
    }
    if (!in_place_)
        return;
    // The zone is complete: its files take their names, its new list last, so
    // the directory never holds a list whose files are not all there.
    for (const auto& file : zone.pending)
        file->commit();
    zone.pending.clear();
    if (zone.work.server_lst)
        write_lst_copy(zone.work.zone.lst_path, zone.work.zone.lst.data);
}

std::vector<std::unique_ptr<downloader_t>> updater_t::lane_downloaders(const zone_t& zone, delegate_t& delegate) {
    std::vector<std::unique_ptr<downloader_t>> lanes;
    const std::size_t wanted = std::min(download_lanes_t::configured_parallel_downloads(), zone.work.outdated.size());
    if (wanted < 2 || no_lanes_)
        return lanes;
    if (!lanes_) {
        auto made =
            std::make_unique<download_lanes_t>(download_lanes_t::configured_parallel_downloads(), *synchronizer_);
        for (std::size_t i = 0; i < made->size(); ++i) {
            std::unique_ptr<url_fetcher_t> fetcher = delegate.make_lane_fetcher(made->io_context(i));
            if (!fetcher) {
                lane_fetchers_.clear();
                no_lanes_ = true;
                return lanes;
            }
            lane_fetchers_.push_back(std::move(fetcher));
        }
        lanes_ = std::move(made);
    }
    for (std::size_t i = 0; i < std::min(wanted, lanes_->size()); ++i) {
        std::unique_ptr<downloader_t> lane = delegate.make_lane_downloader(*zone.downloader, *lane_fetchers_[i]);
        if (!lane)
            return {};
        lanes.push_back(std::move(lane));
    }
    return lanes;
}

void updater_t::download_outdated(downloader_t& downloader, const outdated_file_t& item, file_checker_t& checker,
                                  pending_t& kept) {
    pending_t* pending = in_place_ ? &kept : nullptr;
    progress_.set_current_file(fs::path(item.download_path).filename().string());
    if (item.lzma_size == 0 || !download_lzma_file(downloader, checker, item, pending))
        download_file(downloader, checker, item.name, item.sha256, item.size, item.download_path, pending);
    progress_.file_done(item.lzma_size != 0 ? item.lzma_size : item.size);
}

void updater_t::collect_results(std::vector<zone_t>& zones) {
    for (auto& entry : zones) {
        // A failed zone of an in-place run keeps its old list, and with it
        // every file that list describes.
        if (!(in_place_ && entry.failed))
            to_remove_.insert(to_remove_.end(), entry.work.removals.begin(), entry.work.removals.end());
        for (auto& current : collect_up_to_date(entry.work))
            up_to_date_.push_back(std::move(current));
    }
}

void updater_t::stage_lists(const kx::UpdateConfig& config, const std::vector<zone_t>& zones, bool in_place) {
    for (const auto& entry : zones) {
        const zone_info_t& zone = entry.work.zone;
        lsts_.push_back({zone.server_key, zone.lst});
        const std::vector<char>& data = zone.lst.data;
        const std::string digest = sha256_digest(data.data(), data.size());
        const auto size = static_cast<std::uint32_t>(data.size());
        if (!entry.work.server_lst) {
            up_to_date_.push_back({zone.lst_path, size, digest});
            continue;
        }
        // In place the list was written when its zone completed, or, for a
        // failed zone, the old one stays.
        if (in_place && entry.failed)
            continue;
        const fs::path destination(zone.lst_path);
        const fs::path source =
            in_place ? destination
                     : fs::path(config.update_dir()) / (destination.filename().string() + "." + entry.name);
        if (!in_place)
            write_lst_copy(source, data);
        to_place_.push_back({destination.string(), source.string(), size, digest});
    }
}

void updater_t::download_file(downloader_t& downloader, file_checker_t& checker, const std::string& name,
                              const std::string& sha256, std::uint64_t size, const fs::path& path, pending_t* pending) {
    std::unique_ptr<replacement_file_t> file = fetch_verified(downloader, checker, name, sha256, size, path);
    if (!file)
        return;
    keep(std::move(file), pending);
    log_digest(path, sha256);
}

std::unique_ptr<replacement_file_t> updater_t::fetch_verified(downloader_t& downloader, file_checker_t& checker,
                                                              const std::string& name, const std::string& sha256,
                                                              std::uint64_t size, const fs::path& path) {
    // Only a regular file counts as downloaded: a link planted there is fetched
    // over (and so replaced), whatever it points at.
    boost::system::error_code ec;
    const fs::file_status st = fs::symlink_status(path, ec);
    if (!ec && st.type() == fs::regular_file && checker.sha256(path.string()) == sha256) {
        log_at(cf_log_t::debug, "Download: " + quoted(path) + ": has already been downloaded");
        return nullptr;
    }

    // A cancel stops the run here, not after the fetch has resolved its host
    // (the plain file after a packed copy that could not be had included).
    synchronizer_->throw_if_interrupted();

    // The file arrives under a temporary name and replaces the listed one only
    // once its digest matched: a failed download leaves what was there. Its
    // digest is taken as the bytes are written.
    auto file = std::make_unique<replacement_file_t>(path);
    const std::string actual = downloader.get_file(name, sha256, size, file->sink());
    log_at(cf_log_t::notice,
           "Downloaded " + path.filename().string() + " (" + std::to_string(file->sink().size()) + " bytes)");
    if (actual != sha256)
        checksum_mismatch(path.string(), sha256, actual);
    return file;
}

void updater_t::keep(std::unique_ptr<replacement_file_t> file, pending_t* pending) {
    if (!pending) {
        file->commit();
        return;
    }
    pending->push_back(std::move(file));
}

bool updater_t::download_lzma_file(downloader_t& downloader, file_checker_t& checker, const outdated_file_t& item,
                                   pending_t* pending) {
    const fs::path packed_path(item.download_path + ".lzma");
    // Null when a verified packed copy already lies at its own name.
    std::unique_ptr<replacement_file_t> packed;
    try {
        packed =
            fetch_verified(downloader, checker, item.name + ".lzma", item.lzma_sha256, item.lzma_size, packed_path);
    } catch (const interrupted_t&) {
        throw;
    } catch (const std::runtime_error& e) {
        log_at(cf_log_t::debug, "Cannot download file " + hex_encode(item.lzma_sha256) + ": " + e.what());
        return false;
    }
    if (packed)
        log_digest(packed_path, item.lzma_sha256);

    // Unpacked straight from the packed copy's temporary, which nothing needs
    // under its own name once unpacked.
    const fs::path path(item.download_path);
    auto file = std::make_unique<replacement_file_t>(path);
    try {
        if (packed)
            lzma_unpack_file(packed->fd(), packed->path(), file->sink());
        else
            lzma_unpack_file(packed_path, file->sink());
    } catch (...) {
        // A verified packed copy that would not unpack stays under its own
        // name (out of place), where a later run finds it already downloaded.
        if (packed && !pending) {
            try {
                packed->commit();
            } catch (const std::exception&) {
            }
        }
        throw;
    }
    if (!packed && ::unlink(packed_path.c_str()) != 0)
        log_at(cf_log_t::debug, std::string("unlink: ") + ::strerror(errno) + ": " + quoted(packed_path));
    packed.reset();
    const std::string actual = file->sink().sha256();
    if (actual != item.sha256)
        checksum_mismatch(path.filename().string(), item.sha256, actual);
    keep(std::move(file), pending);
    log_digest(path, actual);
    return true;
}

fallback_t updater_t::make_fallback() {
    // The callback holds this, so a fallback_t must not outlive the updater; the callers below
    // each use a temporary one for a single call. The synchronizer is dereferenced here and has to
    // be non-null.
    return fallback_t(*synchronizer_, [this](placed_file_t file) { stage(std::move(file)); });
}

updater_t::zone_urls_t updater_t::fallback_update(const std::vector<zone_info_t>& zones,
                                                  const failed_zones_t& failed_zones, url_fetcher_t& fetcher) {
    return make_fallback().fallback_update(zones, failed_zones, fetcher);
}

updater_t::zone_ini_result_t updater_t::fetch_zone_ini(const zone_info_t& zone, url_fetcher_t& fetcher) {
    return make_fallback().fetch_zone_ini(zone, fetcher);
}

updater_t::zone_zsl_result_t updater_t::fetch_update_zsl(const zone_info_t& zone, url_fetcher_t& fetcher) {
    return make_fallback().fetch_update_zsl(zone, fetcher);
}

void updater_t::stage(placed_file_t file) {
    // A second record for a source overwrites the first at its position: with sources a, b and c,
    // staging b again leaves three records in the same order.
    const auto it = std::find_if(to_place_.begin(), to_place_.end(),
                                 [&](const placed_file_t& placed) { return placed.source == file.source; });
    if (it != to_place_.end())
        *it = std::move(file);
    else
        to_place_.push_back(std::move(file));
}

}  // namespace upd
