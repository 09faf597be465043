// tavik-update in client mode, end to end: the real binary builds a mirror for the
// control-client stand-in from real nginx, and an offline update takes it up.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "tests/service_test_context.hpp"
#include "tests/support/poll.hpp"
#include "tests/support/scripted_peer.hpp"
#include "utils/app_info.hpp"

namespace {

using namespace tavik_test;
using tavik_tools::ctl_peer_t;
using tavik_tools::service_process_t;
using tavik_tools::start_role_t;

std::vector<fixture_zone_t> mirror_zones() {
    return {make_zone("BASE", 9), make_zone("KXS", 4), make_zone("ANTISPAM", 3)};
}

TEST(ServiceMirrorTest, a_mirror_from_nginx_serves_a_later_offline_update) {
    service_world_t world(mirror_zones());
    const auto mirror = world.dir() / "mirror";
    {
        service_process_t service(service_options(start_role_t::client));
        ctl_peer_t client(service);
        auto outcome = client.run_mirror(mirror.string(), world.config(), "6c1d", 60s);
        ASSERT_TRUE(outcome.finished) << service.stderr_text();
        EXPECT_EQ(outcome.finished->code(), kx::EC_OK);
        EXPECT_EQ(outcome.finished->what(), "Success");
        ASSERT_GE(outcome.received.size(), 2u);
        EXPECT_EQ(outcome.received.back().tag(), upd::Update2CtlMessage::FINISHED);
        // The bound i + 1 < size leaves out the last message, which is checked above: with 3
        // messages, indexes 0 and 1 are compared. The size check of at least 2 keeps this loop
        // from passing without looking at a message.
        for (std::size_t i = 0; i + 1 < outcome.received.size(); ++i)
            EXPECT_NE(outcome.received[i].tag(), upd::Update2CtlMessage::FINISHED);
        EXPECT_EQ(exit_status(service), 0);
        EXPECT_NE(service.stderr_text().find(std::string("Notice: Update ") + upd_version), std::string::npos);
        EXPECT_NE(service.stderr_text().find("Info: Update started [mirror]"), std::string::npos);
    }
    EXPECT_EQ(world.missing_files(mirror), std::vector<std::string>{});

    // A second installation takes its update from the mirror.
    service_world_t fresh(mirror_zones(), false);
    service_process_t service(service_options());
    tavik_tools::configd_settings_t settings;
    settings.config = fresh.config();
    tavik_tools::configd_peer_t configd(service, settings);
    ASSERT_TRUE(configd.wait_ready(20s)) << service.stderr_text();
    auto outcome = configd.run_update(mirror.string(), 60s);
    ASSERT_TRUE(outcome.started) << service.stderr_text();
    EXPECT_FALSE(outcome.error) << outcome.error->what();
    EXPECT_EQ(fresh.missing_files(), std::vector<std::string>{});
}

TEST(ServiceMirrorTest, without_an_update_directory_no_cache_is_written_into_the_current_directory) {
    service_world_t world({make_zone("BASE", 3)});
    const auto cwd = boost::filesystem::current_path();
    // A cache file that was already here would look like one written by this run, so the last
    // check is made only when there was none.
    const bool there_before = boost::filesystem::exists(cwd / "tavik-update.cache");
    kx::UpdateConfig config = world.config();
    config.clear_update_dir();
    service_process_t service(service_options(start_role_t::client));
    ctl_peer_t client(service);
    auto outcome = client.run_mirror((world.dir() / "mirror").string(), config, "6c1d", 60s);
    ASSERT_TRUE(outcome.finished) << service.stderr_text();
    EXPECT_EQ(exit_status(service), 0);
    EXPECT_NE(service.stderr_text().find("Debug: Cache store: no update directory, cache not saved"),
              std::string::npos)
        << service.stderr_text();
    if (!there_before) {
        EXPECT_FALSE(boost::filesystem::exists(cwd / "tavik-update.cache"));
    }
}

TEST(ServiceMirrorTest, a_run_that_fails_on_every_zone_still_ends_with_finished_and_status_0) {
    service_world_t world(mirror_zones(), false);
    // Port 9 (discard) is closed on the loopback interface.
    for (const auto& zone : world.zones())
        world.point_zone_at(zone.kind, "http://127.0.0.1:9/" + zone.dir_name() + "/");
    kx::UpdateConfig config = world.config();
    config.set_network_timeout(2000);
    service_process_t service(service_options(start_role_t::client));
    ctl_peer_t client(service);
    auto outcome = client.run_mirror((world.dir() / "mirror").string(), config, "6c1d", 60s);
    ASSERT_TRUE(outcome.finished) << service.stderr_text();
    // The failure is told by the code and text of FINISHED alone; the exit status is 0, just as
    // after a successful run.
    EXPECT_NE(outcome.finished->code(), kx::EC_OK);
    EXPECT_FALSE(outcome.finished->what().empty());
    EXPECT_EQ(exit_status(service), 0);
}

TEST(ServiceMirrorTest, sighup_during_the_run_is_ignored_and_sigterm_ends_it) {
    scripted_peer_t silent([](scripted_peer_t::conn_t& conn) {
        conn.read_request();
        conn.wait_close(std::chrono::seconds(60));
    });
    service_world_t world({make_zone("BASE", 2)}, false);
    world.point_zone_at("BASE", "http://127.0.0.1:" + std::to_string(silent.port()) + "/bases/");
    {
        service_process_t service(service_options(start_role_t::client));
        ctl_peer_t client(service);
        client.request_mirror((world.dir() / "mirror").string(), world.config(), "6c1d");
        // Waiting for the first connection makes both signals meet a download under way. The
        // server reads the request and sends nothing back, so no reply can complete the run first.
        poll_until([&] { return silent.connections(); }, [](auto n) { return n != 0; }, 10s);
        ASSERT_GT(silent.connections(), 0) << service.stderr_text();
        service.send_signal(SIGHUP);
        EXPECT_TRUE(service.wait_stderr("Notice: Ignoring SIGHUP in mirror mode", 10s)) << service.stderr_text();
        // nullopt after 200 ms means the process is still alive, so the exit checked below comes
        // after the SIGTERM and not from the SIGHUP.
        EXPECT_EQ(service.wait_exit(200ms), std::nullopt);
        service.send_signal(SIGTERM);
        EXPECT_EQ(exit_status(service), kx::EC_APP_TERMINATED);
    }
}

}  // namespace
