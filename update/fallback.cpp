#include "update/fallback.hpp"

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <boost/filesystem/exception.hpp>
#include <boost/system/system_error.hpp>

#include "framework/errors.hpp"
#include "framework/log.hpp"
#include "lists/ini.hpp"
#include "lists/zsl_file.hpp"
#include "net/url_fetcher.hpp"
#include "update/downloader.hpp"
#include "update/replacement_file.hpp"
#include "utils/hash.hpp"
#include "utils/synchronizer.hpp"
#include "utils/text.hpp"

namespace upd {

namespace fs = boost::filesystem;

namespace {

using interrupted_t = utils::synchronizer_t::thread_interrupted_t;

// A zone.ini whose zsl section names no server: this attempt has failed.
class no_zsl_url_t : public std::runtime_error {
public:
    no_zsl_url_t() : std::runtime_error("No ZSL URLs in zone.ini") {}
};

}  // namespace

// One fall-back file, tried from each fall-back URL in order: fetched into a
// capped buffer, checked by `parse` (which gives the value), and only then
// staged. Returns the failure, or null with `value` set. A cancelled run stops
// before the next URL: the fetch would resolve its host before it noticed.
template <class Value, class Parse>
std::exception_ptr fetch_fallback_file(const fallback_t::stage_t& stage, utils::synchronizer_t& synchronizer,
                                       const zone_info_t& zone, url_fetcher_t& fetcher, const std::string& name,
                                       std::size_t limit, Parse&& parse, Value& value) {
    const auto place = std::find_if(zone.server_files.begin(), zone.server_files.end(),
                                    [&](const std::pair<std::string, std::string>& f) { return f.first == name; });
    // An empty configured path is no place either: it must never reach an
    // installation request.
    if (place == zone.server_files.end() || place->second.empty())
        return std::make_exception_ptr(std::runtime_error("Unknown download place for " + name));

    for (const auto& base : zone.fallback_urls) {
        synchronizer.throw_if_interrupted();
        try {
            const std::vector<char> bytes = fetcher.get_as_buffer(url_t(base.to_string(), name), limit);
            try {
                value = parse(bytes);
            } catch (const no_zsl_url_t& e) {
                log_at(cf_log_t::debug, std::string("Fallback update: ") + e.what());
                continue;
            }
            const fs::path source = fs::path(zone.download_dir) / name;
            try {
                replace_file_contents(source, bytes.data(), bytes.size());
            } catch (const fs::filesystem_error& e) {
                throw fs::filesystem_error("open", source, e.code());
            }
            const std::string digest = sha256_digest(bytes.data(), bytes.size());
            log_at(cf_log_t::notice, "Downloaded " + name + " (" + std::to_string(bytes.size()) + " bytes)");
            log_at(cf_log_t::debug, name + " SHA256: " + hex_encode(digest));
            stage({place->second, source.string(), static_cast<std::uint32_t>(bytes.size()), digest});
            return nullptr;
        } catch (const interrupted_t&) {
            throw;
        } catch (const std::exception& e) {
            if (exception_error_code(e) == kx::EC_PROXY_AUTH_ERROR)
                return std::current_exception();
            log_at(cf_log_t::debug, std::string("Fallback update: ") + exception_message(e));
        }
    }
    return std::make_exception_ptr(boost::system::system_error(kx::make_error_code(kx::EC_NO_UPDATE_SERVERS)));
}

fallback_t::fallback_t(utils::synchronizer_t& synchronizer, stage_t stage)
    : synchronizer_(synchronizer), stage_(std::move(stage)) {}

fallback_t::zone_ini_result_t fallback_t::fetch_zone_ini(const zone_info_t& zone, url_fetcher_t& fetcher) {
    zone_ini_result_t result;
    result.failure = fetch_fallback_file(
        stage_, synchronizer_, zone, fetcher, "zone.ini", fallback_zone_ini_limit,
        [](const std::vector<char>& bytes) {
            const ini::zone_ini_t ini = ini::parse(bytes);
            // Thrown from inside the parser so that the helper moves on to the next URL instead of
            // accepting an empty address.
            if (ini.zsl_url.empty())
                throw no_zsl_url_t();
            return url_t(ini.zsl_url);
        },
        result.url);
    return result;
}

fallback_t::zone_zsl_result_t fallback_t::fetch_update_zsl(const zone_info_t& zone, url_fetcher_t& fetcher) {
    zone_zsl_result_t result;
    result.failure = fetch_fallback_file(
        stage_, synchronizer_, zone, fetcher, "update.zsl", fallback_zsl_limit,
        [](const std::vector<char>& bytes) {
            zsl_file_t zsl;
            zsl.parse(bytes);
            return std::vector<url_t>(zsl.urls.begin(), zsl.urls.end());
        },
        result.urls);
    return result;
}

zone_urls_t fallback_t::fallback_update(const std::vector<zone_info_t>& zones, const failed_zones_t& failed_zones,
                                        url_fetcher_t& fetcher) {
    zone_urls_t result;
    for (const auto& zone : zones) {
        const auto failed = failed_zones.find(zone.name);
        if (failed == failed_zones.end())
            continue;
        log_at(cf_log_t::debug,
               "Fallback update from zone " + zone.name + " is planned: " + exception_ptr_message(failed->second));
        zone_ini_result_t ini = fetch_zone_ini(zone, fetcher);
        if (!ini.failure) {
            result[zone.name] = {ini.url};
            continue;
        }
        log_at(cf_log_t::debug, "Fallback update: " + exception_ptr_message(ini.failure));
        zone_zsl_result_t zsl = fetch_update_zsl(zone, fetcher);
        if (!zsl.failure) {
            result[zone.name] = std::move(zsl.urls);
            continue;
        }
        log_at(cf_log_t::debug, "Fallback update: " + exception_ptr_message(zsl.failure));
        if (is_bad_list_error(failed->second))
            std::rethrow_exception(failed->second);
        throw cf_exception_t(exception_ptr_to_error_code(ini.failure), "Failed to use fallback for zone " + zone.name +
                                                                           ": " + exception_ptr_message(ini.failure));
    }
    return result;
}

}  // namespace upd
