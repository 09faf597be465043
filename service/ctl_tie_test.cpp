/*
 * Plays the client against a ctl_tie_t: writes requests, reads back progress and FINISHED, and
 * runs the io_context by hand in between. Requests that reach the callback are copied into
 * requests_, and an exception leaving the loop is read from the peer's failure record. Together
 * the tests fix that one request is accepted, that the end of a run is reported only after its
 * bytes are out, and which codes a broken link ends with.
 */
#include "service/ctl_tie.hpp"

#include <signal.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "framework/cf_proto_exception.hpp"
#include "tests/support/capture_log.hpp"
#include "tests/support/ipc_test_peer.hpp"

namespace {

using in_t = upd::Ctl2UpdateMessage;
using out_t = upd::Update2CtlMessage;
using std::chrono::milliseconds;

// An empty path leaves the field unset rather than setting it to an empty string, so each of the
// three fields can be left out on its own.
in_t mirror_request(const std::string& path = "/srv/mirror", bool with_uuid = true, bool with_config = true) {
    in_t m;
    m.set_tag(in_t::CREATE_MIRROR_REQUEST);
    if (!path.empty())
        m.set_path(path);
    if (with_uuid)
        m.set_system_uuid("6b1e");
    if (with_config)
        m.mutable_config()->set_network_timeout(1234);
    return m;
}

class CtlTieTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::signal(SIGPIPE, SIG_IGN);
        log_ = tavik_test::capture_log_t::install();
        link_ = make_link(io_, peer_);
    }
    void TearDown() override { link_.reset(); }

    // The callback captures the fixture, so links made for other loops and peers also record into
    // requests_.
    std::shared_ptr<upd::ctl_tie_t> make_link(boost::asio::io_context& io, tavik_test::ipc_test_peer_t& peer) {
        auto socket = std::make_shared<upd::ctl_tie_t::socket_t>(io, boost::asio::local::stream_protocol(),
                                                                 peer.link_fd());
        return upd::ctl_tie_t::create(std::move(socket), [this](in_t request) { requests_.push_back(request); });
    }

    boost::asio::io_context io_;
    tavik_test::ipc_test_peer_t peer_;
    std::shared_ptr<tavik_test::capture_log_t> log_;
    std::shared_ptr<upd::ctl_tie_t> link_;
    std::vector<in_t> requests_;
};

TEST_F(CtlTieTest, the_first_request_is_handed_over_whole_and_later_ones_are_ignored) {
    peer_.write(mirror_request("/srv/first"));
    peer_.write(mirror_request("/srv/second"));
    // Nothing should come back, so there is no event to wait for; the loop runs for a fixed time
    // in which both requests are read.
    peer_.run_for(io_, milliseconds(300));
    EXPECT_FALSE(peer_.failure);
    ASSERT_EQ(requests_.size(), 1u);
    EXPECT_EQ(requests_[0].path(), "/srv/first");
    EXPECT_EQ(requests_[0].system_uuid(), "6b1e");
    EXPECT_EQ(requests_[0].config().network_timeout(), 1234u);
    // The client hears nothing but progress and FINISHED.
    EXPECT_EQ(peer_.received_bytes(), "");
}

TEST_F(CtlTieTest, progress_is_forwarded_with_one_field_per_message) {
    kx::UpdatePrepareProgress prepare;
    prepare.add_skipped_zones()->set_zone_name("BASE");
    prepare.mutable_skipped_zones(0)->mutable_reason()->set_code(kx::EC_NO_UPDATE_SERVERS);
    kx::UpdateCheckProgress check;
    check.set_bytes_to_check(8);
    check.set_bytes_checked(2);
    kx::UpdateDownloadProgress download;
    download.set_files_to_process(3);
    download.set_files_processed(1);
    download.set_bytes_to_process(30);
    download.set_bytes_processed(10);
    link_->on_prepare_progress(prepare);
    link_->on_check_progress(check);
    link_->on_download_progress(download);

    auto p = peer_.read<out_t>(io_);
    auto c = peer_.read<out_t>(io_);
    auto d = peer_.read<out_t>(io_);
    ASSERT_TRUE(p && c && d);
    EXPECT_EQ(p->tag(), out_t::PREPARE_PROGRESS);
    EXPECT_EQ(p->prepare_progress().skipped_zones(0).zone_name(), "BASE");
    EXPECT_EQ(c->tag(), out_t::CHECK_PROGRESS);
    EXPECT_EQ(c->check_progress().bytes_checked(), 2u);
    EXPECT_EQ(d->tag(), out_t::DOWNLOAD_PROGRESS);
    EXPECT_EQ(d->download_progress().files_processed(), 1u);
    for (const auto* m : {&*p, &*c, &*d}) {
        // Presence flags count as 0 or 1, so a sum of 1 means a single payload, and the error
        // field is among those that must stay unset.
        int fields = m->has_prepare_progress() + m->has_check_progress() + m->has_download_progress() + m->has_error();
        EXPECT_EQ(fields, 1);
    }
}

