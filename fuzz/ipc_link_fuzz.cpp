// libFuzzer entry for the IPC link's framing, driven through its socket traits
// by a fake peer in this process: no descriptors, every completion runs from a
// queue as the event loop would run it. Byte 0 picks the maximum message size
// (bits 0-3) and whether the link closes its socket on an error (bit 4); each
// further op byte makes the peer send raw bytes, a frame length near the limit
// or body bytes, makes the link send a message of a size near the limit, lets
// the peer take written bytes, fails the write, closes either side, or makes
// the next message close the link. Whatever the order, the link must hand over
// exactly the frames a plain decoder finds in the peer's bytes, stop at the
// first bad length with EC_BAD_MESSAGE_SIZE, end on the peer's close with
// end-of-file, write its messages in order with the ones queued during a write
// coalesced into the next one, and report nothing once its socket is closed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "framework/cf_basic_ipc_link.hpp"
#include "framework/errors.hpp"
#include "schemas/configd_update_ipc.pb.h"

namespace {

using boost::system::error_code;
using handler_t = std::function<void(const error_code&, std::size_t)>;

void check(bool ok) {
    if (!ok)
        __builtin_trap();
}

// The link's socket and the peer behind it.
struct fake_socket_t {
    bool open = true;
    // What the peer sent that no read has taken yet.
    std::string inbox;
    std::size_t inbox_pos = 0;
    bool peer_closed = false;

    unsigned char* read_data = nullptr;
    std::size_t read_size = 0;
    std::size_t read_filled = 0;
    handler_t read_handler;
    std::size_t reads_started = 0;

    const unsigned char* write_data = nullptr;
    std::size_t write_size = 0;
    std::size_t write_taken = 0;
    handler_t write_handler;
    // The bytes of the write in flight as they were when it started, the count
    // of writes, and what the peer has taken of all of them.
    std::string current_write;
    std::size_t writes = 0;
    bool write_fresh = false;
    std::size_t taken_total = 0;

    // Completions ready to run, in order, as the event loop would run them.
    std::deque<std::function<void()>> ready;

    void complete(handler_t& handler, const error_code& ec, std::size_t n) {
        ready.emplace_back([h = std::move(handler), ec, n]() { h(ec, n); });
        handler = nullptr;
    }

    // Moves what the peer sent into the outstanding read.
    void deliver() {
        if (!read_handler)
            return;
        const std::size_t n = std::min(read_size - read_filled, inbox.size() - inbox_pos);
        std::memcpy(read_data + read_filled, inbox.data() + inbox_pos, n);
        read_filled += n;
        inbox_pos += n;
        if (inbox_pos == inbox.size()) {
            inbox.clear();
            inbox_pos = 0;
        }
        if (read_filled == read_size)
            complete(read_handler, error_code(), read_filled);
        else if (peer_closed && inbox.empty())
            complete(read_handler, boost::asio::error::eof, read_filled);
    }

    void take(std::size_t n) {
        if (!write_handler)
            return;
        n = std::min(n, write_size - write_taken);
        // The in-flight buffer stays as it was while the write lasts.
        check(std::memcmp(write_data + write_taken, current_write.data() + write_taken, n) == 0);
        write_taken += n;
        taken_total += n;
        if (write_taken == write_size)
            complete(write_handler, error_code(), write_size);
    }

    void fail_write() {
        if (write_handler)
            complete(write_handler, boost::asio::error::broken_pipe, write_taken);
    }

    void close() {
        open = false;
        if (read_handler)
            complete(read_handler, boost::asio::error::operation_aborted, read_filled);
        if (write_handler)
            complete(write_handler, boost::asio::error::operation_aborted, write_taken);
    }
};

struct fake_traits_t {
    static bool is_open(fake_socket_t& socket) { return socket.open; }

    template <class Handler>
    static void async_read(fake_socket_t& socket, void* data, std::size_t size, Handler&& handler) {
        check(!socket.read_handler);  // one read at a time
        ++socket.reads_started;
        socket.read_data = static_cast<unsigned char*>(data);
        socket.read_size = size;
        socket.read_filled = 0;
        socket.read_handler = std::forward<Handler>(handler);
        if (!socket.open)
            socket.complete(socket.read_handler, boost::asio::error::bad_descriptor, 0);
        else
            socket.deliver();
    }

