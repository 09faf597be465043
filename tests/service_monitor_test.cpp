// tavik-update in monitor mode, end to end: the real binary under the ConfigD
// stand-in, with real nginx (or a server that never answers) as update server.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "schemas/upd_cache.pb.h"
#include "tests/service_test_context.hpp"
#include "tests/support/poll.hpp"
#include "tests/support/scripted_peer.hpp"
#include "utils/app_info.hpp"

namespace {

using namespace tavik_test;
using tavik_tools::configd_peer_t;
using tavik_tools::configd_settings_t;
using tavik_tools::service_process_t;

// Index of the first message with `tag` at or after `from`, or -1.
int index_of(const std::vector<from_service_t>& messages, from_service_t::MessageTag tag, std::size_t from = 0) {
    // A start index past the end gives -1. This also covers a -1 handed in from an earlier search
    // that failed: it converts to the largest std::size_t, so the loop body is not entered.
    for (std::size_t i = from; i < messages.size(); ++i)
        if (messages[i].tag() == tag)
            return static_cast<int>(i);
    return -1;
}

// A START or STOP answer that refuses with `code` alone.
void expect_refused(const std::optional<from_service_t>& response, kx::ErrorCode code) {
    // A failed ASSERT returns from this helper only, and the calling test goes on. The first two
    // checks must stay ahead of the lines that read the error out of the response.
    ASSERT_TRUE(response);
    ASSERT_TRUE(response->has_error());
    EXPECT_EQ(response->error().code(), code);
    EXPECT_FALSE(response->error().has_what());
}

class ServiceMonitorTest : public ::testing::Test {
protected:
    void start(service_world_t& world, configd_settings_t settings = {}) {
        // A config without update_dir counts as not filled in and is replaced as a whole by the
        // one of the world. A test with settings of its own therefore has to begin with
        // world.config() and change that.
        if (!settings.config.has_update_dir())
            settings.config = world.config();
        service_ = std::make_unique<service_process_t>(service_options());
        configd_ = std::make_unique<configd_peer_t>(*service_, settings);
    }
    void start_ready(service_world_t& world, configd_settings_t settings = {}) {
        start(world, std::move(settings));
        ASSERT_TRUE(configd_->wait_ready(20s)) << service_->stderr_text();
    }
    // The service goes first: a peer that holds a connection open waits for it to close.
    void TearDown() override {
        configd_.reset();
        service_.reset();
    }
    std::string log() { return service_->stderr_text(); }
    // Serves until the first message with `tag`, which it returns.
    std::optional<from_service_t> wait_for(from_service_t::MessageTag tag, std::chrono::milliseconds limit = 10s) {
        return configd_->serve_until([tag](const from_service_t& m) { return m.tag() == tag; }, limit);
    }

