// The runner with the real tavik-update against a real nginx serving the demo
// tree: a good run, a server that is down, a list whose signature is broken.
#include <fstream>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "tests/support/background_process.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/nginx_peer.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = boost::filesystem;
using tavik_test::built_program;
using tavik_test::run_child;

// The runner drives the real service against a demo tree that a helper tool generates, and the
// tests check both output streams, the exit status and the installed files. A test first settles
// the server's port, then calls make_tree with it, since the tree is built for that port, and may
// damage the tree before run_update starts the runner. The last test needs neither server nor tree
// and writes the configuration by hand. The runner's status is 1 when an update fails and 3 when
// the service itself ends.
class RunnerServiceTest : public ::testing::Test {
protected:
    // The demo tree for a server on `port`, three files a zone.
    void make_tree(std::uint16_t port) {
        // The tool's exit status is checked here so that a broken tree is reported as such and not
        // as a puzzling update failure. The helper returns void because ASSERT_EQ can be used only
        // in such functions.
        auto result = run_child(built_program("tools/tavik_demo_tree"),
                                {"init", tmp_.str(), std::to_string(port), "--files", "3"});
        ASSERT_EQ(result.exit_status, 0) << result.err;
    }

    tavik_test::child_result_t run_update(const std::vector<std::string>& more = {}) {
        // The runner gets 60 s and its process 90 s, so the runner's own time-out comes first and
        // can still print a result before the child is killed.
        std::vector<std::string> args{"--program", built_program("service/tavik-update"), "--timeout", "60"};
        args.insert(args.end(), more.begin(), more.end());
        args.push_back((tmp_ / "install-1.conf").string());
        tavik_test::child_options_t options;
        options.timeout = std::chrono::seconds(90);
        return run_child(built_program("tools/tavik_configd"), args, options);
    }

    tavik_test::temp_dir_t tmp_;
};

TEST_F(RunnerServiceTest, a_real_run_shows_its_stages_and_installs_the_files) {
    // nginx comes first because its port is known only once it exists, and the tree needs that
    // port.
    tavik_test::nginx_peer_t nginx(tmp_ / "server");
    make_tree(nginx.http_port());

    auto result = run_update({"--log-level", "notice"});

    ASSERT_EQ(result.exit_status, 0) << result.out << result.err;
    // "Downloaded" is matched up to the comma, since the byte count after it is left open. Placed
    // and Downloaded are separate counts: 12 and 9 for the same run.
    for (const char* line : {"stage: check\n", "stage: download\n", "Result: success\n", "Placed: 12\n",
                             "Removed: 0\n", "Up to date: 0\n", "Downloaded: 9 files, "})
        EXPECT_NE(result.out.find(line), std::string::npos) << line << " in\n" << result.out;
    EXPECT_NE(result.err.find("Notice: "), std::string::npos) << "the service's log reaches stderr";
    // The tool that made the tree compares the result independently of what the runner says about
    // it.
    auto verify = run_child(built_program("tools/tavik_demo_tree"), {"verify", tmp_.str(), "install-1"});
    EXPECT_EQ(verify.exit_status, 0) << verify.err;
    EXPECT_EQ(verify.out, "verified 9 of 9 files in " + (tmp_ / "install-1").string() + "\n");
}

TEST_F(RunnerServiceTest, a_run_against_a_server_that_is_down_fails_with_the_services_text) {
    // No nginx is started, so nothing is expected to answer on the port written into the tree.
    make_tree(tavik_test::free_port());

    auto result = run_update();

    EXPECT_EQ(result.exit_status, 1) << result.out << result.err;
    // The same text must reach the user twice: in the runner's result line, followed by the code,
    // and in the service's log on standard error.
    const std::string text = "Failed to use fallback for zone BASE: No update servers available [kx.Error:94]";
    EXPECT_NE(result.out.find("Result: update failed: " + text + " (code 94: No update servers available)\n"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.err.find("Error: Update failed: " + text), std::string::npos) << result.err;
    EXPECT_TRUE(fs::is_empty(tmp_ / "install-1" / "bases")) << "nothing installed";
}

TEST_F(RunnerServiceTest, a_list_with_a_broken_signature_fails_the_run) {
    tavik_test::nginx_peer_t nginx(tmp_ / "server");
    make_tree(nginx.http_port());
    // One changed byte in the signed list of KXS; its packed form is gone.
    auto lst = tmp_ / "server" / "kxs" / "version2.lst";
    std::string bytes = tavik_test::read_file(lst);
    // Flipping the lowest bit always changes the byte, whatever its value, and keeps the file's
    // length, so the size cannot give the damage away.
    bytes[bytes.size() / 2] ^= 1;
    // The packed copy is still intact, and fetching it instead would let the run get past the
    // damaged list.
    fs::remove(tmp_ / "server" / "kxs" / "version2.lst.lzma");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the runner starts.
    std::ofstream(lst.string(), std::ios::binary | std::ios::trunc) << bytes;

    auto result = run_update();

    EXPECT_EQ(result.exit_status, 1) << result.out << result.err;
    EXPECT_NE(result.out.find("Result: update failed: "), std::string::npos) << result.out;
    const std::string text = "Cannot parse LST file http://127.0.0.1:" + std::to_string(nginx.http_port()) +
                             "/kxs/: Invalid LST-file signature";
    EXPECT_NE(result.out.find("Result: update failed: " + text + " (code 91: Invalid LST file)\n"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.err.find("Error: Update failed: " + text), std::string::npos) << result.err;
    EXPECT_TRUE(fs::is_empty(tmp_ / "install-1" / "kxs")) << "nothing installed";
}

TEST_F(RunnerServiceTest, a_service_that_cannot_start_is_reported_with_its_exit_status) {
    // /dev/null is not a directory, so no user, root included, can create anything below it.
    tmp_.write("install-1.conf", "update_dir: \"/dev/null/update\"\n");

    auto result = run_update();

    // 3 is the runner's own status; the service's 102 appears only in the text. "Before it was
    // ready" sets this ending apart from a service that ends in the middle of a run.
    EXPECT_EQ(result.exit_status, 3) << result.out << result.err;
    EXPECT_NE(result.out.find("Result: the service ended before it was ready: exit status 102 (Invalid "
                              "configuration)\n"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.err.find("Notice: Exit with status 102 (Invalid configuration)"), std::string::npos)
        << result.err;
}