TEST_F(CtlTieTest, finished_carries_success_or_the_failure_and_reports_once_it_is_written) {
    struct case_t {
        std::exception_ptr error;
        kx::ErrorCode code;
        std::string what;
    };
    const std::vector<case_t> cases = {
        {nullptr, kx::EC_OK, "Success"},
        {std::make_exception_ptr(cf_proto_exception_t(kx::EC_NO_UPDATE_SERVERS, "Failed to update zones: BASE")),
         kx::EC_NO_UPDATE_SERVERS, "Failed to update zones: BASE"},
    };
    // One link sends FINISHED for both rows in turn, which also shows that the written callback
    // can be set again after it has run.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int written = 0;
        link_->send_finished(c.error, [&] { ++written; });
        EXPECT_EQ(written, 0);  // not before the write has completed
        auto m = peer_.read<out_t>(io_);
        ASSERT_TRUE(m);
        ASSERT_TRUE(peer_.run_until(io_, [&] { return written == 1; }));
        EXPECT_EQ(m->tag(), out_t::FINISHED);
        ASSERT_TRUE(m->has_error());
        EXPECT_EQ(m->error().code(), c.code);
        EXPECT_EQ(m->error().what(), c.what);
        // Further turns of the loop give a repeated callback a chance to show; the count has to
        // stay 1.
        peer_.run_for(io_, milliseconds(50));
        EXPECT_EQ(written, 1);
    }
}

TEST_F(CtlTieTest, finished_behind_a_large_backlog_is_reported_only_after_all_of_it) {
    // More than the socket buffer holds: the writes complete over several turns.
    kx::UpdateDownloadProgress download;
    download.set_files_to_process(1);
    download.set_files_processed(0);
    download.set_bytes_to_process(1);
    download.set_bytes_processed(0);
    // 1 << 20 is 1048576 bytes, so the eight reports hold 8 MiB that must leave before FINISHED,
    // the ninth message.
    download.set_current_file(std::string(1 << 20, 'f'));
    for (int i = 0; i < 8; ++i)
        link_->on_download_progress(download);
    bool written = false;
    link_->send_finished(nullptr, [&] { written = true; });
    int messages = 0;
    bool finished = false;
    while (!finished) {
        auto m = peer_.read<out_t>(io_);
        ASSERT_TRUE(m);
        ++messages;
        finished = m->tag() == out_t::FINISHED;
        if (!finished) {
            EXPECT_FALSE(written);
        }
    }
    EXPECT_EQ(messages, 9);
    // The peer can read the last bytes before the link's write handler has run, so the loop may
    // need further turns here.
    EXPECT_TRUE(peer_.run_until(io_, [&] { return written; }));
}

TEST_F(CtlTieTest, bad_requests_and_link_failures_end_the_loop_with_their_codes) {
    struct case_t {
        const char* name;
        std::function<std::string()> bytes;
        bool bare_code;
        int code;
        std::string log_line;
    };
    // The partial form skips the check for missing required fields, so incomplete requests can be
    // put on the wire.
    auto framed = [](const in_t& m) { return tavik_test::ipc_test_peer_t::frame(m.SerializePartialAsString()); };
    // In the raw bodies \x08\x02 is field 1, the tag, with value 2, and \x12\x01m is field 2 with
    // one byte and no tag. Both fail while parsing; the incomplete requests parse and fail at the
    // field checks, hence 12 instead of 1.
    const std::vector<case_t> cases = {
        {"no system_uuid", [&] { return framed(mirror_request("/m", false)); }, false, 12, ""},
        {"no path", [&] { return framed(mirror_request("")); }, false, 12, ""},
        {"no config", [&] { return framed(mirror_request("/m", true, false)); }, false, 12, ""},
        {"tag outside the enumeration", [] { return tavik_test::ipc_test_peer_t::frame(std::string("\x08\x02", 2)); },
         true, 1, "Error: Invalid IPC message format"},
        {"no tag", [] { return tavik_test::ipc_test_peer_t::frame(std::string("\x12\x01m", 3)); }, true, 1,
         "Error: Invalid IPC message format"},
        {"zero-length frame", [] { return std::string(4, '\0'); }, true, 1,
         "Error: Ctl IPC error: Invalid IPC message size"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boost::asio::io_context io;
        tavik_test::ipc_test_peer_t peer;
        log_->clear();
        // Shared with the fixture and filled by each row's link, so it is emptied to let the check
        // at the end show that this row's request never reached the callback.
        requests_.clear();
        auto link = make_link(io, peer);
        peer.write_raw(c.bytes());
        peer.run_for(io, milliseconds(5000));
        ASSERT_TRUE(peer.failure);
        EXPECT_EQ(peer.failure->bare_code, c.bare_code);
        EXPECT_EQ(peer.failure->code, c.code);
        if (!c.bare_code) {
            EXPECT_EQ(peer.failure->text, "Protocol violation [kx.Error:12]");
        }
        if (!c.log_line.empty()) {
            EXPECT_EQ(log_->count(c.log_line), 1u) << ::testing::PrintToString(log_->lines());
        }
        EXPECT_TRUE(requests_.empty());
    }
}

// The end of file arrives through on_error, which logs it once and throws the same code as for a
// bad frame size.
TEST_F(CtlTieTest, the_client_closing_its_end_ends_the_loop_with_code_1) {
    peer_.close();
    peer_.run_for(io_, milliseconds(5000));
    ASSERT_TRUE(peer_.failure);
    EXPECT_TRUE(peer_.failure->bare_code);
    EXPECT_EQ(peer_.failure->code, kx::EC_MONITOR_IPC_ERROR);
    EXPECT_EQ(log_->count("Error: Ctl IPC error: End of file"), 1u) << ::testing::PrintToString(log_->lines());
}

}  // namespace
