/*
 * Runs the two peer classes against a fake service process whose behaviour is chosen by a script
 * name. Tests start the process, attach a peer, drive it and then check the outcome, the files on
 * disk or the exit status. The fixture supplies a temporary directory and the settings. The peer
 * takes its settings by value, so a test has to change settings_ before constructing it.
 */
#include "tools/configd_peer.hpp"

#include <signal.h>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace fs = boost::filesystem;
using namespace std::chrono_literals;
using namespace tavik_tools;

class ConfigdPeerTest : public ::testing::Test {
protected:
    ConfigdPeerTest() {
        settings_.config.set_update_dir((tmp_ / "update").string());
        settings_.config.set_virus_base_dir((tmp_ / "bases").string());
        fs::create_directories(tmp_ / "update");
        // An existing base file lets the success test check that the installation removes what the
        // new set does not contain.
        tmp_.write("bases/old.avc", "old");
    }

    service_options_t options(const std::string& script, start_role_t role = start_role_t::monitor) {
        service_options_t o;
        o.program = TAVIK_FAKE_SERVICE;
        o.role = role;
        // The script name reaches the child process through its environment, so a single program
        // can act out all the scenarios.
        o.env["FAKE_SERVICE_SCRIPT"] = script;
        return o;
    }

    tavik_test::temp_dir_t tmp_;
    configd_settings_t settings_;
};

TEST_F(ConfigdPeerTest, answers_each_request_in_order_and_installs_the_run) {
    service_process_t service(options("success"));
    configd_peer_t configd(service, settings_);
    ASSERT_TRUE(configd.wait_ready(10s));
    // wait_ready records the messages it passes over, so the subscription that opened the exchange
    // is still at the front.
    EXPECT_EQ(configd.received().at(0).tag(), from_service_t::SUBSCRIBE_TO_APPINFO);
    EXPECT_EQ(configd.open_requests(from_service_t::GET_CONFIG_REQUEST), 0u);
    EXPECT_EQ(configd.open_requests(from_service_t::GET_SYSTEM_UUID_REQUEST), 0u);
    // wait_ready stops at MY_INFO_NOTIFICATION, which is therefore the last message. Its revision
    // 1 is the default config_revision that went out in the configuration answer.
    EXPECT_EQ(configd.received().back().config_revision(), 1u);

    auto outcome = configd.run_update(std::nullopt, 10s);

    EXPECT_TRUE(outcome.started);
    EXPECT_TRUE(outcome.ended);
    EXPECT_FALSE(outcome.error);
    ASSERT_TRUE(outcome.install);
    EXPECT_EQ(outcome.install->placed.size(), 1u);
    EXPECT_EQ(tavik_test::read_file(tmp_ / "bases" / "placed.avc"), "fresh bytes\n");
    EXPECT_FALSE(fs::exists(tmp_ / "bases" / "old.avc"));

    service.send_signal(SIGTERM);
    auto status = service.wait_exit(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 107);
}

// Covers both ways a run can end in error. "refuse" gets its error in the start response, so
// started stays false; "fail" and "outside" are accepted first and end through
// UPDATE_ERROR_NOTIFICATION.
TEST_F(ConfigdPeerTest, a_run_ends_with_its_failure_or_refusal) {
    struct case_t {
        std::string script;
        bool started;
        int code;
    };
    for (const auto& c : {case_t{"fail", true, kx::EC_NO_UPDATE_SERVERS},
                          case_t{"refuse", false, kx::EC_ALREADY_IN_PROGRESS},
                          case_t{"outside", true, kx::EC_PERMISSION_DENIED}}) {
        // Process and peer are new for each case, so no state carries over from one script to the
        // next.
        service_process_t service(options(c.script));
        configd_peer_t configd(service, settings_);
        ASSERT_TRUE(configd.wait_ready(10s)) << c.script;

        auto outcome = configd.run_update(std::nullopt, 10s);

        EXPECT_EQ(outcome.started, c.started) << c.script;
        EXPECT_TRUE(outcome.ended) << c.script;
        ASSERT_TRUE(outcome.error) << c.script;
        EXPECT_EQ(outcome.error->code(), c.code) << c.script;
    }
}