    std::unique_ptr<service_process_t> service_;
    std::unique_ptr<configd_peer_t> configd_;
};

TEST_F(ServiceMonitorTest, the_handshake_is_three_bare_requests_byte_for_byte) {
    service_world_t world({}, false);
    service_ = std::make_unique<service_process_t>(service_options());
    auto bytes = service_->receive_bytes(18, 10s);
    ASSERT_TRUE(bytes) << log();
    // SUBSCRIBE_TO_APPINFO, GET_CONFIG_REQUEST, GET_SYSTEM_UUID_REQUEST: each a
    // 4-byte host-order length of 2 and the tag field alone.
    EXPECT_EQ(*bytes, std::string("\x02\x00\x00\x00\x08\x02"
                                  "\x02\x00\x00\x00\x08\x01"
                                  "\x02\x00\x00\x00\x08\x14",
                                  18));
    // With no answers the service has to stay silent: a fourth frame within 300 ms would be
    // returned here instead of the time-out.
    EXPECT_THROW(service_->receive_bytes(1, 300ms), tavik_tools::peer_timeout_t);
}

TEST_F(ServiceMonitorTest, ready_is_my_info_with_the_revision_and_the_notice_line) {
    service_world_t world({make_zone("BASE", 2)});
    configd_settings_t settings;
    settings.config = world.config();
    settings.config_revision = 17;
    start_ready(world, settings);
    const auto& got = configd_->received();
    // Three requests and MY_INFO_NOTIFICATION make at least 4 messages. The requests are compared
    // as the first three and the notification as the last, so messages in between would not fail
    // the test.
    ASSERT_GE(got.size(), 4u);
    EXPECT_EQ(tags_of({got.begin(), got.begin() + 3}),
              (std::vector<from_service_t::MessageTag>{from_service_t::SUBSCRIBE_TO_APPINFO,
                                                      from_service_t::GET_CONFIG_REQUEST,
                                                      from_service_t::GET_SYSTEM_UUID_REQUEST}));
    const from_service_t& info = got.back();
    EXPECT_EQ(info.tag(), from_service_t::MY_INFO_NOTIFICATION);
    EXPECT_TRUE(info.has_info());
    EXPECT_EQ(info.info().ByteSizeLong(), 0u);
    EXPECT_EQ(info.config_revision(), 17u);
    // Clearing the two expected fields in a copy leaves the tag, one key byte and one value byte.
    // Another field set by the service would bring the size above 2.
    from_service_t rest = info;
    rest.clear_info();
    rest.clear_config_revision();
    EXPECT_EQ(rest.ByteSizeLong(), 2u);  // the tag alone
    EXPECT_TRUE(service_->wait_stderr(std::string("Notice: Update ") + upd_version + ": Ready for service", 10s))
        << log();
}

TEST_F(ServiceMonitorTest, an_actual_log_of_no_concrete_type_logs_to_standard_error) {
    service_world_t world({make_zone("BASE", 1)}, false);
    configd_settings_t settings;
    settings.config = world.config();
    // This replaces the STDERR type that world.config() sets, so the lines on standard error have
    // to appear without being asked for by the actual log.
    settings.config.mutable_actual_log()->set_type(kx::Log::AUTO);
    start_ready(world, settings);
    EXPECT_TRUE(service_->wait_stderr(std::string("Notice: Update ") + upd_version + ": Ready for service", 10s))
        << log();
}

TEST_F(ServiceMonitorTest, statistics_arrive_every_second_with_the_byte_counts) {
    service_world_t world({make_zone("BASE", 2)});
    start_ready(world);
    std::vector<from_service_t> stats;
    std::vector<std::chrono::steady_clock::time_point> times;
    // At one message a second, 4.5 seconds hold about 4 or 5; the limits of 3 and 6 below leave
    // room for uneven timing. Serving in steps of 100 ms lets the loop look at the deadline again,
    // so a time-out is normal here and is dropped.
    const auto end = std::chrono::steady_clock::now() + 4500ms;
    while (std::chrono::steady_clock::now() < end) {
        try {
            auto m = configd_->serve_one(100ms);
            ASSERT_TRUE(m);
            if (m->tag() == from_service_t::MY_STAT_NOTIFICATION) {
                stats.push_back(*m);
                times.push_back(std::chrono::steady_clock::now());
            }
        } catch (const tavik_tools::peer_timeout_t&) {
        }
    }
    ASSERT_GE(stats.size(), 3u);
    EXPECT_LE(stats.size(), 6u);
    for (std::size_t i = 0; i < stats.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& stat = stats[i].stat();
        EXPECT_TRUE(stat.has_bytes_sent() && stat.has_bytes_received());
        // The test starts no run and world.config() sets the update interval to 0, so the count of
        // received bytes has to stay 0.
        EXPECT_EQ(stat.bytes_received(), 0u);
        EXPECT_FALSE(stat.has_requests_in() || stat.has_requests_out());
        if (i > 0) {
            const auto gap = times[i] - times[i - 1];
            EXPECT_GT(gap, 500ms);
            EXPECT_LT(gap, 2000ms);
        }
    }
    EXPECT_TRUE(stats.back().stat().has_requests_base());
}

TEST_F(ServiceMonitorTest, an_online_run_from_nginx_is_installed_by_configd) {
    service_world_t world({make_zone("BASE", 12), make_zone("KXS", 5)});
    start_ready(world);
    auto outcome = configd_->run_update(std::nullopt, 60s);
    ASSERT_TRUE(outcome.started) << log();
    EXPECT_TRUE(outcome.ended);
    // The streamed text is evaluated only when the check fails, which is when error is set, so
    // error->what() is not reached on an empty optional.
    EXPECT_FALSE(outcome.error) << outcome.error->what() << "\n" << log();
    ASSERT_TRUE(outcome.install);
    EXPECT_FALSE(outcome.install->error);
    // 12 files of BASE and 5 of KXS make 17. The count is only a minimum; missing_files then
    // compares the content of each zone file.
    EXPECT_GE(outcome.install->placed.size(), 17u);
    EXPECT_EQ(world.missing_files(), std::vector<std::string>{});
    const auto& got = configd_->received();
    EXPECT_EQ(index_of(got, from_service_t::UPDATE_ERROR_NOTIFICATION), -1);
    bool check = false, download = false;
    for (const auto& m : got)
        if (m.tag() == from_service_t::UPDATE_PROGRESS_NOTIFICATION) {
            check |= m.has_check();
            download |= m.has_download();
            // Each has_ call counts as 0 or 1, so a sum of 1 means that a progress message names
            // exactly one stage. The two flags gather over the whole run and show that checking
            // and downloading were both reported.
            EXPECT_EQ(m.has_prepare() + m.has_check() + m.has_download(), 1);
        }
    EXPECT_TRUE(check && download);
    EXPECT_TRUE(service_->wait_stderr("Info: Update finished successfully", 10s)) << log();
}

TEST_F(ServiceMonitorTest, an_offline_run_takes_the_files_from_a_directory) {
    // Without nginx the zones name port 9 of the loopback interface, so a run that ignored the
    // directory would find no files there.
    service_world_t world({make_zone("BASE", 6), make_zone("ANTISPAM", 3)}, false);
    const auto source = world.dir() / "offline";
    for (const auto& zone : world.zones())
        write_offline_tree(source, installation_t::offline_dir(zone.kind), zone);
    start_ready(world);
    auto outcome = configd_->run_update(source.string(), 60s);
    ASSERT_TRUE(outcome.started) << log();
    EXPECT_FALSE(outcome.error) << outcome.error->what() << "\n" << log();
    ASSERT_TRUE(outcome.install);
    EXPECT_EQ(world.missing_files(), std::vector<std::string>{});
    EXPECT_TRUE(service_->wait_stderr("Info: Update started [offline]", 10s));
}

// A server that takes connections and never answers: the run stalls in its download.
class StalledRunTest : public ServiceMonitorTest {
protected:
    void SetUp() override {
        world_ = std::make_unique<service_world_t>(std::vector<fixture_zone_t>{make_zone("BASE", 2)}, false);
        // The world's constructor has pointed BASE at port 9, and this replaces it with the
        // stalling server. The port is already known, because silent_ is a member and so is
        // constructed before SetUp runs.
        world_->point_zone_at("BASE", "http://127.0.0.1:" + std::to_string(silent_.port()) + "/bases/");
        start_ready(*world_);
    }
    // Returns once a run is stuck in its download: the start was accepted and silent_ has seen a
    // connection. The accepted answer alone would not do, as it may come before the download
    // begins. ConfigD is served in steps of 50 ms meanwhile, so messages of the run do not lie
    // unread.
    void start_stalled_run() {
        configd_->start_update();
        auto response = wait_for(from_service_t::START_UPDATE_RESPONSE, 10s);
        ASSERT_TRUE(response);
        ASSERT_FALSE(response->has_error());
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (silent_.connections() == 0 && std::chrono::steady_clock::now() < end)
            try {
                configd_->serve_one(50ms);
            } catch (const tavik_tools::peer_timeout_t&) {
            }
        ASSERT_GT(silent_.connections(), 0) << log();
    }

