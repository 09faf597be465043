// One download through the URL fetcher from a name with two addresses: the
// first trickles (its header at once, then a byte every 19 s, inside the step
// time-out), the second serves the file at once. Prints how long the download
// took, how many bytes came in and whose file it got. The trickle gives up by
// itself after a while, so a client that puts up with it ends too.
// Run by hand: trickle_bench [seconds the trickle lasts, default 200] [step time-out in ms, default 20000]
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/filesystem/operations.hpp>

#include "framework/errors.hpp"
#include "net/resolver.hpp"
#include "tests/net_test_context.hpp"
#include "tests/support/scripted_peer.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using tavik_test::scripted_peer_t;

}  // namespace

int main(int argc, char** argv) {
    const int trickle_seconds = argc > 1 ? std::stoi(argv[1]) : 200;
    const int timeout_ms = argc > 2 ? std::stoi(argv[2]) : 20000;
    const auto drop_gap = std::chrono::seconds(19);
    const std::string file(1 << 20, 'F');

    scripted_peer_t trickle([&](scripted_peer_t::conn_t& c) {
        c.read_request();
        c.send("HTTP/1.1 200 OK\r\n\r\n");
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(trickle_seconds);
        // Waiting for the client's close between drops lets the peer stop as
        // soon as the client has gone.
        while (std::chrono::steady_clock::now() + drop_gap <= until) {
            c.wait_close(drop_gap);
            if (!c.send("t"))
                break;
        }
    });
    scripted_peer_t good([&](scripted_peer_t::conn_t& c) {
        c.read_request();
        c.send(scripted_peer_t::response(200, "OK", file));
    });
    const auto loopback = boost::asio::ip::make_address("127.0.0.1");
    upd::resolver_t::set_lookup_for_testing([&](const std::string&, const std::string&, boost::system::error_code&) {
        return std::vector<upd::resolver_t::endpoint_t>{{loopback, trickle.port()}, {loopback, good.port()}};
    });

    tavik_test::temp_dir_t dir;
    tavik_test::net_context_t context;
    auto fetcher = context.make_fetcher(std::chrono::milliseconds(timeout_ms));
    const auto target = dir / "f";
    std::string outcome = "ok";
    const auto t0 = std::chrono::steady_clock::now();
    try {
        fetcher->get_to_file(upd::url_t("http://mirror.test/f"), target);
    } catch (const std::exception& e) {
        outcome = exception_message(e);
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const auto size = boost::filesystem::exists(target) ? boost::filesystem::file_size(target) : 0;
    std::printf("trickle for %d s, step time-out %d ms: %.1f s, %u bytes received, %s, file of %llu bytes (%s)\n",
                trickle_seconds, timeout_ms, wall, context.progress.bytes_received(), outcome.c_str(),
                static_cast<unsigned long long>(size), size == file.size() ? "the good server's" : "the trickle's");
    upd::resolver_t::set_lookup_for_testing(nullptr);
    return 0;
}
