/*
 * Decides, for one zone, which list holds and then sorts its files into those to fetch, those to
 * remove and those already current. All steps share one `zone_work_t`: `choose_lst` settles the
 * list, the scans and `resolve_server_pattern` fill `files`, `removals` and `unplaced` from it,
 * and `find_outdated_files` compares digests against the result. The list must therefore be chosen
 * before any scan, and the mappings must be complete before the first call of
 * `find_outdated_files`, whose answer is kept. `collect_up_to_date` comes last, since it subtracts
 * that answer from the mapped files.
 */
#include "update/zone_work.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <sstream>
#include <utility>

#include <boost/filesystem/operations.hpp>

#include "framework/cf_proto_exception.hpp"
#include "framework/log.hpp"
#include "framework/quoted.hpp"
#include "update/downloader.hpp"
#include "update/file_checker.hpp"

namespace upd {

namespace fs = boost::filesystem;

namespace {

bool glob_matches(const char* pattern, const std::string& name) {
    // A backslash in a pattern is an ordinary character, and `*` also matches a leading dot. An
    // error from `fnmatch` counts as no match.
    return ::fnmatch(pattern, name.c_str(), FNM_NOESCAPE) == 0;
}

// Regular files of a directory (following links), in the order it yields them.
template <class F>
void for_each_regular_file(const fs::path& directory, F&& f) {
    // A directory that cannot be opened throws here and ends the scan.
    for (fs::directory_iterator it(directory), end; it != end; ++it) {
        // With an error code, an entry whose status cannot be read, such as a dangling link, is
        // passed over instead of ending the scan.
        boost::system::error_code ec;
        if (fs::is_regular_file(it->path(), ec))
            f(it->path());
    }
}

// The zone record's directories: whatever is placed lies directly in one of
// them, or is one of its single-file destinations. A destination is compared
// with the directory joined with its name, as the scans build it: a configured
// directory written with a trailing "/" is the same directory.
bool inside_zone(const zone_info_t& zone, const fs::path& destination) {
    const fs::path name = destination.filename();
    // The test for empty matters: an empty directory joined with "a.avc" is just "a.avc", which
    // would let a bare relative path through.
    if (!zone.local_dir.empty() && destination == fs::path(zone.local_dir) / name)
        return true;
    for (const auto& managed : zone.managed_dirs)
        if (destination == fs::path(managed.second) / name)
            return true;
    for (const auto& file : zone.server_files)
        if (destination == fs::path(file.second))
            return true;
    return false;
}

void check_destination(const zone_work_t& work, const std::string& name, const fs::path& destination) {
    // The name comes from the list and is also joined to the download directory, so it must be a
    // single path component. "../a" or "b/a" would lead elsewhere.
    const bool plain_name = !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
    if (plain_name && inside_zone(work.zone, destination))
        return;
    std::ostringstream os;
    os << "Destination " << destination << " of " << fs::path(name) << " lies outside the directories of zone "
       << work.zone.name;
    throw cf_proto_exception_t(kx::EC_BAD_LST_FILE, os.str());
}

}  // namespace

zone_work_t::zone_work_t(zone_info_t zone_) : zone(std::move(zone_)) {
    // Reads the member, as the parameter has already been moved from.
    const fs::path dir(zone.download_dir);
    if (!fs::exists(dir))
        fs::create_directory(dir);
}

void choose_lst(zone_work_t& work, downloader_t& downloader, std::vector<std::string> excludes) {
    lst_file_t server = downloader.get_lst();
    const std::int32_t local_ts = work.zone.lst.timestamp;
    // Both time stamps are copied out before the list is moved, because the log line still needs
    // them.
    const std::int32_t server_ts = server.timestamp;
    if (local_ts < server_ts) {
        work.server_lst = true;
        log_at(cf_log_t::debug, "Using server's LST as it is newer (" + std::to_string(server_ts) + " > " +
                                    std::to_string(local_ts) + ")");
        work.zone.lst = std::move(server);
    } else {
        log_at(cf_log_t::debug, "Using local LST as it is newer (" + std::to_string(local_ts) +
                                    " >= " + std::to_string(server_ts) + ")");
    }
    // Applies to whichever list won. An excluded name counts as unlisted in the later scans, so
    // its local copy is marked for removal if a list pattern matches it.
    work.zone.lst.apply_excludes(excludes);
}

void scan_local_files(zone_work_t& work, const std::string& directory) {
    for_each_regular_file(directory, [&](const fs::path& path) {
        const std::string name = path.filename().string();
        const auto mapped = work.files.find(name);
        if (mapped != work.files.end()) {
            // The name already has a place elsewhere, so this copy is stray. Comparing as paths
            // ignores differences such as a doubled slash.
            if (fs::path(mapped->second) != path)
                work.removals.insert(path.string());
        } else if (work.zone.lst.contains(name)) {
            work.files[name] = path.string();
        } else if (work.zone.lst.match(name)) {
            // Not listed, but matched by a list pattern: the file belongs to the zone and is
            // obsolete. Files matched by neither are left alone.
            work.removals.insert(path.string());
        } else {
            log_at(cf_log_t::debug, "Skip " + quoted(path));
        }
    });
    // Gives `find_outdated_files` the place for listed names that no scan has mapped. While it is
    // empty, such names are not fetched.
    work.scanned_dir = directory;
}

void resolve_server_pattern(zone_work_t& work, const std::string& destination, const char* pattern) {
    const std::vector<std::string> found = work.zone.lst.find(pattern);
    if (found.empty()) {
        log_at(cf_log_t::debug, std::string("Cannot find file by pattern: ") + pattern);
        return;
    }
    // Several names cannot share one destination file.
    if (found.size() > 1) {
        log_at(cf_log_t::debug, std::string("Too many matched files on server: pattern: ") + pattern);
        throw cf_proto_exception_t(kx::EC_LIMIT_REACHED, "Too many matched files on server");
    }
    if (destination.empty()) {
        // A configuration may leave a file out (no engine library path): the
        // rest of the zone still installs, and nothing asks for an empty path.
        log_at(cf_log_t::warning,
               "Cannot install " + found.front() + " of zone " + work.zone.name + ": no destination configured");
        // A preceding directory scan may have mapped the name to a copy it found. Left in place,
        // that copy could be reported as current.
        work.files.erase(found.front());
        // Without this mark the unmapped name would be fetched into the scanned directory.
        work.unplaced.insert(found.front());
        return;
    }
    work.files[found.front()] = destination;
}

void scan_local_dir(zone_work_t& work, const fs::path& directory, const char* pattern) {
    // Maps names whether or not the file exists, and does so before the walk, which needs the
    // mapping to tell listed files from strays. It replaces an earlier mapping of the same name.
    for (const auto& name : work.zone.lst.find(pattern))
        work.files[name] = (directory / name).string();
    for_each_regular_file(directory, [&](const fs::path& path) {
        const std::string name = path.filename().string();
        if (!glob_matches(pattern, name))
            return;
        const auto mapped = work.files.find(name);
        // A mapped name is stray only at another path than its own; an unmapped one only if a list
        // pattern matches it.
        if (mapped != work.files.end() ? fs::path(mapped->second) != path : work.zone.lst.match(name))
            work.removals.insert(path.string());
    });
}

std::vector<outdated_file_t> find_outdated_files(zone_work_t& work, file_checker_t& checker) {
    if (work.outdated_ready)
        return work.outdated;
    const lst_file_t& lst = work.zone.lst;
    for (const auto& name : lst.names()) {
        if (work.unplaced.count(name))
            continue;
        outdated_file_t item;
        const auto mapped = work.files.find(name);
        if (mapped == work.files.end()) {
            // Neither mapped nor given a default directory: the name has no known place.
            if (work.scanned_dir.empty())
                continue;
            item.destination = (fs::path(work.scanned_dir) / name).string();
            check_destination(work, name, item.destination);
            log_at(cf_log_t::debug, "Missed " + quoted(item.destination));
        } else {
            // A mapped file that is missing or unreadable also ends up here as different, and is
            // fetched again.
            if (checker.sha256(mapped->second) == lst.get_sha256(name))
                continue;
            item.destination = mapped->second;
            check_destination(work, name, item.destination);
            log_at(cf_log_t::debug, "Changed " + quoted(item.destination));
        }
        item.name = name;
        item.download_path = (fs::path(work.zone.download_dir) / name).string();
        item.size = lst.get_size(name);
        item.sha256 = lst.get_sha256(name);
        item.lzma_size = lst.get_lzma_size(name);
        item.lzma_sha256 = lst.get_lzma_sha256(name);
        // Goes to the front whatever its place in the list: "changed.avc", "timestamp" becomes
        // "timestamp", "changed.avc".
        if (name == "timestamp")
            work.outdated.insert(work.outdated.begin(), std::move(item));
        else
            work.outdated.push_back(std::move(item));
    }
    // Set only after the whole list has passed; a refused destination throws before this.
    work.outdated_ready = true;
    return work.outdated;
}

std::vector<current_file_t> collect_up_to_date(zone_work_t& work) {
    std::vector<current_file_t> result;
    const lst_file_t& lst = work.zone.lst;
    for (const auto& file : work.files) {
        const std::string sha256 = lst.get_sha256(file.first);
        const std::uint32_t size = lst.get_size(file.first);
        // Without a digest or a size there is nothing to vouch for the file, so it is not
        // reported.
        if (sha256.empty() || size == 0)
            continue;
        // The map is ordered by list name, not by path, so each record is inserted at its sorted
        // place.
        const auto at = std::lower_bound(
            result.begin(), result.end(), file.second,
            [](const current_file_t& r, const std::string& path) { return fs::path(r.path) < fs::path(path); });
        result.insert(at, {file.second, size, sha256});
    }
    // Relies on `find_outdated_files` having run. Before that the list is empty and changed files
    // would pass as current.
    for (const auto& item : work.outdated) {
        const auto it = std::find_if(result.begin(), result.end(), [&](const current_file_t& r) {
            return fs::path(r.path) == fs::path(item.destination);
        });
        if (it != result.end())
            result.erase(it);
    }
    return result;
}

}  // namespace upd
