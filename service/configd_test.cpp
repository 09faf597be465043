/*
 * Exercises configd_t against a peer that holds the other end of its socket, with the test turning
 * the io_context itself. A test opens requests on the link, writes framed messages as ConfigD
 * would, and runs the loop until an answer, a callback or a failure shows up. An exception that
 * leaves the loop is kept in the peer's failure record, where its code and text are read. Tests
 * that look at later messages first drain the opening ones, because the next read would otherwise
 * return one of those.
 */
#include "service/configd.hpp"

#include <signal.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "framework/errors.hpp"
#include "schemas/update_appinfo.pb.h"
#include "service/scheduler.hpp"
#include "service/stat_store.hpp"
#include "service/update_store.hpp"
#include "service/zone_store.hpp"
#include "tests/support/capture_log.hpp"
#include "tests/support/failure.hpp"
#include "tests/support/ipc_test_peer.hpp"
#include "tests/support/temp_dir.hpp"
#include "update/cache_store.hpp"

namespace {

using in_t = kx::Configd2UpdateMessage;
using out_t = kx::Update2ConfigdMessage;
using std::chrono::milliseconds;

// The names take the link's view: in_t is what the peer writes and the link reads, out_t the
// reverse.
in_t incoming(in_t::MessageTag tag) {
    in_t m;
    m.set_tag(tag);
    return m;
}

// A complete answer as long as the revision is not 0: the link treats an explicit 0 as a protocol
// violation, just like an absent one.
in_t config_response(std::uint32_t revision, const std::string& update_dir = "/var/tmp/upd") {
    in_t m = incoming(in_t::GET_CONFIG_RESPONSE);
    m.mutable_config()->set_update_dir(update_dir);
    m.set_config_revision(revision);
    return m;
}

// The link and its peer share io_, so nothing moves until a test runs it through the peer's
// helpers. configs_ and uuids_ collect what the handshake callbacks receive, in arrival order.
class ConfigdTest : public ::testing::Test {
protected:
    // SIGPIPE is ignored because a write to a socket whose other end has closed would otherwise
    // kill the test process instead of returning an error.
    void SetUp() override {
        ::signal(SIGPIPE, SIG_IGN);
        log_ = tavik_test::capture_log_t::install();
        link_ = upd::configd_t::create(io_, peer_.link_fd());
    }
    void TearDown() override { link_.reset(); }

    // Runs the loop while it waits and returns nothing when the limit passes. Checks for silence
    // pass a short limit, since they wait it out in full when they succeed.
    std::optional<out_t> next(milliseconds limit = std::chrono::seconds(10)) { return peer_.read<out_t>(io_, limit); }

    // Reads the three messages every link sends first.
    void take_handshake() {
        link_->request_config([this](const kx::UpdateConfig& c, std::uint32_t r) {
            configs_.push_back(c.update_dir() + "@" + std::to_string(r));
        });
        link_->request_system_uuid([this](const std::string& uuid) { uuids_.push_back(uuid); });
        // A failed ASSERT in this helper leaves the helper only; the calling test goes on.
        for (auto tag : {out_t::SUBSCRIBE_TO_APPINFO, out_t::GET_CONFIG_REQUEST, out_t::GET_SYSTEM_UUID_REQUEST}) {
            auto m = next();
            ASSERT_TRUE(m);
            EXPECT_EQ(m->tag(), tag);
        }
    }

    bool has_line(const std::string& line) { return log_->count(line) > 0; }

