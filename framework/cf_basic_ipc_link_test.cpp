/*
 * Exercises the length-prefixed protobuf link over real Unix socket pairs: a recording subclass
 * sits on one end and the test plays the peer with blocking reads and writes on the other. Frames
 * written by the peer come back out through on_message and on_error as recorded bodies and errors,
 * while messages sent through the link are read back as raw bytes. Completion handlers run only
 * while a test drives the shared io_context through run_until or run_for, so results can be
 * checked between steps without locks. Each link takes over its descriptor, so a test that needs
 * another link must first make a new pair.
 */
#include "framework/cf_basic_ipc_link.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <gtest/gtest.h>

#include "framework/errors.hpp"
#include "schemas/configd_update_ipc.pb.h"

namespace {

using socket_t = boost::asio::local::stream_protocol::socket;

// The service's side of the ConfigD protocol, reduced to recording what happens.
class test_link_t : public cf_ipc_link_t, public std::enable_shared_from_this<test_link_t> {
public:
    // The socket adopts fd and closes it, so the caller must not close it as well. The base class
    // leaves socket_ empty; it has to be set here before any read or write starts.
    test_link_t(boost::asio::io_context& io, int fd, std::uint32_t max = cf_ipc_max_message_size)
        : cf_ipc_link_t(max) {
        socket_ = std::make_shared<socket_t>(io, boost::asio::local::stream_protocol(), fd);
    }

    void start() { async_receive_message(); }
    void close() { socket_->close(); }
    // Bytes queued behind the write in flight, counting the 4-byte header of each frame. Bytes
    // already handed to the socket are not included.
    std::uint32_t pending_size() const { return pending_buffer_.size(); }

