/*
 * Checks the descriptor wrappers against real pipes, and the descriptor holder and file identity
 * against real files. The pipe tests share a fixture that supplies a fresh pipe, a counting
 * SIGUSR1 handler and an ignored SIGPIPE. In the signal tests a helper thread interrupts the
 * test's own thread while that is blocked, then supplies or drains the data that lets the call
 * finish. The helper is joined before the results are compared.
 */
#include "framework/file_utils.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "framework/cf_proto_error_impl.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

// Atomic because the handler runs on whichever thread the signal hits; it shows that interruptions
// really took place.
std::atomic<int> signals_caught{0};

void on_signal(int) {
    signals_caught.fetch_add(1);
}

// A pipe per test and a SIGUSR1 handler without SA_RESTART, so a blocked read or
// write really returns EINTR when the signal lands on its thread.
class FileUtilsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::pipe(fds_), 0);
        struct sigaction sa {};
        sa.sa_handler = on_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old_usr1_), 0);
        // With SIGPIPE ignored, writing to a pipe without a reader fails with EPIPE instead of
        // ending the process.
        struct sigaction ign {};
        ign.sa_handler = SIG_IGN;
        ASSERT_EQ(::sigaction(SIGPIPE, &ign, &old_pipe_), 0);
        // The counter is shared by the whole process, so each test starts it afresh for its lower
        // bound to mean its own signals.
        signals_caught = 0;
    }
    void TearDown() override {
        close_read();
        close_write();
        ::sigaction(SIGUSR1, &old_usr1_, nullptr);
        ::sigaction(SIGPIPE, &old_pipe_, nullptr);
    }
    void close_read() {
        if (fds_[0] >= 0)
            ::close(fds_[0]);
        // -1 marks the end as closed, so TearDown can run after a test that closed it and does not
        // close a reused number.
        fds_[0] = -1;
    }
    void close_write() {
        if (fds_[1] >= 0)
            ::close(fds_[1]);
        fds_[1] = -1;
    }
    // Interrupts `target` a few times while it is blocked.
    static void pepper_with_signals(pthread_t target, int times) {
        for (int i = 0; i < times; ++i) {
            // The pause gives the target time to block, or block again, before the next signal.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            ::pthread_kill(target, SIGUSR1);
        }
        // After the last signal the target gets time to re-enter its call before the helper
        // supplies data.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    // The i / 251 term breaks the 256-byte period that i * 7 alone would have: index 0 gives 0,
    // while index 256 gives 1792 + 1 = 1793, low byte 1. A lost or repeated 256-byte block
    // therefore shows up.
    static std::string pattern(std::size_t n) {
        std::string s(n, '\0');
        for (std::size_t i = 0; i < n; ++i)
            s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
        return s;
    }

    int fds_[2] = {-1, -1};
    struct sigaction old_usr1_ {};
    struct sigaction old_pipe_ {};
};