    scripted_peer_t silent_{[](scripted_peer_t::conn_t& conn) {
        conn.read_request();
        conn.wait_close(std::chrono::seconds(60));
    }};
    std::unique_ptr<service_world_t> world_;
};

TEST_F(StalledRunTest, a_second_start_is_refused_while_a_run_is_under_way) {
    start_stalled_run();
    configd_->start_update();
    expect_refused(wait_for(from_service_t::START_UPDATE_RESPONSE, 10s), kx::EC_ALREADY_IN_PROGRESS);
}

TEST_F(StalledRunTest, stop_during_a_stalled_download_reports_the_cancel_before_the_answer) {
    start_stalled_run();
    // Marks where the new messages begin, so the search below cannot match an error sent before
    // the stop.
    const std::size_t before = configd_->received().size();
    configd_->stop_update();
    auto response = wait_for(from_service_t::STOP_UPDATE_RESPONSE, 10s);
    ASSERT_TRUE(response) << log();
    EXPECT_FALSE(response->has_error());
    const auto& got = configd_->received();
    // Serving stopped at the response, which is therefore the last message. If 8 messages were
    // received, the response is at index 7 and the error has to be at 6 or lower.
    const int error = index_of(got, from_service_t::UPDATE_ERROR_NOTIFICATION, before);
    ASSERT_GE(error, 0);
    EXPECT_LT(error, static_cast<int>(got.size()) - 1);  // before the response
    EXPECT_EQ(got[error].error().code(), kx::EC_CANCELED);
    EXPECT_TRUE(service_->wait_stderr("Info: Update canceled", 10s)) << log();
    // The service goes on: a new run starts.
    configd_->start_update();
    auto again = wait_for(from_service_t::START_UPDATE_RESPONSE, 10s);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->has_error());
}