    std::vector<kx::Configd2UpdateMessage> messages;
    // Gets an entry for each delivered body, parsed or not, so an empty vector proves that
    // on_message never ran.
    std::vector<std::size_t> body_sizes;
    int unparsed = 0;
    std::vector<boost::system::error_code> errors;
    // Hook names in call order. Because "started" is recorded inside async_send_message itself, it
    // shows up before the loop has run at all.
    std::vector<std::string> events;
    bool close_on_message = false;
    // Runs once, from the first hook of that name ("started", "sent", "all_sent").
    std::string hook_on;
    std::function<void()> hook;

protected:
    // Copies the bytes out at once, since the stream is valid during the call only. The closing
    // step comes last so that the message which triggers it is still recorded.
    void on_message(google::protobuf::io::ZeroCopyInputStream* stream) override {
        std::string body;
        const void* data;
        int size;
        while (stream->Next(&data, &size))
            body.append(static_cast<const char*>(data), static_cast<std::size_t>(size));
        body_sizes.push_back(body.size());
        kx::Configd2UpdateMessage m;
        // Parsing also fails when a required field is missing, so a well-formed body without its
        // tag counts as unparsed.
        if (m.ParseFromString(body))
            messages.push_back(std::move(m));
        else
            ++unparsed;
        if (close_on_message)
            close();
    }
    void on_error(const boost::system::error_code& ec) override { errors.push_back(ec); }
    std::shared_ptr<cf_ipc_link_t> get_shared() override { return shared_from_this(); }
    void on_send_started() override { event("started"); }
    void on_sent() override { event("sent"); }
    void on_all_sent() override { event("all_sent"); }

private:
    // Records the name first, then runs the hook, so events triggered by the hook come after the
    // one that caused them.
    void event(const char* name) {
        events.push_back(name);
        if (hook && hook_on == name) {
            // The hook is taken out before it runs: it may send, which can re-enter event()
            // through the pump, and a hook still in place could then fire again. The explicit
            // reset is needed because a moved-from std::function is not guaranteed to be empty.
            auto run = std::move(hook);
            hook = nullptr;
            run();
        }
    }
};

// Builds what the link expects on the wire: the body length as 4 bytes in host order, then the
// body. A 10-byte body gives 14 bytes.
std::string frame(const std::string& body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    std::string out(reinterpret_cast<const char*>(&n), 4);
    return out + body;
}

// A length prefix alone, for announcing a length that is refused or a body that never fully
// arrives.
std::string header(std::uint32_t n) {
    return std::string(reinterpret_cast<const char*>(&n), 4);
}

// An empty `from` leaves the field unset instead of setting it to an empty string, so it adds no
// bytes to the body.
kx::Configd2UpdateMessage incoming(kx::Configd2UpdateMessage::MessageTag tag, const std::string& from = "") {
    kx::Configd2UpdateMessage m;
    m.set_tag(tag);
    if (!from.empty())
        m.set_from(from);
    return m;
}

// Revision 0 means that the field is left unset.
kx::Update2ConfigdMessage outgoing(kx::Update2ConfigdMessage::MessageTag tag, std::uint32_t revision = 0) {
    kx::Update2ConfigdMessage m;
    m.set_tag(tag);
    if (revision)
        m.set_config_revision(revision);
    return m;
}

// An error notification whose serialised body is exactly `size` bytes.
kx::Update2ConfigdMessage outgoing_of_size(std::size_t size) {
    // `size` must be at least the size of the message with an empty text; below that the
    // subtraction further down would wrap.
    kx::Update2ConfigdMessage m = outgoing(kx::Update2ConfigdMessage::UPDATE_ERROR_NOTIFICATION);
    m.mutable_error()->set_code(kx::EC_UNEXPECTED_ERROR);
    m.mutable_error()->set_what("");
    const std::size_t base = m.ByteSizeLong();
    std::size_t len = size - base;
    // Each pass removes the overshoot. For 100 the prefixes stay at one byte and the first pass
    // fits. For 64 MiB + 1 the lengths of the text and of the enclosing error each grow from 1 to
    // 4 bytes, so the first pass is 6 bytes too long and the second fits.
    for (;;) {
        m.mutable_error()->set_what(std::string(len, 'w'));
        const std::size_t now = m.ByteSizeLong();
        if (now <= size)
            break;
        len -= now - size;  // the length prefixes grew
    }
    // Fills any gap left when shortening the text also shortened a length prefix.
    m.mutable_error()->mutable_what()->append(size - m.ByteSizeLong(), 'w');
    return m;
}

// A real socket pair: the link on one end, the test as the peer (blocking) on the other.
class IpcLinkTest : public ::testing::Test {
protected:
    // With SIGPIPE ignored, writing to a closed end returns EPIPE instead of killing the test
    // process.
    void SetUp() override {
        ::signal(SIGPIPE, SIG_IGN);
        new_pair();
    }
    // Overwrites both descriptors without closing the old ones: the link's end belongs to its
    // socket, and a caller asking for a second pair closes peer_ first.
    void new_pair() {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        link_fd_ = fds[0];
        peer_ = fds[1];
        // A frame that never comes fails the test instead of hanging it.
        struct timeval limit {};
        limit.tv_sec = 10;
        ASSERT_EQ(::setsockopt(peer_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
    }
    // Closes the peer's end only. Tests that close it or give it away set peer_ to -1, so that a
    // descriptor is not closed twice.
    void TearDown() override {
        if (peer_ >= 0)
            ::close(peer_);
    }

    // Hands link_fd_ over to the link, so call it once per socket pair.
    std::shared_ptr<test_link_t> make_link(std::uint32_t max = cf_ipc_max_message_size) {
        auto link = std::make_shared<test_link_t>(io_, link_fd_, max);
        return link;
    }

    // Runs the loop until `done` holds or the time is up.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= end)
                return false;
            // Waits in slices of at most 10 ms, so the condition and the deadline are looked at
            // again even when no handler becomes ready.
            io_.run_one_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    void run_for(std::chrono::milliseconds d) {
        // An io_context that has run out of work stays stopped and would return at once. The
        // restart before lets this run do its work, and the one after leaves the context usable
        // for the next run_until.
        io_.restart();
        io_.run_for(d);
        io_.restart();
    }

    // Blocks once the socket buffer is full. The loop has to run meanwhile if more is written than
    // the buffer holds.
    void peer_write(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(peer_, bytes.data() + done, bytes.size() - done);
            ASSERT_GT(n, 0);
            done += static_cast<std::size_t>(n);
        }
    }
    // Returns fewer bytes than asked for when the peer's end reaches end of file or the receive
    // timeout expires; callers notice by the size.
    std::string peer_read(std::size_t size) {
        std::string out(size, '\0');
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::read(peer_, &out[done], size - done);
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        out.resize(done);
        return out;
    }
    // One frame from the link, parsed.
    kx::Update2ConfigdMessage peer_read_message() {
        std::uint32_t n = 0;
        const std::string h = peer_read(4);
        EXPECT_EQ(h.size(), 4u);
        std::memcpy(&n, h.data(), 4);
        kx::Update2ConfigdMessage m;
        EXPECT_TRUE(m.ParseFromString(peer_read(n)));
        return m;
    }

    boost::asio::io_context io_;
    int link_fd_ = -1;
    int peer_ = -1;
};

TEST_F(IpcLinkTest, receives_coalesced_frames_in_order) {
    auto link = make_link();
    link->start();
    // All three frames go out in one write, so the link has to find the boundaries from the length
    // prefixes alone.
    peer_write(frame(incoming(kx::Configd2UpdateMessage::GET_CONFIG_RESPONSE).SerializeAsString()) +
               frame(incoming(kx::Configd2UpdateMessage::START_UPDATE_REQUEST, "/offline").SerializeAsString()) +
               frame(incoming(kx::Configd2UpdateMessage::STOP_UPDATE_REQUEST).SerializeAsString()));
    ASSERT_TRUE(run_until([&] { return link->messages.size() == 3; }));
    EXPECT_EQ(link->messages[0].tag(), kx::Configd2UpdateMessage::GET_CONFIG_RESPONSE);
    EXPECT_EQ(link->messages[1].tag(), kx::Configd2UpdateMessage::START_UPDATE_REQUEST);
    EXPECT_EQ(link->messages[1].from(), "/offline");
    EXPECT_EQ(link->messages[2].tag(), kx::Configd2UpdateMessage::STOP_UPDATE_REQUEST);
    EXPECT_TRUE(link->errors.empty());
}

TEST_F(IpcLinkTest, receives_a_frame_split_across_writes) {
    auto link = make_link();
    link->start();
    const std::string bytes =
        frame(incoming(kx::Configd2UpdateMessage::GET_SYSTEM_UUID_RESPONSE, "some/dir").SerializeAsString());
    // Header split, then header-to-body split, then the body byte by byte.
    const std::vector<std::size_t> cuts = {2, 4, 5, 6, 7, bytes.size() - 1};
    std::size_t at = 0;
    for (const std::size_t cut : cuts) {
        peer_write(bytes.substr(at, cut - at));
        at = cut;
        run_for(std::chrono::milliseconds(5));
        // Nothing may be delivered before the last byte: both the header read and the body read
        // complete only when whole. Even the last cut, one byte short of the end, must leave this
        // empty.
        EXPECT_TRUE(link->body_sizes.empty()) << "after " << cut << " bytes";
    }
    peer_write(bytes.substr(at));
    ASSERT_TRUE(run_until([&] { return link->messages.size() == 1; }));
    EXPECT_EQ(link->messages[0].from(), "some/dir");
}

TEST_F(IpcLinkTest, refuses_length_zero_and_above_the_limit_and_stops_reading) {
    bool first = true;
    // Just below and just above the accepted range, plus the largest 32-bit value. The link
    // compares the length before it resizes its buffer, so the huge values allocate nothing.
    for (const std::uint32_t n : {0u, cf_ipc_max_message_size + 1, 0xffffffffu}) {
        if (!first) {
            ::close(peer_);
            new_pair();
        }
        first = false;
        auto link = make_link();
        link->start();
        peer_write(header(n) +
                   frame(incoming(kx::Configd2UpdateMessage::GET_CONFIG_RESPONSE).SerializeAsString()));
        ASSERT_TRUE(run_until([&] { return !link->errors.empty(); })) << n;
        const auto ec = link->errors.at(0);
        EXPECT_EQ(ec, kx::make_error_code(kx::EC_BAD_MESSAGE_SIZE)) << n;
        EXPECT_STREQ(ec.category().name(), "kx.Error");
        EXPECT_EQ(ec.message(), error_code_text(kx::EC_BAD_MESSAGE_SIZE));
        // The valid frame behind it is never read.
        run_for(std::chrono::milliseconds(30));
        // A refused length leaves no known frame boundary to resume from. The link reports the
        // error once and does not start another read, although a valid frame is already waiting.
        EXPECT_TRUE(link->body_sizes.empty()) << n;
        EXPECT_EQ(link->errors.size(), 1u);
        link->close();
    }
}

TEST_F(IpcLinkTest, reads_a_body_of_exactly_the_limit) {
    auto link = make_link();
    link->start();
    kx::Configd2UpdateMessage big = incoming(kx::Configd2UpdateMessage::START_UPDATE_REQUEST, "x");
    const std::size_t overhead = big.ByteSizeLong() - 1 + 3;  // the length of `from` takes 4 bytes, not 1
    // Protobuf lengths carry 7 bits per byte, so a text of almost 2^26 bytes needs a 4-byte
    // length. That accounts for the 3 added to the overhead.
    big.set_from(std::string(cf_ipc_max_message_size - overhead, 'f'));
    ASSERT_EQ(big.ByteSizeLong(), cf_ipc_max_message_size);
    const std::string bytes = frame(big.SerializeAsString());
    // A 64 MiB write does not fit the socket buffer and would block this thread, which has to run
    // the loop that drains it. Hence the separate writer.
    std::thread writer([&] { peer_write(bytes); });
    const bool got = run_until([&] { return !link->body_sizes.empty() || !link->errors.empty(); },
                               std::chrono::seconds(30));
    // Joined before the assertion on `got`: a failing ASSERT returns from the test, and destroying
    // a joinable thread terminates the process.
    writer.join();
    ASSERT_TRUE(got);
    EXPECT_TRUE(link->errors.empty());
    ASSERT_EQ(link->body_sizes.at(0), cf_ipc_max_message_size);
    ASSERT_EQ(link->messages.size(), 1u);
    EXPECT_EQ(link->messages[0].from().size(), big.from().size());
}

// The link never parses: a body that does not parse reaches the derived class, and the
// link goes on reading.
TEST_F(IpcLinkTest, hands_an_unparseable_body_to_the_derived_class) {
    auto link = make_link();
    link->start();
    kx::Configd2UpdateMessage no_tag;
    no_tag.set_from("x");  // the required tag is missing
    // The first body breaks off inside a varint, since each 0xff byte announces another one. The
    // second is well-formed but lacks its tag. The valid third shows that reading went on past
    // both.
    peer_write(frame("\xff\xff\xff\xff") + frame(no_tag.SerializePartialAsString()) +
               frame(incoming(kx::Configd2UpdateMessage::APPINFO_NOTIFICATION).SerializeAsString()));
    ASSERT_TRUE(run_until([&] { return link->body_sizes.size() == 3; }));
    EXPECT_EQ(link->unparsed, 2);
    ASSERT_EQ(link->messages.size(), 1u);
    EXPECT_EQ(link->messages[0].tag(), kx::Configd2UpdateMessage::APPINFO_NOTIFICATION);
    EXPECT_TRUE(link->errors.empty());
}

TEST_F(IpcLinkTest, peer_closing_between_messages_gives_end_of_file) {
    auto link = make_link();
    link->start();
    peer_write(frame(incoming(kx::Configd2UpdateMessage::GET_CONFIG_RESPONSE).SerializeAsString()));
    // Waiting for the message first makes sure that the link is back at a header read, with no
    // part of a frame received, when the peer closes.
    ASSERT_TRUE(run_until([&] { return link->messages.size() == 1; }));
    ::close(peer_);
    peer_ = -1;
    ASSERT_TRUE(run_until([&] { return !link->errors.empty(); }));
    EXPECT_EQ(link->errors[0], boost::asio::error::eof);
}

TEST_F(IpcLinkTest, peer_closing_inside_a_frame_gives_end_of_file) {
    auto link = make_link();
    link->start();
    // Announces 10 bytes and sends 3, so the end of file hits the body read and the partial body
    // must not be delivered.
    peer_write(header(10) + "abc");
    ::close(peer_);
    peer_ = -1;
    ASSERT_TRUE(run_until([&] { return !link->errors.empty(); }));
    EXPECT_EQ(link->errors[0], boost::asio::error::eof);
    EXPECT_TRUE(link->body_sizes.empty());
}

TEST_F(IpcLinkTest, closing_in_on_message_ends_quietly) {
    auto link = make_link();
    link->close_on_message = true;
    link->start();
    std::weak_ptr<test_link_t> weak = link;
    peer_write(frame(incoming(kx::Configd2UpdateMessage::GET_CONFIG_RESPONSE).SerializeAsString()) +
               frame(incoming(kx::Configd2UpdateMessage::STOP_UPDATE_REQUEST).SerializeAsString()));
    ASSERT_TRUE(run_until([&] { return link->messages.size() == 1; }));
    run_for(std::chrono::milliseconds(30));
    // The second frame is already in the socket, but the link tests is_open() after on_message and
    // starts no further read.
    EXPECT_EQ(link->body_sizes.size(), 1u);
    EXPECT_TRUE(link->errors.empty());
    link.reset();
    EXPECT_TRUE(weak.expired());  // no operation holds it any more
}

TEST_F(IpcLinkTest, closing_with_operations_pending_reports_nothing_and_releases_the_link) {
    auto link = make_link();
    link->start();
    link->async_send_message(outgoing(kx::Update2ConfigdMessage::GET_CONFIG_REQUEST));
    std::weak_ptr<test_link_t> weak = link;
    // Closing cancels the operations, but their handlers wait in the io_context and keep the link
    // alive through their shared pointers. Once run, they see the closed socket and return without
    // reporting.
    link->close();
    link.reset();
    EXPECT_FALSE(weak.expired());  // the outstanding read and write hold it
    run_for(std::chrono::milliseconds(30));
    EXPECT_TRUE(weak.expired());
}

TEST_F(IpcLinkTest, sends_frames_with_a_host_order_length) {
    auto link = make_link();
    link->start();
    const auto a = outgoing(kx::Update2ConfigdMessage::MY_INFO_NOTIFICATION, 77);
    link->async_send_message(a);
    ASSERT_TRUE(run_until([&] { return !link->events.empty() && link->events.back() == "all_sent"; }));
    const std::string body = a.SerializeAsString();
    // Compares raw bytes instead of parsing, so a wrong byte order or a stray byte in the header
    // would show.
    EXPECT_EQ(peer_read(4 + body.size()), frame(body));
}

// One message goes out at once; two more sent while it is in flight leave together.
TEST_F(IpcLinkTest, write_pump_coalesces_and_calls_its_hooks_in_order) {
    auto link = make_link();
    link->start();
    link->async_send_message(outgoing(kx::Update2ConfigdMessage::SUBSCRIBE_TO_APPINFO));
    EXPECT_EQ(link->events, std::vector<std::string>{"started"});
    // An idle link swaps the frame straight into the in-flight buffer, so nothing is left pending.
    EXPECT_EQ(link->pending_size(), 0u);
    link->async_send_message(outgoing(kx::Update2ConfigdMessage::GET_CONFIG_REQUEST));
    link->async_send_message(outgoing(kx::Update2ConfigdMessage::GET_SYSTEM_UUID_REQUEST));
    EXPECT_EQ(link->events, std::vector<std::string>{"started"});
    EXPECT_GT(link->pending_size(), 0u);
    ASSERT_TRUE(run_until([&] { return link->events.size() == 5; }));
    // Three messages but only two started/sent pairs: the second write carries both queued frames.
    // "all_sent" comes once, when the pump finds nothing pending.
    EXPECT_EQ(link->events, (std::vector<std::string>{"started", "sent", "started", "sent", "all_sent"}));

    EXPECT_EQ(peer_read_message().tag(), kx::Update2ConfigdMessage::SUBSCRIBE_TO_APPINFO);
    EXPECT_EQ(peer_read_message().tag(), kx::Update2ConfigdMessage::GET_CONFIG_REQUEST);
    EXPECT_EQ(peer_read_message().tag(), kx::Update2ConfigdMessage::GET_SYSTEM_UUID_REQUEST);

    // Sends again after the queue has drained, to show that an idle pump starts up anew.
    link->events.clear();
    link->async_send_message(outgoing(kx::Update2ConfigdMessage::MY_STAT_NOTIFICATION));
    ASSERT_TRUE(run_until([&] { return link->events.size() == 3; }));
    EXPECT_EQ(link->events, (std::vector<std::string>{"started", "sent", "all_sent"}));
    EXPECT_EQ(peer_read_message().tag(), kx::Update2ConfigdMessage::MY_STAT_NOTIFICATION);
}

// A derived class may send from inside any of the three hooks; the message is neither
// lost nor put ahead of what was queued before it.
TEST_F(IpcLinkTest, sending_from_a_hook_keeps_every_message_in_order) {
    using tag_t = kx::Update2ConfigdMessage;
    // Names the hook that sends MY_STAT_NOTIFICATION and the order in which the peer must then see
    // all three messages.
    struct case_t {
        const char* hook;
        std::vector<tag_t::MessageTag> expected;
    };
    // From "started" the extra message is queued while the first is in flight and before the
    // second is sent, so it lands between them. From "sent" the second is already pending, so the
    // extra goes behind it. From "all_sent" both have left already.
    const case_t cases[] = {
        {"started", {tag_t::SUBSCRIBE_TO_APPINFO, tag_t::MY_STAT_NOTIFICATION, tag_t::GET_CONFIG_REQUEST}},
        {"sent", {tag_t::SUBSCRIBE_TO_APPINFO, tag_t::GET_CONFIG_REQUEST, tag_t::MY_STAT_NOTIFICATION}},
        {"all_sent", {tag_t::SUBSCRIBE_TO_APPINFO, tag_t::GET_CONFIG_REQUEST, tag_t::MY_STAT_NOTIFICATION}},
    };
    bool first = true;
    for (const auto& c : cases) {
        if (!first) {
            ::close(peer_);
            new_pair();
        }
        first = false;
        auto link = make_link();
        link->start();
        link->hook_on = c.hook;
        test_link_t* raw = link.get();
        // The link stores this hook, so capturing the shared pointer would make the link own
        // itself until the hook had run.
        link->hook = [raw] { raw->async_send_message(outgoing(tag_t::MY_STAT_NOTIFICATION)); };
        link->async_send_message(outgoing(tag_t::SUBSCRIBE_TO_APPINFO));
        link->async_send_message(outgoing(tag_t::GET_CONFIG_REQUEST));
        ASSERT_TRUE(run_until([&] {
            // Checking that the hook is gone matters for "all_sent": the name is recorded before
            // the hook sends, and the wait must last until the extra message has produced its own
            // "all_sent".
            return !link->hook && !link->events.empty() && link->events.back() == "all_sent" &&
                   link->pending_size() == 0;
        })) << c.hook;
        for (const auto tag : c.expected)
            EXPECT_EQ(peer_read_message().tag(), tag) << c.hook;
        link->close();
        // Lets the cancelled read's handler run, so this link is released before the next pair is
        // made.
        run_for(std::chrono::milliseconds(5));
    }
}

TEST_F(IpcLinkTest, body_above_the_limit_throws_and_queues_nothing) {
    auto link = make_link(100);
    link->start();
    link->async_send_message(outgoing(kx::Update2ConfigdMessage::GET_CONFIG_REQUEST));  // in flight
    link->async_send_message(outgoing_of_size(100));  // exactly the limit: pending
    const auto pending = link->pending_size();
    // The 4-byte header plus the 100-byte body. The first message is in flight and no longer
    // counted.
    EXPECT_EQ(pending, 104u);
    try {
        link->async_send_message(outgoing_of_size(101));
        FAIL() << "no exception";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), kx::make_error_code(kx::EC_BAD_MESSAGE_SIZE));
        // system_error puts the given text and ": " before the error's message; rfind at position
        // 0 tests for that prefix.
        EXPECT_EQ(std::string(e.what()).rfind("async_send_message: ", 0), 0u) << e.what();
    }
    // The size check comes before the buffer is extended, so the refused message leaves no partial
    // frame and the two accepted ones still go out intact.
    EXPECT_EQ(link->pending_size(), pending);
    ASSERT_TRUE(run_until([&] { return !link->events.empty() && link->events.back() == "all_sent"; }));
    EXPECT_EQ(peer_read_message().tag(), kx::Update2ConfigdMessage::GET_CONFIG_REQUEST);
    const auto m = peer_read_message();
    EXPECT_EQ(m.ByteSizeLong(), 100u);
    EXPECT_EQ(link->events, (std::vector<std::string>{"started", "sent", "started", "sent", "all_sent"}));
}