TEST_F(FileUtilsTest, read_all_collects_short_reads) {
    std::thread writer([this] {
        // Parts of 4, 4 and 2 bytes, 20 ms apart, make the reader go round its loop for the 10
        // bytes it wants.
        for (const char* part : {"0123", "4567", "89"}) {
            ASSERT_EQ(::write(fds_[1], part, std::strlen(part)), static_cast<ssize_t>(std::strlen(part)));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    char buf[10] = {};
    EXPECT_NO_THROW(read_all(fds_[0], buf, sizeof buf));
    writer.join();
    EXPECT_EQ(std::string(buf, sizeof buf), "0123456789");
}

TEST_F(FileUtilsTest, read_all_throws_unexpected_eof_when_peer_closes_early) {
    ASSERT_EQ(::write(fds_[1], "abcd", 4), 4);
    // Without this close the read would wait for the 6 missing bytes; with it, the read after the
    // first 4 bytes returns 0.
    close_write();
    char buf[10];
    try {
        read_all(fds_[0], buf, sizeof buf);
        FAIL() << "no exception";
    } catch (const boost::system::system_error&) {
        FAIL() << "eof must not be a system_error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "unexpected eof");
    }
}

TEST_F(FileUtilsTest, read_all_nothrow_reports_eof_and_errors_in_the_code) {
    ASSERT_EQ(::write(fds_[1], "abcd", 4), 4);
    close_write();
    char buf[10];
    boost::system::error_code ec;
    read_all_nothrow(fds_[0], buf, sizeof buf, ec);
    EXPECT_EQ(ec, kx::make_error_code(kx::EC_UNEXPECTED_EOF));

    read_all_nothrow(-1, buf, sizeof buf, ec);
    EXPECT_EQ(ec, boost::system::error_code(EBADF, boost::system::system_category()));

    // An old error is put in so that the check proves the call clears it. Descriptor -1 would give
    // EBADF if read were called at all.
    ec = kx::make_error_code(kx::EC_UNEXPECTED_EOF);
    read_all_nothrow(-1, buf, 0, ec);  // nothing to read: success at once
    EXPECT_FALSE(ec);
}

TEST_F(FileUtilsTest, errors_throw_system_error_named_for_the_call) {
    char buf[4] = {};
    try {
        read_all(-1, buf, sizeof buf);
        FAIL() << "no exception";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), boost::system::error_code(EBADF, boost::system::system_category()));
        // rfind with position 0 matches only at the start, so 0 means the text begins with the
        // call's name.
        EXPECT_EQ(std::string(e.what()).rfind("read: ", 0), 0u) << e.what();
    }
    close_read();  // writing now fails with EPIPE (SIGPIPE is ignored here)
    try {
        write_all(fds_[1], buf, sizeof buf);
        FAIL() << "no exception";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), boost::system::error_code(EPIPE, boost::system::system_category()));
        EXPECT_EQ(std::string(e.what()).rfind("write: ", 0), 0u) << e.what();
    }
    boost::system::error_code ec;
    write_all_nothrow(fds_[1], buf, sizeof buf, ec);
    EXPECT_EQ(ec, boost::system::error_code(EPIPE, boost::system::system_category()));
    write_all(-1, buf, 0);  // nothing to write: success at once
}

TEST_F(FileUtilsTest, read_all_retries_after_signal_before_first_byte) {
    // Taken outside the lambda, where pthread_self would name the helper instead of the thread
    // that blocks in the read.
    const pthread_t self = ::pthread_self();
    std::thread helper([this, self] {
        pepper_with_signals(self, 3);
        ASSERT_EQ(::write(fds_[1], "hello", 5), 5);
    });
    char buf[5] = {};
    EXPECT_NO_THROW(read_all(fds_[0], buf, sizeof buf));
    helper.join();
    EXPECT_EQ(std::string(buf, sizeof buf), "hello");
    EXPECT_GE(signals_caught.load(), 3);
}

TEST_F(FileUtilsTest, read_all_nothrow_retries_after_signal_midway) {
    const pthread_t self = ::pthread_self();
    std::thread helper([this, self] {
        // Two bytes go first, so the signals land while the loop waits for the other two at offset
        // 2.
        ASSERT_EQ(::write(fds_[1], "ab", 2), 2);
        pepper_with_signals(self, 2);
        ASSERT_EQ(::write(fds_[1], "cd", 2), 2);
    });
    char buf[4];
    boost::system::error_code ec;
    read_all_nothrow(fds_[0], buf, sizeof buf, ec);
    helper.join();
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(std::string(buf, sizeof buf), "abcd");
    EXPECT_GE(signals_caught.load(), 2);
}

