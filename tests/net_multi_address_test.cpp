// Fall-back over the resolved addresses of one name. The names live in a
// hosts file bind-mounted over /etc/hosts in a private mount namespace of a
// child run of this program, so the machine's own resolver is left alone;
// the peers run here in the parent on 127.0.0.2 to 127.0.0.4.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "framework/errors.hpp"
#include "net/url_fetcher.hpp"
#include "tests/net_test_context.hpp"
#include "tests/support/background_process.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/scripted_peer.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using tavik_test::scripted_peer_t;
using conn_t = scripted_peer_t::conn_t;

// Linux keeps a link to the running binary at /proc/self/exe; the parent passes its path on so
// that the child shell can start this same program again.
std::string self_path() {
    char buf[4096];
    // readlink adds no terminating null and returns the byte count, so the string is built from
    // that count. A failed call returns -1 and gives an empty path.
    const auto n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// The search resumes one character past each hit, so overlapping hits count too: "aa" in "aaa"
// gives 2.
int count(const std::string& text, const std::string& needle) {
    int n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// Runs inside the namespace only; skipped in an ordinary run.
TEST(MultiAddressChild, fetch) {
    // Both ports come from the parent's environment settings. With either one unset there are no
    // peers to talk to, and the test skips.
    const char* refused_port = std::getenv("TAVIK_MULTI_REFUSED_PORT");
    const char* silent_port = std::getenv("TAVIK_MULTI_SILENT_PORT");
    if (!refused_port || !silent_port)
        GTEST_SKIP() << "runs only as the child of MultiAddressTest";
    tavik_test::temp_dir_t dir;
    tavik_test::net_context_t context;
    // The time-out is far below the 3 s for which the silent peers hold a connection, so the
    // client gives up first. Three silent addresses cost about 0.9 s, well inside the parent's 30
    // s limit.
    auto fetcher = context.make_fetcher(300ms);
    const std::string base = std::string("http://multi.test:") + refused_port + "/f";
    // Both downloads must use the same fetcher: the parent checks that addresses dropped during
    // the first are not tried again in the second.
    for (const char* name : {"first", "second"}) {
        fetcher->get_to_file(upd::url_t(base), dir / name);
        EXPECT_EQ("served", tavik_test::read_file(dir / name));
    }
    const auto silent = dir / "silent";
    // One request uses up all three silent addresses, so the error is that no server is left, not
    // the time-out of the last address.
    try {
        fetcher->get_to_file(upd::url_t(std::string("http://silent.test:") + silent_port + "/f"), silent);
        ADD_FAILURE() << "silent servers delivered";
    } catch (const std::exception& e) {
        EXPECT_EQ(kx::EC_NO_UPDATE_SERVERS, exception_error_code(e)) << exception_message(e);
    }
    EXPECT_FALSE(boost::filesystem::exists(silent));
}

TEST(MultiAddressTest, refused_addresses_are_dropped_and_remembered) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the child binds its own hosts file in a private mount namespace";
    const auto port = tavik_test::free_port("127.0.0.4");
    scripted_peer_t::options_t listening;
    listening.address = "127.0.0.4";
    listening.port = port;
    scripted_peer_t served([](conn_t& c) {
        c.read_request();
        c.send(scripted_peer_t::response(200, "OK", "served"));
    }, listening);

    const auto silent_port = tavik_test::free_port("127.0.0.2");
    std::vector<std::unique_ptr<scripted_peer_t>> silent;
    for (const char* address : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
        scripted_peer_t::options_t options;
        options.address = address;
        options.port = silent_port;
        silent.push_back(std::make_unique<scripted_peer_t>([](conn_t& c) { c.read_request(); c.wait_close(3s); },
                                                           options));
    }

    tavik_test::temp_dir_t dir;
    const auto hosts = dir.write("hosts", "127.0.0.1 localhost\n"
                                          "127.0.0.2 multi.test\n127.0.0.3 multi.test\n127.0.0.4 multi.test\n"
                                          "127.0.0.2 silent.test\n127.0.0.3 silent.test\n127.0.0.4 silent.test\n");
    tavik_test::child_options_t options;
    options.env["TAVIK_MULTI_REFUSED_PORT"] = std::to_string(port);
    options.env["TAVIK_MULTI_SILENT_PORT"] = std::to_string(silent_port);
    options.timeout = 30s;
    const auto result = tavik_test::run_child(
        "/usr/bin/unshare",
        {"--mount", "--propagation", "private", "/bin/sh", "-c",
         "mount --bind \"$0\" /etc/hosts && exec \"$1\" --gtest_filter=MultiAddressChild.fetch", hosts.string(),
         self_path()},
        options);
    if (result.exit_status != 0 && result.out.find("[  PASSED  ]") == std::string::npos &&
        result.err.find("mount") != std::string::npos && result.err.find("Debug:") == std::string::npos)
        GTEST_SKIP() << "no private mount namespace here: " << result.err;
    ASSERT_EQ(0, result.exit_status) << result.out << result.err;
    EXPECT_THAT(result.out, ::testing::HasSubstr("[  PASSED  ] 1 test"));

    const std::string p = std::to_string(port);
    const std::string& log = result.err;
    // First download: the two refusing addresses, each logged and dropped, then the third.
    const auto refused2 = log.find("Debug: Connect: Connection refused: multi.test:" + p + " [127.0.0.2]");
    const auto refused3 = log.find("Debug: Connect: Connection refused: multi.test:" + p + " [127.0.0.3]");
    const auto connected = log.find("Debug: Connected multi.test:" + p + " [127.0.0.4]");
    ASSERT_NE(std::string::npos, refused2) << log;
    ASSERT_NE(std::string::npos, refused3);
    ASSERT_NE(std::string::npos, connected);
    EXPECT_LT(refused2, refused3);
    EXPECT_LT(refused3, connected);
    // Second download: straight to the address that worked.
    EXPECT_EQ(2, count(log, "Connection refused: multi.test:"));
    EXPECT_EQ(2, count(log, "Debug: Connected multi.test:" + p + " [127.0.0.4]"));
    served.wait_finished(2);
    EXPECT_EQ(2, served.connections());

    // Silent servers: the request's two retries go to the first address, then
    // one time-out per address, and none is left.
    EXPECT_EQ(2, count(log, "Debug: Retrying http://silent.test:" + std::to_string(silent_port) +
                                "/f in 0.02 s after: IO: Network operation timed out: silent.test:") +
                     count(log, "Debug: Retrying http://silent.test:" + std::to_string(silent_port) +
                                    "/f in 0.04 s after: IO: Network operation timed out: silent.test:"));
    EXPECT_EQ(3, count(log, "Debug: IO: Network operation timed out: silent.test:"));
    EXPECT_EQ(1, count(log, "Debug: All resolved endpoints have been used: silent.test:" +
                                std::to_string(silent_port)));
    EXPECT_EQ(3, silent[0]->connections());
    EXPECT_EQ(1, silent[1]->connections());
    EXPECT_EQ(1, silent[2]->connections());
}

}  // namespace