TEST_F(IpcLinkTest, body_above_the_real_limit_throws) {
    auto link = make_link();
    link->start();
    EXPECT_THROW(link->async_send_message(outgoing_of_size(cf_ipc_max_message_size + 1)),
                 boost::system::system_error);
    EXPECT_EQ(link->pending_size(), 0u);
    // Not even "started" was recorded: the throw came before the pump ran.
    EXPECT_TRUE(link->events.empty());
}

// An empty message is framed with length 0, which a link refuses on receipt.
TEST_F(IpcLinkTest, empty_body_is_sent_with_length_zero_and_refused_by_the_receiving_link) {
    auto sender = make_link();
    // Both ends are links here, sharing one io_context, so what one sends is judged by the other's
    // header check.
    auto receiver = std::make_shared<test_link_t>(io_, peer_);
    peer_ = -1;  // the receiving link owns it now
    sender->start();
    receiver->start();
    kx::Update2ConfigdMessage empty;  // no tag: serialises to nothing
    ASSERT_EQ(empty.ByteSizeLong(), 0u);
    sender->async_send_message(empty);
    ASSERT_TRUE(run_until([&] { return !receiver->errors.empty(); }));
    EXPECT_EQ(receiver->errors[0], kx::make_error_code(kx::EC_BAD_MESSAGE_SIZE));
    EXPECT_TRUE(receiver->body_sizes.empty());
    sender->close();
    receiver->close();
}

TEST_F(IpcLinkTest, write_to_a_closed_peer_reports_the_system_error) {
    auto link = make_link();
    ::close(peer_);
    peer_ = -1;
    // start() is not called: an outstanding read would report the peer's closing as end of file,
    // perhaps ahead of the write error expected here.
    link->async_send_message(outgoing(kx::Update2ConfigdMessage::GET_CONFIG_REQUEST));
    ASSERT_TRUE(run_until([&] { return !link->errors.empty(); }));
    EXPECT_EQ(link->errors[0], boost::system::error_code(EPIPE, boost::system::system_category()));
    EXPECT_EQ(link->events, std::vector<std::string>{"started"});  // no "sent" after a failed write
}

}  // namespace