    template <class Handler>
    static void async_write(fake_socket_t& socket, const void* data, std::size_t size, Handler&& handler) {
        check(!socket.write_handler);  // one write at a time
        socket.write_data = static_cast<const unsigned char*>(data);
        socket.write_size = size;
        socket.write_taken = 0;
        socket.write_handler = std::forward<Handler>(handler);
        socket.current_write.assign(static_cast<const char*>(data), size);
        ++socket.writes;
        socket.write_fresh = true;
        if (!socket.open)
            socket.complete(socket.write_handler, boost::asio::error::bad_descriptor, 0);
        else if (size == 0)
            socket.complete(socket.write_handler, error_code(), 0);
    }
};

using base_link_t = cf_basic_ipc_link_t<fake_socket_t, fake_traits_t>;

class link_t : public base_link_t, public std::enable_shared_from_this<link_t> {
public:
    link_t(std::uint32_t max, std::shared_ptr<fake_socket_t> socket, bool close_on_error)
        : base_link_t(max), close_on_error_(close_on_error) {
        socket_ = std::move(socket);
    }

    void start() { async_receive_message(); }
    std::uint32_t max() const { return max_message_size_; }
    std::uint32_t pending_size() const { return pending_buffer_.size(); }

    std::vector<std::string> bodies;
    std::vector<error_code> errors;
    std::size_t started = 0;
    std::size_t sent = 0;
    bool close_on_message = false;

protected:
    void on_message(google::protobuf::io::ZeroCopyInputStream* stream) override {
        std::string body;
        const void* data;
        int size;
        while (stream->Next(&data, &size))
            body.append(static_cast<const char*>(data), static_cast<std::size_t>(size));
        bodies.push_back(std::move(body));
        if (close_on_message)
            socket_->close();
    }
    void on_error(const error_code& ec) override {
        errors.push_back(ec);
        if (close_on_error_)
            socket_->close();
    }
    std::shared_ptr<base_link_t> get_shared() override { return shared_from_this(); }
    void on_send_started() override { ++started; }
    void on_sent() override { ++sent; }

private:
    bool close_on_error_;
};

// What a plain decoder reads from the peer's bytes: the frames up to the first
// bad length.
struct decoder_t {
    std::uint32_t max = 0;
    std::string header;
    std::uint32_t length = 0;
    bool in_body = false;
    bool bad_length = false;
    std::string body;
    std::vector<std::string> frames;