// The pipe is full before the call, so the first write blocks with nothing written;
// signals interrupt it before and during the transfer; every byte arrives exactly once.
TEST_F(FileUtilsTest, write_all_retries_after_signals_without_losing_or_repeating_bytes) {
    // The pipe is filled in non-blocking mode, where a full pipe gives EAGAIN instead of hanging
    // the test; the saved flags then make it blocking again for write_all.
    const int flags = ::fcntl(fds_[1], F_GETFL);
    ASSERT_EQ(::fcntl(fds_[1], F_SETFL, flags | O_NONBLOCK), 0);
    std::string filler;
    const std::string chunk(4096, 'F');
    for (;;) {
        const ssize_t n = ::write(fds_[1], chunk.data(), chunk.size());
        if (n < 0) {
            ASSERT_EQ(errno, EAGAIN);
            break;
        }
        // The filler is kept because the reader receives it ahead of the real data and has to
        // check both.
        filler.append(chunk.data(), static_cast<std::size_t>(n));
    }
    ASSERT_EQ(::fcntl(fds_[1], F_SETFL, flags), 0);

    // Larger than the usual 64 KiB pipe on Linux, so the writer must wait for the reader
    // repeatedly.
    const std::string data = pattern(300000);
    const pthread_t self = ::pthread_self();
    std::string received;
    std::thread helper([&] {
        pepper_with_signals(self, 3);  // blocked before its first byte
        std::vector<char> buf(1000);
        int round = 0;
        while (received.size() < filler.size() + data.size()) {
            const ssize_t n = ::read(fds_[0], buf.data(), buf.size());
            ASSERT_GT(n, 0);
            received.append(buf.data(), static_cast<std::size_t>(n));
            // Reads return at most 1000 bytes, so a signal follows at most every 50000 bytes
            // received.
            if (++round % 50 == 0)
                ::pthread_kill(self, SIGUSR1);  // and while it is part-way
        }
    });
    EXPECT_NO_THROW(write_all(fds_[1], data.data(), data.size()));
    close_write();  // a failed write must not leave the reader waiting
    helper.join();
    EXPECT_GE(signals_caught.load(), 3);
    ASSERT_EQ(received.size(), filler.size() + data.size());
    EXPECT_EQ(received.substr(0, filler.size()), filler);
    // A plain comparison keeps a failure from printing 300000 bytes of data.
    EXPECT_TRUE(received.substr(filler.size()) == data);
}

TEST(FdHolderTest, closes_on_destruction_and_release_gives_up) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    { fd_holder_t h(fds[0]); }
    // fcntl with F_GETFD changes nothing and fails with EBADF on a closed number, which makes it a
    // probe for whether a descriptor is open.
    EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);

    int released = -1;
    {
        fd_holder_t h(fds[1]);
        EXPECT_EQ(h.get(), fds[1]);
        released = h.release();
        EXPECT_EQ(h.get(), -1);
    }
    // After release the holder's destructor must leave the number alone, so it is still open and
    // the test closes it.
    EXPECT_NE(::fcntl(released, F_GETFD), -1);
    ::close(released);

    fd_holder_t empty;  // -1: destructor does nothing
    EXPECT_EQ(empty.get(), -1);
}

TEST(FdHolderTest, move_transfers_ownership) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    fd_holder_t a(fds[0]);
    fd_holder_t b(fds[1]);
    b = std::move(a);  // closes fds[1], now owns fds[0]
    EXPECT_EQ(a.get(), -1);
    EXPECT_EQ(b.get(), fds[0]);
    EXPECT_EQ(::fcntl(fds[1], F_GETFD), -1);
    fd_holder_t c(std::move(b));
    // Ownership has gone from a through b to c, so fds[0] has a single owner at the end of the
    // test.
    EXPECT_EQ(c.get(), fds[0]);
}

TEST(FileIdTest, changes_when_the_file_is_replaced_or_its_change_time_moves) {
    tavik_test::temp_dir_t dir;
    const auto path = dir.write("f", "one");
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    const file_id_t id = make_file_id(st);
    EXPECT_EQ(id.st_ino, static_cast<std::uint32_t>(st.st_ino));
    EXPECT_EQ(id.st_ctime, static_cast<std::int32_t>(st.st_ctime));
    EXPECT_FALSE(file_id_changed(id, st));
    EXPECT_TRUE(id == make_file_id(st));

    struct stat later = st;
    // One second is the smallest step the identity can see, as it holds whole seconds only.
    later.st_ctim.tv_sec += 1;
    EXPECT_TRUE(file_id_changed(id, later));
    later = st;
    later.st_dev += 1;
    EXPECT_TRUE(file_id_changed(id, later));

    // Both files exist at once on the same device, so their inodes differ; the rename then puts
    // the second inode at the first path although the contents are equal.
    const auto other = dir.write("g", "one");
    ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(file_id_changed(id, st));

    file_id_t none{};
    EXPECT_TRUE(file_id_changed(none, st));
}

}  // namespace