    boost::asio::io_context io_;
    tavik_test::ipc_test_peer_t peer_;
    std::shared_ptr<tavik_test::capture_log_t> log_;
    std::shared_ptr<upd::configd_t> link_;
    std::vector<std::string> configs_;
    std::vector<std::string> uuids_;
};

TEST_F(ConfigdTest, the_handshake_is_subscribe_then_config_then_uuid_byte_for_byte) {
    link_->request_config([](const kx::UpdateConfig&, std::uint32_t) {});
    link_->request_system_uuid([](const std::string&) {});
    std::string bytes;
    ASSERT_TRUE(peer_.run_until(io_, [&] {
        bytes += peer_.received_bytes();
        return bytes.size() >= 18;
    }));
    // Three frames of length 2, each the tag field alone: 2, 1, 20.
    const std::string expected("\x02\x00\x00\x00\x08\x02"
                               "\x02\x00\x00\x00\x08\x01"
                               "\x02\x00\x00\x00\x08\x14",
                               18);
    // The expected string is built with its length given, since the zero bytes in the length
    // fields would otherwise end it at the first one.
    EXPECT_EQ(bytes, expected);
}

TEST_F(ConfigdTest, configuration_answers_go_to_the_oldest_open_request_first) {
    take_handshake();
    // A second request while the first is still open. Order alone pairs answers with callbacks, so
    // revision 7 goes to the handshake's callback and 8 to this one.
    link_->request_config([this](const kx::UpdateConfig& c, std::uint32_t r) {
        configs_.push_back("second " + c.update_dir() + "@" + std::to_string(r));
    });
    ASSERT_EQ(next()->tag(), out_t::GET_CONFIG_REQUEST);
    peer_.write(config_response(7, "/a"));
    peer_.write(config_response(8, "/b"));
    in_t uuid = incoming(in_t::GET_SYSTEM_UUID_RESPONSE);
    uuid.set_system_uuid("0f2c");
    peer_.write(uuid);
    ASSERT_TRUE(peer_.run_until(io_, [&] { return configs_.size() == 2 && uuids_.size() == 1; }));
    EXPECT_EQ(configs_, (std::vector<std::string>{"/a@7", "second /b@8"}));
    EXPECT_EQ(uuids_, std::vector<std::string>{"0f2c"});
    EXPECT_FALSE(peer_.failure);
}

TEST_F(ConfigdTest, appinfo_records_are_passed_on_the_signal) {
    take_handshake();
    int records = 0;
    link_->appinfo.connect([&](const google::protobuf::RepeatedPtrField<kx::AppInfo>& r) { records = r.size(); });
    in_t m = incoming(in_t::APPINFO_NOTIFICATION);
    for (int pid : {100, 101}) {
        kx::AppInfo* info = m.add_appinfo();
        info->set_app(kx::APP_UPDATE);
        info->set_pid(pid);
    }
    peer_.write(m);
    ASSERT_TRUE(peer_.run_until(io_, [&] { return records == 2; }));
}

struct bad_input_t {
    const char* name;
    std::function<std::string()> bytes;  // what the peer writes
    bool bare_code;                      // a bare kx::ErrorCode ends the loop
    int code;
    std::string text;      // the exception's text, for a coded failure
    std::string log_line;  // a line the link logs first, or empty
};

std::string framed(const in_t& m) { return tavik_test::ipc_test_peer_t::frame(m.SerializeAsString()); }

TEST_F(ConfigdTest, bad_messages_and_link_failures_end_the_loop_with_their_codes) {
    const std::string protocol = ": Protocol violation [kx.Error:12]";
    const std::string unexpected = ": Unexpected IPC message [kx.Error:11]";
    // Raw bodies are protobuf wire bytes. \x08 is the key of field 1, the tag, so \x08\x63 gives
    // tag 99, and \x1a\x01x is field 3 with one byte and no tag. In the error row, \xa2\x1f is the
    // key 4002, that is 500 * 8 + 2: field 500, length-delimited, followed by length 0.
    const std::vector<bad_input_t> cases = {
        {"revision 0", [] { return framed(config_response(0)); }, false, 12, "GET_CONFIG_RESPONSE" + protocol, ""},
        {"no config",
         [] {
             in_t m = incoming(in_t::GET_CONFIG_RESPONSE);
             m.set_config_revision(3);
             return framed(m);
         },
         false, 12, "GET_CONFIG_RESPONSE" + protocol, ""},
        {"no revision",
         [] {
             // mutable_config marks the config as present although it is empty, which leaves the
             // revision as the only thing wrong.
             in_t m = incoming(in_t::GET_CONFIG_RESPONSE);
             m.mutable_config();
             return framed(m);
         },
         false, 12, "GET_CONFIG_RESPONSE" + protocol, ""},
        {"second config answer", [] { return framed(config_response(1)) + framed(config_response(2)); }, false, 11,
         "GET_CONFIG_RESPONSE" + unexpected, ""},
        {"empty appinfo", [] { return framed(incoming(in_t::APPINFO_NOTIFICATION)); }, false, 12,
         "APPINFO_NOTIFICATION" + protocol, ""},
        {"uuid missing", [] { return framed(incoming(in_t::GET_SYSTEM_UUID_RESPONSE)); }, false, 12,
         "GET_SYSTEM_UUID_RESPONSE" + protocol, ""},
        {"second uuid answer",
         [] {
             // The first copy takes the one open callback and the second finds none, so the code
             // is 11 rather than 12 although the message itself is well formed.
             in_t m = incoming(in_t::GET_SYSTEM_UUID_RESPONSE);
             m.set_system_uuid("u");
             return framed(m) + framed(m);
         },
         false, 11, "GET_SYSTEM_UUID_RESPONSE" + unexpected, ""},
        {"meshd answer", [] { return framed(incoming(in_t::GET_MESHD_RESPONSE)); }, false, 11,
         "GET_MESHD_RESPONSE" + unexpected, ""},
        {"install answer unasked", [] { return framed(incoming(in_t::INSTALL_UPDATES_RESPONSE)); }, false, 11,
         "INSTALL_UPDATES_RESPONSE" + unexpected, ""},
        {"body does not parse", [] { return tavik_test::ipc_test_peer_t::frame("\xff\xff\xff"); }, true, 1, "",
         "Error: Invalid IPC message format"},
        {"no tag", [] { return tavik_test::ipc_test_peer_t::frame(std::string("\x1a\x01x", 3)); }, true, 1, "",
         "Error: Invalid IPC message format"},
        {"unknown tag", [] { return tavik_test::ipc_test_peer_t::frame(std::string("\x08\x63", 2)); }, true, 1, "",
         "Error: Invalid IPC message format"},
        {"error without code",
         [] {
             // tag START_UPDATE_REQUEST, then field 500 (error) as an empty message
             return tavik_test::ipc_test_peer_t::frame(std::string("\x08\x06\xa2\x1f\x00", 5));
         },
         true, 1, "", "Error: Invalid IPC message format"},
        {"zero-length frame", [] { return std::string(4, '\0'); }, true, 1, "",
         "Error: Monitor IPC error: Invalid IPC message size"},
        {"frame above the limit",
         [] {
             // One byte over 64 MiB, 67108865. Only these four length bytes are written, so the
             // refusal has to come from the length itself, before a body is read.
             const std::uint32_t n = 64u * 1024u * 1024u + 1u;
             return std::string(reinterpret_cast<const char*>(&n), 4);
         },
         true, 1, "", "Error: Monitor IPC error: Invalid IPC message size"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets its own loop, peer and link, because its failure ends the loop. The log
        // capture is shared with the fixture, so it is cleared to make the count of 1 below hold.
        boost::asio::io_context io;
        tavik_test::ipc_test_peer_t peer;
        log_->clear();
        auto link = upd::configd_t::create(io, peer.link_fd());
        // Opens exactly one request of each of these two kinds and no install request, which is
        // what makes a second answer, or a first install answer, unexpected.
        link->request_config([](const kx::UpdateConfig&, std::uint32_t) {});
        link->request_system_uuid([](const std::string&) {});
        peer.write_raw(c.bytes());
        peer.run_until(io, [] { return false; }, milliseconds(5000));
        ASSERT_TRUE(peer.failure);
        EXPECT_EQ(peer.failure->bare_code, c.bare_code);
        EXPECT_EQ(peer.failure->code, c.code);
        if (!c.bare_code) {
            EXPECT_EQ(peer.failure->text, c.text);
        }
        if (!c.log_line.empty()) {
            EXPECT_EQ(log_->count(c.log_line), 1u) << ::testing::PrintToString(log_->lines());
        }
    }
}

TEST_F(ConfigdTest, the_peer_closing_its_end_ends_the_loop_with_code_1) {
    take_handshake();
    peer_.close();
    peer_.run_for(io_, milliseconds(5000));
    ASSERT_TRUE(peer_.failure);
    EXPECT_TRUE(peer_.failure->bare_code);
    EXPECT_EQ(peer_.failure->code, kx::EC_MONITOR_IPC_ERROR);
    EXPECT_TRUE(has_line("Error: Monitor IPC error: End of file")) << ::testing::PrintToString(log_->lines());
}

TEST_F(ConfigdTest, an_install_request_carries_its_lists_in_order_and_logs_their_lengths) {
    take_handshake();
    link_->request_install({{"/u/a.tmp", "/base/a"}, {"/u/b.tmp", "/base/b"}}, {"/base/old"}, {"/base/c"},
                           [](std::exception_ptr) {});
    auto m = next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->tag(), out_t::INSTALL_UPDATES_REQUEST);
    ASSERT_TRUE(m->has_install());
    const auto& install = m->install();
    ASSERT_EQ(install.to_place_size(), 2);
    EXPECT_EQ(install.to_place(0).source(), "/u/a.tmp");
    EXPECT_EQ(install.to_place(0).destination(), "/base/a");
    EXPECT_EQ(install.to_place(1).destination(), "/base/b");
    ASSERT_EQ(install.to_remove_size(), 1);
    EXPECT_EQ(install.to_remove(0), "/base/old");
    ASSERT_EQ(install.up_to_date_size(), 1);
    EXPECT_EQ(install.up_to_date(0), "/base/c");
    // Nothing else travels with the tag.
    out_t bare = *m;
    // A tag below 128 takes one key byte and one value byte. With install cleared the message must
    // shrink to those 2 bytes, so another field set by mistake would show in the size.
    bare.clear_install();
    EXPECT_EQ(bare.ByteSizeLong(), 2u);
    EXPECT_TRUE(has_line("Debug: Monitor: removed 1, updated 2, up to date 1"));
}

TEST_F(ConfigdTest, install_answers_reach_their_callbacks_in_order_with_the_failure_texts) {
    take_handshake();
    // failure_of turns the rethrown exception into a code and a text, and reports EC_OK when
    // nothing is thrown, which is how a null exception pointer appears in results[2].
    std::vector<tavik_test::failure_t> results;
    std::vector<std::string> categories;
    for (int i = 0; i < 3; ++i)
        link_->request_install({}, {}, {}, [&](std::exception_ptr e) {
            results.push_back(tavik_test::failure_of([&] {
                if (e)
                    std::rethrow_exception(e);
            }));
            categories.push_back(e ? exception_ptr_to_error_code(e).category().name() : "");
        });
    // The same message is sent twice. With a code alone the text after the prefix is the code's
    // own, "Permission denied"; once what is set, "disk full" takes its place.
    in_t refused = incoming(in_t::INSTALL_UPDATES_RESPONSE);
    refused.mutable_error()->set_code(kx::EC_PERMISSION_DENIED);
    peer_.write(refused);
    refused.mutable_error()->set_what("disk full");
    peer_.write(refused);
    peer_.write(incoming(in_t::INSTALL_UPDATES_RESPONSE));
    ASSERT_TRUE(peer_.run_until(io_, [&] { return results.size() == 3; }));
    EXPECT_EQ(results[0].code, kx::EC_PERMISSION_DENIED);
    EXPECT_EQ(results[0].text, "cannot install updates: Permission denied");
    EXPECT_EQ(results[1].text, "cannot install updates: disk full");
    EXPECT_EQ(results[2].code, kx::EC_OK);
    EXPECT_EQ(categories[0], "kx.Error");
}

TEST_F(ConfigdTest, a_request_too_large_to_send_throws_and_keeps_no_callback) {
    take_handshake();
    // The path alone fills the 64 MiB limit, so the tag and the field headers around it push the
    // message over.
    const std::string huge(64u * 1024u * 1024u, 'p');
    bool called = false;
    EXPECT_THROW(link_->request_install({}, {huge}, {}, [&](std::exception_ptr) { called = true; }),
                 boost::system::system_error);
    // An unasked answer is the probe: had the failed request left its callback queued, this would
    // call it; instead the queue is empty and the link fails with EC_UNEXPECTED_MESSAGE.
    peer_.write(incoming(in_t::INSTALL_UPDATES_RESPONSE));
    peer_.run_for(io_, milliseconds(3000));
    ASSERT_TRUE(peer_.failure);
    EXPECT_EQ(peer_.failure->code, kx::EC_UNEXPECTED_MESSAGE);
    EXPECT_FALSE(called);
}

TEST_F(ConfigdTest, before_attach_starts_wait_and_stops_are_answered_not_ready) {
    take_handshake();
    in_t start = incoming(in_t::START_UPDATE_REQUEST);
    start.set_from("/mnt/updates");
    // The start is written first, yet the first message read is the stop's answer: without an
    // update store a start is queued silently, while a stop is refused at once with the code
    // alone.
    peer_.write(start);
    peer_.write(incoming(in_t::STOP_UPDATE_REQUEST));
    auto m = next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->tag(), out_t::STOP_UPDATE_RESPONSE);
    ASSERT_TRUE(m->has_error());
    EXPECT_EQ(m->error().code(), kx::EC_NOT_READY);
    EXPECT_FALSE(m->error().has_what());
    EXPECT_FALSE(next(milliseconds(300)));
    EXPECT_FALSE(peer_.failure);
}