TEST_F(ConfigdPeerTest, held_requests_wait_for_the_test_to_answer) {
    settings_.hold = {from_service_t::GET_CONFIG_REQUEST};
    service_process_t service(options("success"));
    configd_peer_t configd(service, settings_);
    // The service asks for the UUID without waiting for its configuration, so this point is
    // reached with the configuration request still open.
    configd.serve_until([](const from_service_t& m) { return m.tag() == from_service_t::GET_SYSTEM_UUID_REQUEST; },
                        10s);
    EXPECT_EQ(configd.open_requests(from_service_t::GET_CONFIG_REQUEST), 1u);
    // No message for 300 ms shows that the service is waiting for the held answer.
    EXPECT_THROW(configd.serve_one(300ms), peer_timeout_t);

    // Revision 7 differs from the 1 in the settings, so seeing it come back proves that the manual
    // answer was the one used.
    configd.answer_config(settings_.config, 7);
    ASSERT_TRUE(configd.wait_ready(10s));
    EXPECT_EQ(configd.received().back().config_revision(), 7u);
}

TEST_F(ConfigdPeerTest, byte_level_frames_closing_and_exit_status) {
    service_process_t service(options("success"));
    // Raw reads bypass the message layer: first the 4-byte length, then as many bytes as it
    // announces.
    auto first = service.receive_bytes(4, 10s);
    ASSERT_TRUE(first);
    std::uint32_t length;
    std::memcpy(&length, first->data(), 4);
    EXPECT_EQ(length, 2u);  // SUBSCRIBE_TO_APPINFO: tag 2 alone
    // In protobuf encoding, byte 08 is field 1 with a varint value, (1 << 3) | 0, and 02 is that
    // value.
    EXPECT_EQ(*service.receive_bytes(2, 10s), std::string("\x08\x02", 2));
    // The prefix is little-endian and counts the payload alone: "ab" gives 2, and the frame is 6
    // bytes. The explicit size is needed because the string constructor would otherwise stop at
    // the first zero byte.
    EXPECT_EQ(frame("ab"), std::string("\x02\0\0\0ab", 6));

    // A zero length is rejected by the service, which reports it on stderr and exits with status
    // 1.
    service.send_bytes(std::string("\0\0\0\0", 4));
    auto status = service.wait_exit(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 1);
    EXPECT_TRUE(service.wait_stderr("bad frame length", 5s));
    EXPECT_TRUE(service.wait_closed(5s));
}

TEST_F(ConfigdPeerTest, the_service_sees_end_of_file_when_the_socket_closes) {
    service_process_t service(options("success"));
    service.close_socket();
    auto status = service.wait_exit(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 1);
    EXPECT_FALSE(service.socket_open());
}

TEST_F(ConfigdPeerTest, the_control_role_collects_progress_and_finished) {
    service_process_t service(options("success", start_role_t::client));
    ctl_peer_t client(service);
    unsigned seen = 0;
    ctl_observer_t observer;
    observer.on_message = [&](const upd::Update2CtlMessage&) { ++seen; };

    auto outcome = client.run_mirror((tmp_ / "mirror").string(), settings_.config, "uuid", 10s, observer);

    ASSERT_TRUE(outcome.finished);
    // FINISHED carries an error record on success too, so finished being set shows only that the
    // run is over; the code tells how it went.
    EXPECT_EQ(outcome.finished->code(), kx::EC_OK);
    EXPECT_EQ(outcome.finished->what(), "Success");
    // One progress message and FINISHED, both of which pass through the observer.
    EXPECT_EQ(seen, 2u);
    EXPECT_EQ(outcome.received.front().tag(), upd::Update2CtlMessage::DOWNLOAD_PROGRESS);
    // No signal is sent here: in this role the process exits by itself after its one run.
    auto status = service.wait_exit(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 0);
}

TEST_F(ConfigdPeerTest, error_codes_read_as_their_display_text) {
    EXPECT_EQ(error_code_text(94), "No update servers available");
    EXPECT_EQ(error_code_text(0), "Success");
    // A number without an enum value takes the fallback to plain digits.
    EXPECT_EQ(error_code_text(3000), "3000");
}