TEST_F(StalledRunTest, sigterm_during_a_run_ends_it_and_exits_with_107) {
    start_stalled_run();
    service_->send_signal(SIGTERM);
    EXPECT_EQ(exit_status(*service_), kx::EC_APP_TERMINATED);
    // Read only after exit_status, which waits for the end of standard error; an earlier copy
    // could lack the exit line.
    const std::string text = log();
    const auto notice = text.find("Notice: Termination signal received, exiting...");
    const auto exit_line = text.find("Notice: Exit with status 107 (Process terminated by signal)");
    ASSERT_NE(notice, std::string::npos) << text;
    ASSERT_NE(exit_line, std::string::npos) << text;
    EXPECT_LT(notice, exit_line);
}

TEST_F(ServiceMonitorTest, a_large_file_cut_by_a_killed_service_is_resumed_by_the_next_one_for_its_rest_only) {
    fixture_zone_t zone = make_zone("BASE", 2);
    std::string big(3 * 1024 * 1024 + 11, 'k');
    for (std::size_t i = 0; i < big.size(); i += 4096)
        big[i] = static_cast<char>('a' + i / 4096 % 26);
    zone.files.push_back({"big.avc", big, false});
    service_world_t world({zone}, false);
    std::map<std::string, std::string> tree;
    for (boost::filesystem::recursive_directory_iterator it(world.server_root()), end; it != end; ++it)
        if (boost::filesystem::is_regular_file(it->path()))
            tree["/" + it->path().lexically_relative(world.server_root()).string()] = read_file(it->path());
    const std::string hex = hex_sha256(big);
    const std::string big_path = "/stock/" + hex.substr(0, 2) + "/" + hex;
    const std::size_t cut = 2 * 1024 * 1024;
    std::mutex mutex;
    std::vector<std::string> ranges;  // of the big file's requests
    scripted_peer_t server([&](scripted_peer_t::conn_t& c) {
        const std::string request = c.read_request();
        const std::string path = scripted_peer_t::request_path(request);
        const auto it = tree.find(path);
        if (it == tree.end()) {
            c.send(scripted_peer_t::response(404, "Not Found", ""));
            return;
        }
        if (path != big_path) {
            c.send(scripted_peer_t::response(200, "OK", it->second));
            return;
        }
        bool first = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            first = ranges.empty();
            ranges.push_back(scripted_peer_t::header_value(request, "Range"));
        }
        if (first) {
            c.send(scripted_peer_t::ranged_response(request, big, "\"1\"", cut));
            c.wait_close(60s);
            return;
        }
        c.send(scripted_peer_t::ranged_response(request, big, "\"1\""));
    });
    world.point_zone_at("BASE", "http://127.0.0.1:" + std::to_string(server.port()) + "/bases/");
    start_ready(world);
    configd_->start_update();
    ASSERT_TRUE(wait_for(from_service_t::START_UPDATE_RESPONSE, 10s));
    // The service is killed once the cut part is on disk.
    // The service makes and removes temporaries meanwhile: an entry that is
    // gone ends this look, and the next one sees the tree afresh.
    auto kept_size = [&] {
        std::uint64_t most = 0;
        boost::system::error_code walk;
        for (boost::filesystem::recursive_directory_iterator it(world.dir().path(), walk), end; !walk && it != end;
             it.increment(walk)) {
            boost::system::error_code ec;
            const auto size = boost::filesystem::file_size(it->path(), ec);
            if (!ec && it->path().filename().string().compare(0, 9, ".partial.") == 0)
                most = std::max<std::uint64_t>(most, size);
        }
        return most;
    };
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (kept_size() < cut && std::chrono::steady_clock::now() < end)
        try {
            configd_->serve_one(50ms);
        } catch (const tavik_tools::peer_timeout_t&) {
        }
    ASSERT_EQ(cut, kept_size()) << log();
    service_->send_signal(SIGKILL);
    configd_.reset();
    service_.reset();

    start_ready(world);
    auto outcome = configd_->run_update(std::nullopt, 60s);
    ASSERT_TRUE(outcome.started) << log();
    EXPECT_FALSE(outcome.error) << outcome.error->what() << "\n" << log();
    ASSERT_TRUE(outcome.install);
    EXPECT_EQ(world.missing_files(), std::vector<std::string>{});
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ((std::vector<std::string>{"", "bytes=" + std::to_string(cut) + "-"}), ranges);
}