    void feed(const std::string& bytes) {
        for (std::size_t i = 0; i < bytes.size() && !bad_length;) {
            if (!in_body) {
                header += bytes[i++];
                if (header.size() < 4)
                    continue;
                std::memcpy(&length, header.data(), 4);
                header.clear();
                if (length == 0 || length > max) {
                    bad_length = true;
                    break;
                }
                in_body = true;
                body.clear();
                body.reserve(length);
                continue;
            }
            const std::size_t n = std::min<std::size_t>(length - body.size(), bytes.size() - i);
            body.append(bytes, i, n);
            i += n;
            if (body.size() == length) {
                frames.push_back(std::move(body));
                body.clear();
                in_body = false;
            }
        }
    }
    // Bytes still owed to the body being read, 0 between frames.
    std::size_t body_rest() const { return in_body ? length - body.size() : 0; }
};

// Reads op bytes from the input; 0 once it is used up.
class ops_t {
public:
    ops_t(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool more() const { return pos_ < size_; }
    std::uint8_t next() { return pos_ < size_ ? data_[pos_++] : 0; }
    std::string take(std::size_t n) {
        n = std::min(n, size_ - pos_);
        std::string bytes(reinterpret_cast<const char*>(data_ + pos_), n);
        pos_ += n;
        return bytes;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

constexpr std::uint32_t max_sizes[16] = {1,     2,     3,     4,     5,      16,     127,    128,
                                         129,   255,   4096,  16384, 65535,  65536,  1u << 20,
                                         cf_ipc_max_message_size};

// A length near the limit or taken from the input.
std::uint32_t pick_length(std::uint8_t sel, std::uint32_t max, ops_t& ops) {
    switch (sel % 10) {
    case 0: return 0;
    case 1: return 1;
    case 2: return max - 1;
    case 3: return max;
    case 4: return max + 1;
    case 5: return max + 2;
    case 6: return 0xFFFFFFFFu;
    case 7: return 0x80000000u;
    case 8: return max / 2;
    default: return std::uint32_t(ops.next()) | std::uint32_t(ops.next()) << 8;
    }
}

std::size_t varint_size(std::size_t n) {
    std::size_t bytes = 1;
    while (n >= 0x80) {
        n >>= 7;
        ++bytes;
    }
    return bytes;
}

// A message whose body has exactly `n` bytes where one can (every size but 1).
kx::Configd2UpdateMessage message_of_size(std::size_t n) {
    kx::Configd2UpdateMessage message;
    for (const bool revision : {false, true}) {
        const std::size_t rest = revision ? (n >= 2 ? n - 2 : 0) : n;
        if (revision && n < 2)
            break;
        if (rest == 0) {
            if (revision)
                message.set_config_revision(0);
            return message;
        }
        for (std::size_t l = rest > 8 ? rest - 8 : 0; l + 2 <= rest; ++l) {
            if (1 + varint_size(l) + l == rest) {
                message.set_socket_path(std::string(l, 'p'));
                if (revision)
                    message.set_config_revision(0);
                return message;
            }
        }
    }
    message.set_socket_path(std::string(n > 2 ? n - 2 : 0, 'p'));
    return message;
}

// A frame's length field: host byte order.
std::string length_field(std::uint32_t n) {
    std::string field(4, '\0');
    std::memcpy(&field[0], &n, 4);
    return field;
}

struct run_t {
    std::shared_ptr<fake_socket_t> socket = std::make_shared<fake_socket_t>();
    std::shared_ptr<link_t> link;
    decoder_t decoder;
    // Frames accepted for sending whose write has not started.
    std::string queued;
    std::size_t accepted_bytes = 0;
    bool write_failed = false;
    std::size_t errors_at_close = 0;
    bool closed = false;
    // Bytes the synthetic bodies and messages of one input may still take: full
    // frames up to the 1 MiB limit; under the 64 MiB one only the lengths are
    // tried, as touching 64 MiB per input would slow the run a hundredfold.
    std::size_t budget = std::size_t(2) << 20;

    bool spend(std::size_t n) {
        if (n > budget)
            return false;
        budget -= n;
        return true;
    }

    void note_close() {
        if (!socket->open && !closed) {
            closed = true;
            errors_at_close = link->errors.size();
        }
    }

    // Runs every ready completion, as the event loop does until it is idle.
    void settle() {
        note_close();
        for (;;) {
            if (socket->open)
                socket->deliver();
            check_writes();
            if (socket->ready.empty())
                break;
            auto next = std::move(socket->ready.front());
            socket->ready.pop_front();
            next();
            note_close();
        }
        check_writes();
    }

    // Each write carries what was queued since the one before, in order.
    void check_writes() {
        if (!socket->write_fresh)
            return;
        socket->write_fresh = false;
        check(!write_failed);
        check(socket->current_write == queued);
        queued.clear();
    }

    void peer_sends(const std::string& bytes) {
        if (bytes.empty() || socket->peer_closed)
            return;
        socket->inbox += bytes;
        decoder.feed(bytes);
    }

    void link_sends(std::size_t n) {
        // Sizes above the limit one or two bytes over it are as good as any.
        n = std::min<std::size_t>(n, std::size_t(link->max()) + 2);
        if (!spend(n))
            return;
        const kx::Configd2UpdateMessage message = message_of_size(n);
        const std::size_t body_size = message.ByteSizeLong();
        const std::uint32_t pending = link->pending_size();
        const bool fits = body_size <= link->max();
        if (fits) {
            queued += length_field(static_cast<std::uint32_t>(body_size));
            message.AppendPartialToString(&queued);
        }
        try {
            link->async_send_message(message);
            check(fits);
            accepted_bytes += 4 + body_size;
            check_writes();
        } catch (const boost::system::system_error& e) {
            check(!fits);
            check(e.code() == kx::make_error_code(kx::EC_BAD_MESSAGE_SIZE));
            check(std::string(e.what()).compare(0, 20, "async_send_message: ") == 0);
            check(link->pending_size() == pending);
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ops_t ops(data, size);
    const std::uint8_t setup = ops.next();
    run_t run;
    run.link = std::make_shared<link_t>(max_sizes[setup & 15], run.socket, (setup & 16) != 0);
    const std::uint32_t max = run.link->max();
    run.decoder.max = max;
    run.link->start();
    run.settle();

    while (ops.more()) {
        const std::uint8_t op = ops.next();
        switch (op % 9) {
        case 0:  // raw bytes: split and coalesced frames alike
            run.peer_sends(ops.take(ops.next()));
            break;
        case 1: {  // a frame length near the limit
            run.peer_sends(length_field(pick_length(ops.next(), max, ops)));
            break;
        }
        case 2: {  // body bytes: 0 gives the whole rest of the current body
            const std::uint8_t k = ops.next();
            const std::size_t n = k == 0 ? run.decoder.body_rest() : k;
            if (run.spend(n))
                run.peer_sends(std::string(n, static_cast<char>(op)));
            break;
        }
        case 3:
            run.link_sends(pick_length(ops.next(), max, ops));
            break;
        case 4: {  // the peer reads; 0 takes the whole write
            const std::uint8_t k = ops.next();
            run.socket->take(k == 0 ? run.socket->write_size : k);
            break;
        }
        case 5:
            if (run.socket->write_handler && run.socket->open)
                run.write_failed = true;
            run.socket->fail_write();
            break;
        case 6:
            run.socket->peer_closed = true;
            break;
        case 7:
            run.socket->close();
            break;
        default:
            run.link->close_on_message = true;
            break;
        }
        run.settle();
    }

    link_t& link = *run.link;
    fake_socket_t& socket = *run.socket;
    // Nothing is reported after the socket closed, and an aborted operation never is.
    if (run.closed)
        check(link.errors.size() == run.errors_at_close);
    for (const error_code& ec : link.errors)
        check(ec != boost::asio::error::operation_aborted && ec != boost::asio::error::bad_descriptor);

    // The frames handed over are the decoder's, in order.
    check(link.bodies.size() <= run.decoder.frames.size());
    for (std::size_t i = 0; i < link.bodies.size(); ++i)
        check(link.bodies[i] == run.decoder.frames[i]);

    std::size_t read_errors = 0;
    for (const error_code& ec : link.errors) {
        if (ec == kx::make_error_code(kx::EC_BAD_MESSAGE_SIZE) || ec == boost::asio::error::eof)
            ++read_errors;
        else
            check(ec == boost::asio::error::broken_pipe);
    }
    check(read_errors <= 1);
    if (!run.closed) {
        // An open link has read everything it was given, up to its first bad length.
        check(link.bodies.size() == run.decoder.frames.size());
        const bool stopped = read_errors == 1;
        check(stopped == (run.decoder.bad_length || (socket.peer_closed && socket.inbox.empty())));
        if (run.decoder.bad_length)
            check(std::count(link.errors.begin(), link.errors.end(), kx::make_error_code(kx::EC_BAD_MESSAGE_SIZE)) ==
                  1);
        check(stopped == !socket.read_handler);
        // Everything accepted has gone out or waits behind the write in flight.
        if (!run.write_failed) {
            check(socket.taken_total <= run.accepted_bytes);
            if (!socket.write_handler)
                check(run.queued.empty() && socket.taken_total == run.accepted_bytes);
            check(link.started == socket.writes);
            check(link.sent + (socket.write_handler ? 1 : 0) == link.started);
        }
    }

    // Closing ends every outstanding operation silently.
    run.socket->close();
    run.settle();
    check(!socket.read_handler && !socket.write_handler);
    return 0;
}
