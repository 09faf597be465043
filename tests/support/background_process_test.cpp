#include "tests/support/background_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "framework/fd_holder.hpp"
#include "tests/support/poll.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using tavik_test::background_process_t;
using tavik_test::poll_until;

// The peer runs `script` with a helper of its own group whose standard output is a FIFO
// the test reads: the helper's pid first, then end of file once it is gone.
class BackgroundProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        fifo_ = dir_ / "helper";
        ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
        reader_.reset(::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_GE(reader_.get(), 0);
    }
    void TearDown() override {
        // A helper that outlived the test still holds the FIFO: it is alive, so its pid is its own.
        if (helper_ > 0 && !helper_gone(0ms))
            ::kill(helper_, SIGKILL);
    }

    // `leader` runs after the helper has started in the background.
    background_process_t start(const std::string& leader) {
        const std::string script = "sh -c 'echo $$; exec sleep 60' >\"$0\" & " + leader;
        return background_process_t("/bin/sh", {"-c", script, fifo_.string()}, dir_ / "log");
    }

    // Reads the helper's pid line within the deadline.
    void read_helper_pid() {
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            char buffer[64];
            const ssize_t n = ::read(reader_.get(), buffer, sizeof buffer);
            if (n > 0)
                text.append(buffer, static_cast<std::size_t>(n));
            else
                std::this_thread::sleep_for(10ms);
        }
        ASSERT_NE(text.find('\n'), std::string::npos) << "the helper did not start";
        helper_ = static_cast<pid_t>(std::stol(text));
    }

    // True once every writer of the FIFO is gone (end of file) within `limit`.
    bool helper_gone(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            char c;
            const ssize_t n = ::read(reader_.get(), &c, 1);
            if (n == 0)
                return true;
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(10ms);
        }
    }

    tavik_test::temp_dir_t dir_;
    boost::filesystem::path fifo_;
    fd_holder_t reader_;
    pid_t helper_ = -1;
};

TEST_F(BackgroundProcessTest, stop_ends_the_helpers_of_a_running_peer_and_reaps_it) {
    auto peer = start("wait");
    read_helper_pid();
    ASSERT_TRUE(peer.running());
    const pid_t leader = peer.pid();
    peer.stop();
    EXPECT_FALSE(peer.running());
    EXPECT_TRUE(helper_gone(5s));
    EXPECT_EQ(::waitpid(leader, nullptr, WNOHANG), -1) << "the peer is left unreaped";
    EXPECT_EQ(errno, ECHILD);
}

// Seeing that the peer ended must not reap it: the group is killed while the unreaped
// leader still holds its id, so neither the helpers survive nor can the id be reused.
TEST_F(BackgroundProcessTest, a_peer_that_ended_by_itself_is_reaped_only_after_its_group_is_killed) {
    auto peer = start("exit 0");
    read_helper_pid();
    ASSERT_FALSE(poll_until([&] { return peer.running(); }, [](bool running) { return !running; }, 10s));
    const pid_t leader = peer.pid();
    ASSERT_GT(leader, 0) << "running() gave the pid up";
    EXPECT_EQ(::kill(leader, 0), 0) << "the ended peer was reaped before its group was signalled";
    peer.stop();
    EXPECT_TRUE(helper_gone(5s));
    EXPECT_EQ(::waitpid(leader, nullptr, WNOHANG), -1);
}

// A port picked for a peer can be taken by a parallel test's peer first; answering
// connections then proves nothing, so only the peer's own listener counts.
TEST_F(BackgroundProcessTest, a_port_another_process_listens_on_is_not_taken_for_the_peers) {
    fd_holder_t listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    socklen_t len = sizeof sa;
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&sa), &len), 0);
    const std::uint16_t port = ntohs(sa.sin_port);

    background_process_t peer("/bin/sleep", {"60"}, dir_ / "log");
    EXPECT_TRUE(tavik_test::listens_on(::getpid(), port));
    EXPECT_FALSE(tavik_test::listens_on(peer.pid(), port));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(tavik_test::wait_for_port("127.0.0.1", port, 5s, &peer));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << "a taken port is known at once";
    EXPECT_TRUE(tavik_test::wait_for_port("127.0.0.1", port, 5s));
}

}  // namespace
