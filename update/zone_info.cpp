#include "update/zone_info.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <random>
#include <stdexcept>

#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>

#include "framework/errors.hpp"
#include "framework/fd_holder.hpp"
#include "framework/file_utils.hpp"
#include "framework/log.hpp"
#include "lists/ini.hpp"
#include "lists/zsl_file.hpp"
#include "schemas/update_config.pb.h"
#include "update/lzma_unpack.hpp"
#include "update/request_identity.hpp"
#include "utils/digest.hpp"

namespace upd {

namespace fs = boost::filesystem;

namespace {

constexpr std::size_t lst_read_block = 1024;

// A path exists when its status can be read and names an entry of any type.
// A link that leads nowhere (dangling, or a loop) counts as missing: the zone
// is skipped or the default files are used, as when nothing stands there.
bool path_exists(const std::string& path) {
    boost::system::error_code ec;
    const auto st = fs::symlink_status(path, ec);
    if (ec || st.type() == fs::status_error || st.type() == fs::file_not_found)
        return false;
    if (st.type() != fs::symlink_file)
        return true;
    const auto target = fs::status(path, ec);
    return target.type() != fs::file_not_found && ec.value() != ELOOP;
}

// The zone texts carry their paths as plain strings, without quotes.
std::string does_not_exist(const std::string& path) {
    return "File " + path + " does not exist";
}

url_t with_scheme(const std::string& text, const std::string& scheme) {
    url_t url(text);
    url.set_scheme(scheme);
    return url;
}

// A zone of an update list: servers and installed list from the chosen
// files, staged below update_dir / `dir_name`, the two list files as server files.
zone_info_t make_update_zone(const std::string& name, const kx::UpdateConfig& config, const zone_paths_t& paths,
                             const std::string& offline_dir, const char* dir_name, const std::string& local_dir) {
    zone_info_t zone;
    zone.name = name;
    // Runs before the LST is read, so a zone without update.zsl is skipped even when its LST would
    // fail to load.
    load_urls(zone, paths.zone_ini, paths.zsl, url_scheme(config));
    zone.lst_path = paths.lst;
    zone.lst = load_lst(paths.lst);
    zone.offline_dir = offline_dir;
    zone.download_dir = (fs::path(config.update_dir()) / dir_name).string();
    zone.local_dir = local_dir;
    zone.server_files = {{"update.zsl", paths.zsl}, {"zone.ini", paths.zone_ini}};
    return zone;
}

zone_paths_t base_paths(const kx::UpdateConfig& c) {
    return choose_zone_paths(c.base_zone_ini_path(), c.base_zsl_path(), c.base_lst_path(),
                             c.base_custom_zone_ini_path(), c.base_custom_zsl_path(), c.base_custom_lst_path());
}

zone_paths_t kxs_paths(const kx::UpdateConfig& c) {
    return choose_zone_paths(c.kxs_zone_ini_path(), c.kxs_zsl_path(), c.kxs_lst_path(), c.kxs_custom_zone_ini_path(),
                             c.kxs_custom_zsl_path(), c.kxs_custom_lst_path());
}

zone_paths_t antispam_paths(const kx::UpdateConfig& c) {
    return choose_zone_paths(c.antispam_zone_ini_path(), c.antispam_zsl_path(), c.antispam_lst_path(),
                             c.antispam_custom_zone_ini_path(), c.antispam_custom_zsl_path(),
                             c.antispam_custom_lst_path());
}

// A mirror zone: servers as for an update, every file inside target/offline_dir.
zone_info_t make_mirror_zone(const std::string& name, const kx::UpdateConfig& config, const zone_paths_t& paths,
                             const std::string& offline_dir, const fs::path& target) {
    zone_info_t zone;
    zone.name = name;
    load_urls(zone, paths.zone_ini, paths.zsl, url_scheme(config));
    const fs::path dir = target / offline_dir;
    zone.offline_dir = offline_dir;
    zone.lst_path = (dir / "version2.lst").string();
    // The list of the mirror directory, not the installed one in paths.lst, because it has to
    // describe what the mirror holds. A target without version2.lst starts from an empty list.
    zone.lst = load_lst(zone.lst_path);
    zone.download_dir = dir.string();
    zone.local_dir = dir.string();
    zone.server_files = {{"update.zsl", (dir / "update.zsl").string()}, {"zone.ini", (dir / "zone.ini").string()}};
    return zone;
}

}  // namespace

std::string url_scheme(const kx::UpdateConfig& config) {
    // Both named modes give https; any other value, one outside the enumeration included, falls to
    // http.
    switch (static_cast<int>(config.use_https())) {
    case kx::UHM_ALWAYS:
    case kx::UHM_RESLISTONLY:
        return url_t::https;
    default:
        return url_t::http;
    }
}

// The parameters run zone.ini, update.zsl, LST, but zone_paths_t is filled as LST, update.zsl,
// zone.ini. All are strings, so a swapped pair would still compile.
zone_paths_t choose_zone_paths(const std::string& zone_ini, const std::string& zsl, const std::string& lst,
                               const std::string& custom_zone_ini, const std::string& custom_zsl,
                               const std::string& custom_lst) {
    // The three paths switch together: a custom update.zsl alone also selects the custom LST and
    // zone.ini paths, whether or not those files exist. A custom LST alone switches nothing.
    if (path_exists(custom_zone_ini) || path_exists(custom_zsl))
        return {custom_lst, custom_zsl, custom_zone_ini};
    return {lst, zsl, zone_ini};
}

void load_zone_ini(zone_info_t& zone, const std::string& path, const std::string& scheme) {
    if (!path_exists(path))
        throw skip_zone_t(does_not_exist(path));
    const ini::zone_ini_t ini = ini::get_file(path);
    // Thrown before the zone is touched, so fall-back URLs in such a file are dropped too.
    if (ini.zsl_url.empty())
        throw std::runtime_error("no zsl section found");
    // Assigns instead of appending, so this has to run before load_urls adds the update.zsl
    // servers, which would otherwise be lost.
    zone.urls = {with_scheme(ini.zsl_url, scheme)};
    if (ini.fallback_urls.empty()) {
        log_at(cf_log_t::warning, "Empty fallback url section in " + path);
        return;
    }
    for (const auto& text : ini.fallback_urls)
        zone.fallback_urls.push_back(with_scheme(text, scheme));
    // The fall-backs alone are shuffled; zone.urls keeps the zone.ini server first and then the
    // order of update.zsl.
    std::minstd_rand0 engine(random_seed());
    std::shuffle(zone.fallback_urls.begin(), zone.fallback_urls.end(), engine);
}

void load_urls(zone_info_t& zone, const std::string& zone_ini_path, const std::string& zsl_path,
               const std::string& scheme) {
    // Catches the skip_zone_t of a missing zone.ini as well: update.zsl can still supply servers,
    // so the zone stays in the list.
    try {
        load_zone_ini(zone, zone_ini_path, scheme);
    } catch (const std::exception& e) {
        log_at(cf_log_t::warning, exception_message(e));
    }
    // Kept outside the try block below, whose catch would rewrap skip_zone_t as a plain
    // std::runtime_error and lose the type that marks a zone to be skipped.
    if (!path_exists(zsl_path))
        throw skip_zone_t(does_not_exist(zsl_path));
    try {
        zsl_file_t zsl;
        zsl.load(zsl_path);
        // Hashes the text before with_scheme changes it, so the key is the same for http and
        // https. Without URLs the key stays empty.
        if (!zsl.urls.empty())
            zone.server_key = digest_t::of(digest_kind_t::sha1, zsl.urls.front());
        for (const auto& text : zsl.urls)
            zone.urls.push_back(with_scheme(text, scheme));
    } catch (const std::exception& e) {
        throw std::runtime_error("Cannot load urls from " + zsl_path + ": " + e.what());
    }
}

lst_file_t load_lst(const std::string& path) {
    try {
        fd_holder_t fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0) {
            const auto ec = errno_error_code();
            if (ec.value() == ENOENT) {
                log_at(cf_log_t::debug, path + ": " + ec.message());
                return lst_file_t();
            }
            throw boost::system::system_error(ec, "open");
        }
        // A file known to be too big is refused before a byte of it is read.
        struct stat st;
        if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<std::uintmax_t>(st.st_size) > lzma_max_unpacked_size)
            throw cf_exception_t(kx::make_error_code(kx::EC_BAD_LST_FILE), "file is too big");
        std::vector<char> text;
        char block[lst_read_block];
        for (;;) {
            const ssize_t n = read_some(fd.get(), block, sizeof block);
            if (n < 0)
                throw boost::system::system_error(errno_error_code(), "read");
            if (n == 0)
                break;
            text.insert(text.end(), block, block + n);
            if (text.size() > lzma_max_unpacked_size)
                throw cf_exception_t(kx::make_error_code(kx::EC_BAD_LST_FILE), "file is too big");
        }
        lst_file_t lst;
        lst.parse(text);
        return lst;
    } catch (const std::exception& e) {
        throw cf_exception_t(to_error_code(e), "Cannot load LST file " + path + ": " + e.what());
    }
}