TEST_F(ConfigdTest, notifications_carry_only_their_own_fields) {
    take_handshake();
    kx::UpdateAppStat stat;
    stat.set_bytes_sent(5);
    stat.set_bytes_received(6);
    kx::UpdateCheckProgress check;
    check.set_bytes_to_check(10);
    check.set_bytes_checked(4);
    kx::UpdateDownloadProgress download;
    download.set_files_to_process(2);
    download.set_files_processed(1);
    download.set_bytes_to_process(100);
    download.set_bytes_processed(50);
    kx::UpdatePrepareProgress prepare;
    prepare.add_skipped_zones()->set_zone_name("KXS");
    prepare.mutable_skipped_zones(0)->mutable_reason()->set_code(kx::EC_NO_UPDATE_SERVERS);

    link_->send_my_info(kx::UpdateAppInfo(), 42);
    link_->send_schedule(-1);
    link_->send_schedule(1700000000);
    link_->send_stat(stat);
    // A null error is a run that succeeded and sends nothing, so the nine calls here produce eight
    // messages; the wait after the loop confirms there is no ninth.
    link_->send_update_error(nullptr, upd::worker_t::update_info_t());
    link_->send_update_error(std::make_exception_ptr(cf_proto_exception_t(kx::EC_NO_UPDATE_SERVERS, "no servers")),
                             upd::worker_t::update_info_t());
    link_->on_prepare_progress(prepare);
    link_->on_check_progress(check);
    link_->on_download_progress(download);

    std::vector<out_t> got;
    for (int i = 0; i < 8; ++i) {
        auto m = next();
        ASSERT_TRUE(m) << i;
        got.push_back(*m);
    }
    EXPECT_FALSE(next(milliseconds(200)));

    EXPECT_EQ(got[0].tag(), out_t::MY_INFO_NOTIFICATION);
    EXPECT_TRUE(got[0].has_info());
    EXPECT_EQ(got[0].config_revision(), 42u);
    EXPECT_EQ(got[1].tag(), out_t::UPDATE_SCHEDULE_NOTIFICATION);
    EXPECT_EQ(got[1].next_update_time(), 0xffffffffffffffffull);  // widened with its sign
    EXPECT_EQ(got[2].next_update_time(), 1700000000u);
    EXPECT_EQ(got[3].tag(), out_t::MY_STAT_NOTIFICATION);
    EXPECT_EQ(got[3].stat().bytes_received(), 6u);
    EXPECT_EQ(got[4].tag(), out_t::UPDATE_ERROR_NOTIFICATION);
    EXPECT_EQ(got[4].error().code(), kx::EC_NO_UPDATE_SERVERS);
    EXPECT_EQ(got[4].error().what(), "no servers");
    // The three progress kinds share one tag, so the field that is set is what tells them apart.
    for (int i = 5; i < 8; ++i)
        EXPECT_EQ(got[i].tag(), out_t::UPDATE_PROGRESS_NOTIFICATION);
    EXPECT_TRUE(got[5].has_prepare() && !got[5].has_check() && !got[5].has_download());
    EXPECT_TRUE(!got[6].has_prepare() && got[6].has_check() && !got[6].has_download());
    EXPECT_EQ(got[6].check().bytes_checked(), 4u);
    EXPECT_TRUE(!got[7].has_prepare() && !got[7].has_check() && got[7].has_download());
    EXPECT_EQ(got[7].download().bytes_processed(), 50u);
}

