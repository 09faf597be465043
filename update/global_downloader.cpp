#include "update/global_downloader.hpp"

#include <exception>
#include <utility>

#include <boost/system/system_error.hpp>

#include "framework/errors.hpp"
#include "framework/log.hpp"
#include "net/url_fetcher.hpp"
#include "update/cooldown_store.hpp"
#include "update/list_store.hpp"
#include "update/lzma_unpack.hpp"
#include "utils/synchronizer.hpp"
#include "utils/text.hpp"

namespace upd {

namespace {

using interrupted_t = utils::synchronizer_t::thread_interrupted_t;

// Whether the packed list's failure means "try the plain list of this server".
bool use_plain_list(const std::exception& e) {
    // A missing packed list or a damaged archive says nothing against the server itself; other
    // errors count against it.
    const auto ec = to_error_code(e);
    return ec == kx::make_error_code(kx::EC_NO_SUCH_ENTRY) || ec == kx::make_error_code(kx::EC_BAD_LZMA_FILE);
}

}  // namespace

global_downloader_t::global_downloader_t(url_fetcher_t* fetcher, std::vector<url_t> servers,
                                         kx::UpdateHttpsMode https_mode, cooldown_store_t* pauses, list_store_t* lists)
    : fetcher_(fetcher),
      servers_(std::move(servers)),
      zone_servers_(servers_),
      https_mode_(https_mode),
      pauses_(pauses),
      lists_(lists) {}

std::unique_ptr<global_downloader_t> global_downloader_t::copy_for_lane(url_fetcher_t* fetcher) const {
    auto copy = std::make_unique<global_downloader_t>(*this);
    copy->fetcher_ = fetcher;
    copy->lane_copy_ = true;
    copy->paused_at_copy_ = !servers_.empty() && skips_for_pause(servers_.back());
    copy->paused_here_ = false;
    return copy;
}

bool global_downloader_t::paused_by(const std::exception& e, const url_t& server) {
    const auto* asked = dynamic_cast<const url_fetcher_t::pause_requested_t*>(&e);
    const bool paused = pauses_ && asked && pauses_->pause(server, asked->retry_after());
    paused_here_ = paused_here_ || paused;
    return paused;
}

bool global_downloader_t::skips_for_pause(const url_t& server) const {
    if (!pauses_)
        return false;
    if (lane_copy_)
        return paused_at_copy_ || paused_here_;
    return bool(pauses_->paused_until(server));
}

void global_downloader_t::no_servers_left() {
    // Noted for the run's plan: no run before the first pause ends could do better.
    if (pauses_)
        pauses_->all_paused(zone_servers_);
    throw boost::system::system_error(kx::make_error_code(kx::EC_NO_UPDATE_SERVERS));
}

struct global_downloader_t::list_copy_t {
    url_t url;
    std::vector<char> bytes;
    url_fetcher_t::validators_t validators;
    bool stored = false;
};

global_downloader_t::list_copy_t global_downloader_t::fetch_list(const url_t& url, const char* name,
                                                                 std::size_t size_limit, bool conditional) {
    boost::optional<list_store_t::copy_t> held;
    if (conditional && lists_)
        held = lists_->find(url, size_limit);
    auto answer = fetcher_->get_if_modified(url, held ? held->validators : url_fetcher_t::validators_t{}, size_limit);
    list_copy_t copy;
    copy.url = url;
    if (answer.not_modified && held) {
        copy.bytes = std::move(held->bytes);
        copy.validators = std::move(held->validators);
        copy.stored = true;
        log_at(cf_log_t::debug, std::string(name) + " not modified; using the stored copy (" +
                                    std::to_string(copy.bytes.size()) + " bytes)");
        return copy;
    }
    copy.bytes = std::move(answer.body);
    copy.validators = std::move(answer.validators);
    log_at(cf_log_t::debug, std::string("Downloaded ") + name + " (" + std::to_string(copy.bytes.size()) + " bytes)");
    return copy;
}

std::vector<char> global_downloader_t::list_text(const std::string& server, bool conditional, list_copy_t& copy) {
    try {
        copy = fetch_list(url_t(server, packed_lst_name), packed_lst_name, url_fetcher_t::max_buffer_size, conditional);
        return lzma_unpack_buffer(copy.bytes);
    } catch (const interrupted_t&) {
        throw;
    } catch (const std::exception& e) {
        // A stored copy that does not unpack says nothing of the server's lists.
        if (copy.stored || !use_plain_list(e))
            throw;
    }
    // No larger than the packed list may unpack to: every list the run
    // accepts can be read back once it is installed.
    copy = fetch_list(url_t(server, plain_lst_name), plain_lst_name, lzma_max_unpacked_size, conditional);
    return copy.bytes;
}

boost::optional<lst_file_t> global_downloader_t::server_list(const url_t& current, bool conditional,
                                                             std::exception_ptr& bad_list) {
    const std::string server = current.to_string();
    list_copy_t copy;
    // A stored copy that fails (damaged on disk since) is dropped, and the
    // server is asked once more, for the whole list.
    const auto without_stored_copy = [&](const std::string& why) {
        log_at(cf_log_t::debug, "Dropping the stored copy of " + copy.url.to_string() + ": " + why);
        lists_->drop(copy.url);
        return server_list(current, false, bad_list);
    };
    std::vector<char> text;
    try {
        text = list_text(server, conditional, copy);
    } catch (const interrupted_t&) {
        throw;
    } catch (const std::exception& e) {
        if (copy.stored)
            return without_stored_copy(exception_message(e));
        log_at(cf_log_t::debug, std::string("Download LST: ") + exception_message(e));
        if (exception_error_code(e) == kx::EC_PROXY_AUTH_ERROR)
            throw;
        paused_by(e, current);
        return boost::none;
    }

    // A list that does not parse or verify (a captive portal's page, a
    // damaged or forged mirror) rules its server out for this run, as a
    // failed fetch does: another server may well give a good one.
    lst_file_t lst;
    try {
        lst.parse(text);
    } catch (const cf_proto_exception_t& e) {
        if (copy.stored)
            return without_stored_copy(e.what());
        log_at(cf_log_t::debug, "Dropping server " + server + ": invalid list: " + e.what());
        bad_list =
            std::make_exception_ptr(bad_list_error_t(e.code(), "Cannot parse LST file " + server + ": " + e.what()));
        return boost::none;
    }
    // Only a list that verified is asked for by its validators later.
    if (lists_ && !copy.stored)
        lists_->keep(copy.url, copy.bytes, copy.validators);
    return lst;
}

lst_file_t global_downloader_t::get_lst() {
    std::exception_ptr bad_list;  // the last invalid list a server gave
    for (;;) {
        if (servers_.empty()) {
            if (bad_list)
                std::rethrow_exception(bad_list);
            no_servers_left();
        }

        const url_t& current = servers_.back();
        if (pauses_ && pauses_->paused_until(current)) {
            log_at(cf_log_t::debug, "Skipping server " + current.to_string() + ": it asked for a pause");
            servers_.pop_back();
            continue;
        }
        auto lst = server_list(current, lists_ != nullptr, bad_list);
        if (lst)
            return std::move(*lst);
        servers_.pop_back();
    }
}

std::string global_downloader_t::get_file(const std::string& name, const std::string& sha256, std::uint64_t size,
                                          file_sink_t& output) {
    check_file_name(name);
    if (servers_.empty())
        throw boost::system::system_error(kx::make_error_code(kx::EC_NO_UPDATE_SERVERS));

    const url_t& server = servers_.back();
    // A server that asked for a pause serves no file before it ends, as one
    // that has no address left.
    if (skips_for_pause(server)) {
        log_at(cf_log_t::debug, "Skipping server " + server.to_string() + ": it asked for a pause");
        no_servers_left();
    }
    const std::string scheme = https_mode_ == kx::UHM_ALWAYS ? url_t::https : url_t::http;

    url_t content = server;
    content.set_scheme(scheme);
    content.set_path("stock/" + hex_encode(sha256.substr(0, 1)) + "/" + hex_encode(sha256));

    // The listed size bounds what a server may write to disk.
    const url_fetcher_t::listed_file_t listed{size, sha256};
    try {
        return fetcher_->get_to_file(content, output, listed);
    } catch (const interrupted_t&) {
        throw;
    } catch (const std::exception& e) {
        // The by-name request would go to the server that just asked for a pause.
        if (paused_by(e, server)) {
            log_at(cf_log_t::debug, "Cannot fetch " + content.to_string() + ": " + exception_message(e));
            no_servers_left();
        }
        url_t by_name = server;
        by_name.set_scheme(scheme);
        by_name.set_path((boost::filesystem::path(server.path()) / name).string());
        log_at(cf_log_t::debug, "Cannot fetch " + content.to_string() + ": " + exception_message(e) + "; falling back to " +
              by_name.to_string());
        try {
            return fetcher_->get_to_file(by_name, output, listed);
        } catch (const interrupted_t&) {
            throw;
        } catch (const std::exception& by_name_failure) {
            if (!paused_by(by_name_failure, server))
                throw;
            no_servers_left();
        }
    }
}

}  // namespace upd