TEST_F(ServiceMonitorTest, stop_with_nothing_running_is_answered_not_ready) {
    service_world_t world({make_zone("BASE", 1)}, false);
    start_ready(world);
    configd_->stop_update();
    expect_refused(wait_for(from_service_t::STOP_UPDATE_RESPONSE, 10s), kx::EC_NOT_READY);
}

TEST_F(ServiceMonitorTest, starts_sent_before_the_configuration_are_answered_at_the_first_start) {
    service_world_t world({make_zone("BASE", 3)}, false);
    const auto source = world.dir() / "offline";
    write_offline_tree(source, installation_t::offline_dir("BASE"), world.zones()[0]);
    configd_settings_t settings;
    settings.config = world.config();
    settings.hold = {from_service_t::GET_CONFIG_REQUEST};
    start(world, settings);
    // This is the last request of the handshake, so the request for the configuration is out as
    // well when the two starts are sent.
    ASSERT_TRUE(wait_for(from_service_t::GET_SYSTEM_UUID_REQUEST, 10s));
    configd_->start_update(source.string());
    configd_->start_update(source.string());
    // Nothing is answered while the service has no configuration.
    EXPECT_THROW(configd_->serve_until([](const from_service_t&) { return true; }, 500ms),
                 tavik_tools::peer_timeout_t);
    configd_->answer_config(settings.config, 1);
    ASSERT_TRUE(wait_for(from_service_t::MY_INFO_NOTIFICATION, 20s))
        << log();
    const auto got = without_stats(configd_->received());
    const int first = index_of(got, from_service_t::START_UPDATE_RESPONSE);
    // Searching from first + 1 avoids finding the first answer again. If there is none, first + 1
    // is 0, the search covers the whole list and gives -1 too, and the checks below fail.
    const int second = index_of(got, from_service_t::START_UPDATE_RESPONSE, first + 1);
    const int info = index_of(got, from_service_t::MY_INFO_NOTIFICATION);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    EXPECT_LT(second, info);
    EXPECT_FALSE(got[first].has_error());
    ASSERT_TRUE(got[second].has_error());
    EXPECT_EQ(got[second].error().code(), kx::EC_ALREADY_IN_PROGRESS);
}

