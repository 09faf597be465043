// Turns a host and port into the TCP endpoints that the HTTP connection tries
// one after another, and keeps that list across requests to the same host and
// port so that a dropped endpoint stays dropped. A member of the connection,
// used only on the worker thread that drives it; the lookup blocks that thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/optional.hpp>
#include <boost/system/error_code.hpp>

namespace upd {

class resolver_t {
public:
    using endpoint_t = boost::asio::ip::tcp::endpoint;

    // Test seam: stands in for the system lookup of every resolver in the
    // process while set (tests only; an empty function restores getaddrinfo).
    using lookup_t =
        std::function<std::vector<endpoint_t>(const std::string& host, const std::string& service,
                                              boost::system::error_code& ec)>;
    static void set_lookup_for_testing(lookup_t lookup);

    explicit resolver_t(boost::asio::io_context& io_context);

    // Makes the endpoint list for host and port unless it already stands for
    // them. Throws cf_proto_exception_t EC_NETWORK_ERROR when the lookup fails.
    void resolve(const std::string& host, std::uint16_t port);

    // The front endpoint; throws EC_NO_UPDATE_SERVERS when none is left.
    const endpoint_t& current_endpoint() const;

    void drop_endpoint();

    // "host:port [address]", "host:port" when no endpoint is left, or "<empty>".
    std::string describe() const;

private:
    struct query_t {
        std::string host;
        std::string service;
        boost::asio::ip::tcp::resolver::flags flags;
    };

    boost::asio::ip::tcp::resolver resolver_;
    boost::optional<query_t> query_;
    std::deque<endpoint_t> endpoints_;
};

}  // namespace upd
