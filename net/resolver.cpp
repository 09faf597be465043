/*
 * Looks up the endpoints for a host and port and hands them out from the front of a queue. resolve
 * fills the queue, current_endpoint reads its front and drop_endpoint removes it, so a caller can
 * try the endpoints in lookup order until the queue is empty and current_endpoint throws. A lookup
 * set for tests replaces the system one for all resolvers, and a mutex guards it.
 */
#include "net/resolver.hpp"

#include <mutex>

#include <boost/system/system_error.hpp>

#include "framework/errors.hpp"
#include "framework/log.hpp"

namespace upd {

namespace {

std::mutex& lookup_mutex() {
    static std::mutex m;
    return m;
}

resolver_t::lookup_t& lookup_override() {
    static resolver_t::lookup_t lookup;
    return lookup;
}

}  // namespace

void resolver_t::set_lookup_for_testing(lookup_t lookup) {
    std::lock_guard<std::mutex> lock(lookup_mutex());
    lookup_override() = std::move(lookup);
}

resolver_t::resolver_t(boost::asio::io_context& io_context) : resolver_(io_context) {}

void resolver_t::resolve(const std::string& host, std::uint16_t port) {
    const std::string service = std::to_string(port);
    // The list is kept even when it is empty by now, so dropped endpoints are not tried again for
    // the same host and port.
    if (query_ && query_->host == host && query_->service == service)
        return;

    // Any family, stream sockets over TCP (the resolver's protocol), and only
    // families the host has an address for.
    query_ = query_t{host, service, boost::asio::ip::tcp::resolver::address_configured};
    // Cleared before the lookup so that describe shows no address of the former host in a failure
    // message.
    endpoints_.clear();

    lookup_t lookup;
    {
        // The function is copied under the lock and called without it, so a slow lookup does not
        // hold up other resolvers.
        std::lock_guard<std::mutex> lock(lookup_mutex());
        lookup = lookup_override();
    }

    boost::system::error_code ec;
    std::vector<endpoint_t> found;
    if (lookup) {
        found = lookup(query_->host, query_->service, ec);
    } else {
        const auto results = resolver_.resolve(query_->host, query_->service, query_->flags, ec);
        if (!ec) {
            for (const auto& entry : results)
                found.push_back(entry.endpoint());
        }
    }
    if (ec)
        throw cf_proto_exception_t(kx::EC_NETWORK_ERROR, "Cannot resolve: " + ec.message() + ": " + describe());

    endpoints_.assign(found.begin(), found.end());
}

// The reference is valid until the next drop_endpoint or a resolve that renews the list.
const resolver_t::endpoint_t& resolver_t::current_endpoint() const {
    if (endpoints_.empty()) {
        log_at(cf_log_t::debug, "All resolved endpoints have been used: " + describe());
        throw boost::system::system_error(kx::make_error_code(kx::EC_NO_UPDATE_SERVERS));
    }
    return endpoints_.front();
}

void resolver_t::drop_endpoint() {
    if (!endpoints_.empty())
        endpoints_.pop_front();
}

std::string resolver_t::describe() const {
    if (!query_)
        return "<empty>";
    std::string text = query_->host + ":" + query_->service;
    if (!endpoints_.empty())
        text += " [" + endpoints_.front().address().to_string() + "]";
    return text;
}

}  // namespace upd