TEST_F(ServiceMonitorTest, a_refused_installation_plans_a_retry_and_then_reports_the_failure) {
    service_world_t world({make_zone("BASE", 3)});
    configd_settings_t settings;
    settings.config = world.config();
    // world.config() sets this interval to 0, which plans no runs. The intervals are in
    // milliseconds: 3600 s and 600 s lie far enough apart for the planned time to show which of
    // them was used.
    settings.config.set_update_interval(3600000);
    settings.config.set_retry_interval(600000);
    settings.config.set_max_retries(3);
    settings.install_answer = [](const kx::InstallRequest&) {
        kx::Error error;
        error.set_code(kx::EC_PERMISSION_DENIED);
        return std::optional<kx::Error>(error);
    };
    // The scheduler's initial run starts at the first start.
    start(world, settings);
    auto failure = wait_for(from_service_t::UPDATE_ERROR_NOTIFICATION, 60s);
    const std::time_t now = std::time(nullptr);
    ASSERT_TRUE(failure) << log();
    EXPECT_EQ(failure->error().code(), kx::EC_PERMISSION_DENIED);
    EXPECT_EQ(failure->error().what(), "cannot install updates: Permission denied");
    // Statistics can arrive at any moment and would shift the positions compared below. Without
    // them the error that ended the wait is last, at size - 1, and the schedule has to be at size
    // - 2.
    const auto got = without_stats(configd_->received());
    const int install = index_of(got, from_service_t::INSTALL_UPDATES_REQUEST);
    const int schedule = index_of(got, from_service_t::UPDATE_SCHEDULE_NOTIFICATION, install);
    ASSERT_GE(install, 0);
    ASSERT_GE(schedule, 0) << "no schedule after the run";
    EXPECT_EQ(schedule, static_cast<int>(got.size()) - 2);  // right before the error
    const auto planned = static_cast<std::int64_t>(got[schedule].next_update_time());
    // The plan was made shortly before now was read, so the lower limit is the wider one. With now
    // = 1000, 1590 to 1601 passes, while a plan by the update interval would lie near 4600.
    EXPECT_GE(planned, now + 600 - 10);
    EXPECT_LE(planned, now + 600 + 1);
}

TEST_F(ServiceMonitorTest, sighup_fetches_the_configuration_again_and_announces_the_new_revision) {
    service_world_t world({make_zone("BASE", 2)}, false);
    start_ready(world);
    kx::UpdateConfig next = world.config();
    next.set_network_timeout(20000);
    configd_->set_config(next, 9);
    const std::size_t before = configd_->received().size();
    service_->send_signal(SIGHUP);
    auto info = wait_for(from_service_t::MY_INFO_NOTIFICATION, 20s);
    ASSERT_TRUE(info) << log();
    EXPECT_EQ(info->config_revision(), 9u);
    // The handshake already contains a GET_CONFIG_REQUEST. Searching from before accepts only one
    // that was sent after the signal.
    EXPECT_GE(index_of(configd_->received(), from_service_t::GET_CONFIG_REQUEST, before), 0);
    EXPECT_TRUE(service_->wait_stderr("Notice: SIGHUP received, config will be ordered from ConfigD", 10s));
    EXPECT_EQ(service_->wait_exit(200ms), std::nullopt);
}