TEST_F(ConfigdTest, starts_that_came_early_are_answered_at_attach_oldest_first) {
    take_handshake();
    peer_.write(incoming(in_t::START_UPDATE_REQUEST));
    peer_.write(incoming(in_t::START_UPDATE_REQUEST));
    peer_.run_for(io_, milliseconds(200));
    EXPECT_FALSE(next(milliseconds(100)));

    // No zone is enabled: a run starts and has nothing to fetch.
    tavik_test::temp_dir_t dir;
    kx::UpdateConfig config;
    config.set_update_dir(dir.str());
    std::string uuid = "uuid";
    upd::cache_store_t cache;
    cache.set_config(&config);
    upd::zone_store_t zones;
    upd::update_store_t store(io_);
    upd::scheduler_t scheduler(io_);
    upd::stat_store_t stats(io_);
    // configure has to come before attach: attach starts the first queued run on the spot, and the
    // store needs its configuration by then. The objects passed by pointer live until the end of
    // the test.
    store.configure(link_.get(), link_.get(), &config, &uuid, &cache, &zones, &stats);
    link_->attach(&store, &scheduler, &stats);

    auto first = next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->tag(), out_t::START_UPDATE_RESPONSE);
    EXPECT_FALSE(first->has_error());
    auto second = next();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->tag(), out_t::START_UPDATE_RESPONSE);
    // The second request is refused because the first one's run is still open; attach answers both
    // in turn, so the loop has no chance to end that run in between.
    ASSERT_TRUE(second->has_error());
    EXPECT_EQ(second->error().code(), kx::EC_ALREADY_IN_PROGRESS);
    EXPECT_FALSE(second->error().has_what());
}

}  // namespace