zone_info_t make_base_zone(const kx::UpdateConfig& c) {
    auto zone = make_update_zone("BASE", c, base_paths(c), c.base_offline_dir(), "bases", c.virus_base_dir());
    zone.server_files.emplace_back("tavik32.dll", c.core_engine_path());
    return zone;
}

// Has no custom files to choose from, so the paths are given directly, in the member order of
// zone_paths_t: LST, update.zsl, zone.ini. The offline directory is empty.
zone_info_t make_version_zone(const kx::UpdateConfig& c) {
    return make_update_zone("VERSION", c, {c.version_lst_path(), c.version_zsl_path(), c.version_zone_ini_path()}, "",
                            "version", c.version_dir());
}

zone_info_t make_kxs_zone(const kx::UpdateConfig& c) {
    return make_update_zone("KXS", c, kxs_paths(c), c.kxs_offline_dir(), "kxs", c.kxs_dir());
}

// Leaves local_dir empty and ties the "*.kwo" files to antispam_dir through managed_dirs. The
// core's file name comes from the configuration, unlike the fixed "tavik32.dll" of the base zone.
zone_info_t make_antispam_zone(const kx::UpdateConfig& c) {
    auto zone = make_update_zone("ANTISPAM", c, antispam_paths(c), c.antispam_offline_dir(), "antispam", "");
    zone.server_files.emplace_back(c.antispam_core(), c.antispam_core_path());
    zone.managed_dirs = {{"*.kwo", c.antispam_dir()}};
    return zone;
}

zone_info_t make_base_mirror_zone(const kx::UpdateConfig& c, const fs::path& target) {
    auto zone = make_mirror_zone("BASE", c, base_paths(c), c.base_offline_dir(), target);
    // The destination lies in the mirror directory, not at core_engine_path as in make_base_zone.
    zone.server_files.emplace_back("tavik32.dll", (target / c.base_offline_dir() / "tavik32.dll").string());
    return zone;
}

zone_info_t make_kxs_mirror_zone(const kx::UpdateConfig& c, const fs::path& target) {
    return make_mirror_zone("KXS", c, kxs_paths(c), c.kxs_offline_dir(), target);
}

zone_info_t make_antispam_mirror_zone(const kx::UpdateConfig& c, const fs::path& target) {
    auto zone = make_mirror_zone("ANTISPAM", c, antispam_paths(c), c.antispam_offline_dir(), target);
    const fs::path dir = target / c.antispam_offline_dir();
    zone.server_files.emplace_back(c.antispam_core(), (dir / c.antispam_core()).string());
    // This directory also holds version2.lst, update.zsl and zone.ini; the pattern "*.kwo" matches
    // none of them.
    zone.managed_dirs = {{"*.kwo", dir.string()}};
    return zone;
}

}  // namespace upd