TEST_F(ServiceMonitorTest, two_sighups_are_answered_in_the_order_of_their_requests) {
    service_world_t world({make_zone("BASE", 2)}, false);
    configd_settings_t settings;
    settings.config = world.config();
    start_ready(world, settings);
    // The first peer answered the handshake. A new one, which holds the request back, takes over
    // the same process so that both later requests are open at the same time.
    configd_.reset();
    settings.hold = {from_service_t::GET_CONFIG_REQUEST};
    configd_ = std::make_unique<configd_peer_t>(*service_, settings);
    for (int i = 0; i < 2; ++i) {
        service_->send_signal(SIGHUP);
        // Each request is awaited before the next signal is sent. A standard signal raised again
        // while it is still pending is delivered once, and the second request would then be
        // missing.
        ASSERT_TRUE(wait_for(from_service_t::GET_CONFIG_REQUEST)) << log();
    }
    kx::UpdateConfig first = world.config(), second = world.config();
    first.set_network_timeout(11000);
    second.set_network_timeout(12000);
    // The answers carry revisions 3 and 4 in the order of the requests, so the revisions announced
    // below show whether that order was kept.
    configd_->answer_config(first, 3);
    configd_->answer_config(second, 4);
    auto a = wait_for(from_service_t::MY_INFO_NOTIFICATION, 20s);
    auto b = wait_for(from_service_t::MY_INFO_NOTIFICATION, 20s);
    ASSERT_TRUE(a && b) << log();
    EXPECT_EQ(a->config_revision(), 3u);
    EXPECT_EQ(b->config_revision(), 4u);
}

TEST_F(ServiceMonitorTest, a_new_configuration_that_plans_a_run_announces_it_before_my_info) {
    service_world_t world({make_zone("BASE", 2)});
    start_ready(world);
    kx::UpdateConfig next = world.config();
    // The service started with an interval of 0 and thus without a plan, so the schedule looked
    // for below has to come from this change.
    next.set_update_interval(3600000);
    configd_->set_config(next, 2);
    const std::size_t before = configd_->received().size();
    service_->send_signal(SIGHUP);
    ASSERT_TRUE(wait_for(from_service_t::MY_INFO_NOTIFICATION, 20s)) << log();
    const std::time_t now = std::time(nullptr);
    // start_ready already left a MY_INFO_NOTIFICATION in the list. The slice begins at before, so
    // the order is compared within this reload only.
    const auto got = without_stats({configd_->received().begin() + before, configd_->received().end()});
    const int schedule = index_of(got, from_service_t::UPDATE_SCHEDULE_NOTIFICATION);
    ASSERT_GE(schedule, 0) << log();
    EXPECT_LT(schedule, index_of(got, from_service_t::MY_INFO_NOTIFICATION));
    // No run has ended yet: the plan is one second ahead.
    const auto planned = static_cast<std::int64_t>(got[schedule].next_update_time());
    // With now = 1000, 995 to 1002 passes; a plan a full interval ahead would lie near 4600 and
    // fail.
    EXPECT_GE(planned, now - 5);
    EXPECT_LE(planned, now + 2);
}

// Waits (at most a second, as a rule) until the clock's second lies past the
// change time of every installed file of the world.
bool wait_past_change_times(const service_world_t& world) {
    std::time_t newest = 0;
    for (const auto& zone : world.zones())
        for (const auto& file : zone.files) {
            struct stat st {};
            if (::stat(world.installed(zone, file.name).c_str(), &st) == 0)
                newest = std::max(newest, st.st_ctime);
        }
    return poll_until([] { return std::time(nullptr); }, [newest](std::time_t now) { return now > newest; }, 5s) >
           newest;
}

TEST_F(ServiceMonitorTest, sigterm_saves_the_hash_cache_with_mode_0600_and_exits_with_107) {
    service_world_t world({make_zone("BASE", 5)});
    start_ready(world);
    // The second run finds every file installed and current: their digests are
    // cached, but only for files changed before the second of the hashing.
    for (int run = 0; run < 2; ++run) {
        auto outcome = configd_->run_update(std::nullopt, 60s);
        ASSERT_TRUE(outcome.started && !outcome.error) << log();
        if (run == 0) {
            ASSERT_TRUE(wait_past_change_times(world)) << "the clock stands still";
        }
    }
    const auto cache = world.inst().update_dir() / "tavik-update.cache";
    boost::filesystem::remove(cache);
    service_->send_signal(SIGTERM);
    EXPECT_EQ(exit_status(*service_), kx::EC_APP_TERMINATED);
    struct stat st {};
    ASSERT_EQ(::stat(cache.c_str(), &st), 0) << log();
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    upd::Cache saved;
    ASSERT_TRUE(saved.ParseFromString(read_file(cache)));
    EXPECT_GE(saved.crcs_size(), 5);
}

}  // namespace
