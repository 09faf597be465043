// The runner with the real tavik-update against a real nginx serving the demo
// tree: a good run, a server that is down, a list whose signature is broken,
// a signed list with a time stamp out of range, and the cause it names for
// each way a server or proxy can fail (an invalid list included).
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "tests/support/closed_port.hpp"
#include "tests/support/background_process.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/nginx_peer.hpp"
#include "tests/support/scripted_peer.hpp"
#include "tests/support/squid_peer.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_pki.hpp"

namespace fs = boost::filesystem;
using tavik_test::built_program;
using tavik_test::run_child;

// The tests follow one order: start a peer to learn its port, build the tree for that port, change
// files or configuration, then call run_update(). The tree comes after the server because its
// configuration has to name the port.
class RunnerServiceTest : public ::testing::Test {
protected:
    // The demo tree for a server on `port`, three files a zone.
    void make_tree(std::uint16_t port) {
        // Tests with several cases call this again for each one and rely on a fresh
        // install-1.conf, since edit_config() searches for the original values. A failing ASSERT
        // here returns from this helper alone and marks the test as failed; the test goes on.
        auto result = run_child(built_program("tools/tavik_demo_tree"),
                                {"init", tmp_.str(), std::to_string(port), "--files", "3"});
        ASSERT_EQ(result.exit_status, 0) << result.err;
    }

    tavik_test::child_result_t run_update(const std::vector<std::string>& more = {},
                                          const std::string& conf = "install-1.conf") {
        // The runner gets 60 seconds and the child process 90, so a run that hangs is ended and
        // reported by the runner's own limit before the test kills it.
        std::vector<std::string> args{"--program", built_program("service/tavik-update"), "--timeout", "60"};
        args.insert(args.end(), more.begin(), more.end());
        args.push_back((tmp_ / conf).string());
        tavik_test::child_options_t options;
        options.timeout = std::chrono::seconds(90);
        // OpenSSL takes its default certificate locations from these two variables. The first
        // names the test authority's file, so that the service accepts the test servers'
        // certificates, and the second is given no value.
        options.env["SSL_CERT_FILE"] = tavik_test::test_pki_t::instance().ca_file().string();
        options.env["SSL_CERT_DIR"] = std::nullopt;
        return run_child(built_program("tools/tavik_configd"), args, options);
    }

    // The demo configuration with each `from` replaced by its `to` and `more` appended.
    void edit_config(const std::vector<std::pair<std::string, std::string>>& edits, const std::string& more = "") {
        std::string text = tavik_test::read_file(tmp_ / "install-1.conf");
        // The edits are applied in turn to the same text, each to the first match. A value that is
        // not found fails the test and returns before the file is written, so a changed demo
        // configuration cannot turn an edit into a silent no-op. An empty replacement deletes the
        // text.
        for (const auto& [from, to] : edits) {
            auto at = text.find(from);
            ASSERT_NE(at, std::string::npos) << from;
            text.replace(at, from.size(), to);
        }
        tmp_.write("install-1.conf", text + more);
    }

    // One changed byte in the served signed list of the zone in `dir`; its
    // packed form is gone.
    void break_signature(const std::string& dir) {
        const auto lst = tmp_ / "server" / dir / "version2.lst";
        // The list must already be there with at least one byte, so make_tree() has to come first.
        std::string bytes = tavik_test::read_file(lst);
        // Flipping the lowest bit changes the byte whatever its value, for example 0x41 to 0x40,
        // and leaves the file's length as it was.
        bytes[bytes.size() / 2] ^= 1;
        // The service asks for the packed list as well. Left in place, it would still hold the
        // intact content and the damage could go unnoticed.
        fs::remove(tmp_ / "server" / dir / "version2.lst.lzma");
        // The stream is a temporary object that is closed at the end of this statement, so the
        // whole list is on disk before a run begins.
        std::ofstream(lst.string(), std::ios::binary | std::ios::trunc) << bytes;
    }

    tavik_test::temp_dir_t tmp_;
};

TEST_F(RunnerServiceTest, a_real_run_shows_its_stages_and_installs_the_files) {
    // The server is started on a directory that make_tree() fills afterwards, because the tree
    // needs the port that the server got.
    tavik_test::nginx_peer_t nginx(tmp_ / "server");
    make_tree(nginx.http_port());

    auto result = run_update({"--log-level", "notice"});

    ASSERT_EQ(result.exit_status, 0) << result.out << result.err;
    // Three zones with three files each give 9 files, and one list per zone makes 12 placed. The
    // download line counts the 9 files without the lists.
    for (const char* line :
         {"stage: check\n", "stage: download\n", "Result: success\n", "Placed: 12 (9 files and 3 lists)\n",
          "Removed: 0\n", "Up to date: 0\n", "Downloaded: 9 files, "})
        EXPECT_NE(result.out.find(line), std::string::npos) << line << " in\n" << result.out;
    EXPECT_NE(result.err.find("Notice: "), std::string::npos) << "the service's log reaches stderr";
    // The two lines are searched as one string, so they must also follow each other directly and
    // in this order.
    EXPECT_NE(result.out.find("Zones: BASE, KXS, ANTISPAM\nSkipped VERSION: version_installed is false\n"),
              std::string::npos)
        << result.out;
    // The installed files are checked by the tool that made the tree, so the result does not rest
    // on the runner's own summary.
    auto verify = run_child(built_program("tools/tavik_demo_tree"), {"verify", tmp_.str(), "install-1"});
    EXPECT_EQ(verify.exit_status, 0) << verify.err;
    EXPECT_EQ(verify.out, "verified 9 of 9 files in " + (tmp_ / "install-1").string() + "\n");
    // The demo's zone.ini names a server tree, not a file in one.
    const auto log = nginx.access_log();
    // An empty log would let the loop below pass without checking a single request.
    EXPECT_FALSE(log.empty());
    for (const auto& entry : log)
        EXPECT_EQ(entry.status, 200) << entry.request;
}

TEST_F(RunnerServiceTest, a_run_in_which_no_zone_took_part_says_so_and_exits_four) {
    tavik_test::nginx_peer_t nginx(tmp_ / "server");
    struct case_t {
        const char* name;
        // Pairs for edit_config(): the text to find and its replacement.
        std::vector<std::pair<std::string, std::string>> edits;
        bool remove_lists;  // the installed update.zsl files
        std::vector<std::string> skipped;
    };
    // The skip message names the full path of the installed file, which depends on the temporary
    // directory, so it is put together here.
    const auto zsl = [&](const char* dir) {
        return "File " + (tmp_ / "install-1" / "etc" / dir / "update.zsl").string() + " does not exist";
    };
    // Each case takes all three zones out of the run by a different cause: switched off, not
    // marked as installed, or without the installed update.zsl. One zone left in would be enough
    // to change the result and the exit status.
    const case_t cases[] = {
        {"no zone enabled",
         {{"base_update_enabled: true", "base_update_enabled: false"},
          {"kxs_update_enabled: true", "kxs_update_enabled: false"},
          {"antispam_update_enabled: true", "antispam_update_enabled: false"}},
         false,
         {"BASE: base_update_enabled is false", "KXS: kxs_update_enabled is false",
          "ANTISPAM: antispam_update_enabled is false"}},
        {"the installed lines left out",
         {{"base_installed: true\n", ""}, {"kxs_installed: true\n", ""}, {"antispam_installed: true\n", ""}},
         false,
         {"BASE: base_installed is not set", "KXS: kxs_installed is not set",
          "ANTISPAM: antispam_installed is not set"}},
        {"no update.zsl installed",
         {},
         true,
         {"BASE: " + zsl("bases"), "KXS: " + zsl("kxs"), "ANTISPAM: " + zsl("antispam")}},
    };
    // All cases share one server and port, but the tree is made anew for each. Otherwise the zones
    // switched off by the first case would still be off in the later ones.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make_tree(nginx.http_port());
        edit_config(c.edits);
        if (c.remove_lists)
            for (const char* dir : {"bases", "kxs", "antispam"})
                fs::remove(tmp_ / "install-1" / "etc" / dir / "update.zsl");

        auto result = run_update({"--log-level", "notice"});

        // Status 4 keeps a run that had nothing to do apart from success, 0, and from a failed
        // update, 1.
        EXPECT_EQ(result.exit_status, 4) << result.out << result.err;
        EXPECT_NE(result.out.find("Result: nothing updated: no zone took part\n"), std::string::npos) << result.out;
        EXPECT_NE(result.out.find("Zones: none took part\n"), std::string::npos) << result.out;
        // The newline closes the expected line, so extra words after the cause would fail the
        // test.
        for (const auto& skipped : c.skipped)
            EXPECT_NE(result.out.find("Skipped " + skipped + "\n"), std::string::npos) << skipped << "\n" << result.out;
    }
}

TEST_F(RunnerServiceTest, a_run_against_a_server_that_is_down_fails_with_the_services_text) {
    const tavik_test::closed_port_t down;
    make_tree(down.port());

    auto result = run_update();

    EXPECT_EQ(result.exit_status, 1) << result.out << result.err;
    // This text has to appear twice: in the runner's summary, followed by the code in brackets,
    // and in the service's own log line on standard error.
    const std::string text = "Failed to use fallback for zone BASE: No update servers available [kx.Error:94]";
    EXPECT_NE(result.out.find("Result: update failed: " + text + " (code 94: No update servers available)\n"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.err.find("Error: Update failed: " + text), std::string::npos) << result.err;
    // The directory comes from the demo tree and must exist, as is_empty throws for a missing
    // path.
    EXPECT_TRUE(fs::is_empty(tmp_ / "install-1" / "bases")) << "nothing installed";
}

TEST_F(RunnerServiceTest, a_list_with_a_broken_signature_fails_the_run) {
    tavik_test::nginx_peer_t nginx(tmp_ / "server");
    make_tree(nginx.http_port());
    // The damage has to follow make_tree(), which writes the intact list. The other two zones keep
    // valid lists, so the failure can be put down to KXS alone.
    break_signature("kxs");

    auto result = run_update();

    EXPECT_EQ(result.exit_status, 1) << result.out << result.err;
    EXPECT_NE(result.out.find("Result: update failed: "), std::string::npos) << result.out;
    // The message gives the address of the zone's directory on the server, not of the list file,
    // and ends with the cause.
    const std::string text = "Cannot parse LST file http://127.0.0.1:" + std::to_string(nginx.http_port()) +
                             "/kxs/: Invalid LST-file signature";
    EXPECT_NE(result.out.find("Result: update failed: " + text + " (code 91: Invalid LST file)\n"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.err.find("Error: Update failed: " + text), std::string::npos) << result.err;
    EXPECT_TRUE(fs::is_empty(tmp_ / "install-1" / "kxs")) << "nothing installed";
}

TEST_F(RunnerServiceTest, a_server_dropped_for_an_invalid_list_is_named_with_the_lists_fault) {
    tavik_test::nginx_peer_t nginx(tmp_ / "server");
    make_tree(nginx.http_port());
    // Here the BASE zone's list is damaged. Besides the result line, the runner must then list the
    // servers it tried for that zone.
    break_signature("bases");

    auto result = run_update();

    EXPECT_EQ(result.exit_status, 1) << result.out << result.err;
    // The address ends in a slash, so it serves both checks: as it stands in the result line, and
    // with "version2.lst" added in the list of servers. That name has no ".lzma" because the
    // packed form was removed.
    const std::string url = "http://127.0.0.1:" + std::to_string(nginx.http_port()) + "/bases/";
    EXPECT_NE(result.out.find("Result: update failed: Cannot parse LST file " + url +
                              ": Invalid LST-file signature (code 91: Invalid LST file)\n"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("Zone BASE failed; servers tried:\n  " + url +
                              "version2.lst: invalid list: Invalid LST-file signature\n"),
              std::string::npos)
        << result.out;
}

TEST_F(RunnerServiceTest, a_signed_list_whose_time_stamp_is_beyond_int_is_an_invalid_list) {
    tavik_test::nginx_peer_t nginx(tmp_ / "server");
    make_tree(nginx.http_port());
    // KXS's list gets the time stamp 2^31 and a good signature over it; its packed form is gone.
    const auto lst = tmp_ / "server" / "kxs" / "version2.lst";
    // The list is rebuilt in three steps: put in the new stamp, sign the result, then write a new
    // signature block. Changing the stamp alone would give a signature fault and not reach the
    // check of the number.
    const std::string bytes = tavik_test::read_file(lst);
    // Finds the first "[" that begins a line and steps past it. In "x\n[123]" the match is at 1,
    // so the stamp starts at 3, the position of the "1".
    const auto stamp = bytes.find("\n[") + 2;
    const std::string marker = "[TavikUpdateListEnd]";
    // The position just after the newline that closes the marker's line. The signed text runs up
    // to here, and the old signature behind it is dropped.
    const auto marker_end = bytes.find('\n', bytes.find(marker)) + 1;
    // The character before that newline tells which line ending the list uses, and the new
    // signature block is written with the same one.
    const std::string eol = bytes[marker_end - 2] == '\r' ? "\r\n" : "\n";
    const auto stamp_end = bytes.find(']', stamp);
    // Joins the text before the stamp, the new number and everything from the closing "]" to the
    // end of the marker's line. "[123]" becomes "[2147483648]", one more than the 2147483647 that
    // a 32-bit int can hold.
    const std::string signed_part =
        bytes.substr(0, stamp) + "2147483648" + bytes.substr(stamp_end, marker_end - stamp_end);
    // The signature has to cover exactly these bytes, so the same string is written for the tool
    // and later put into the served list.
    tmp_.write("signed-part", signed_part);
    auto sign = run_child(built_program("tools/tavik_sign"), {(tmp_ / "signed-part").string()});
    ASSERT_EQ(sign.exit_status, 0) << sign.err;
    std::string signature = sign.out;
    // Removes the line ending that the tool printed after the signature. If the output held
    // nothing else, npos + 1 wraps to 0 and the string becomes empty.
    signature.erase(signature.find_last_not_of("\r\n") + 1);
    fs::remove(tmp_ / "server" / "kxs" / "version2.lst.lzma");
    tmp_.write("server/kxs/version2.lst", signed_part + eol + "[Signature]" + eol + "Signature=" + signature + eol);

    auto result = run_update();

    EXPECT_EQ(result.exit_status, 1) << result.out << result.err;
    // "Structure" and not "signature" is the point of the test: the list passes as genuine and is
    // refused for its number.
    const std::string text = "Cannot parse LST file http://127.0.0.1:" + std::to_string(nginx.http_port()) +
                             "/kxs/: Invalid LST-file structure";
    EXPECT_NE(result.out.find("Result: update failed: " + text + " (code 91: Invalid LST file)\n"),
              std::string::npos)
        << result.out;
    EXPECT_TRUE(fs::is_empty(tmp_ / "install-1" / "kxs")) << "nothing installed";
}

TEST_F(RunnerServiceTest, a_service_that_cannot_start_is_reported_with_its_exit_status_and_error) {
    // Only the service finds this fault: its log file cannot be made.
    fs::create_directories(tmp_ / "update");
    // Nothing creates this directory, so opening the log fails with error 2, "No such file or
    // directory". The runner's own check of the configuration lets it through.
    const std::string log = (tmp_ / "no-such-dir" / "service.log").string();
    // This test builds no demo tree. It writes a minimal configuration under the name that
    // run_update() uses by default.
    tmp_.write("install-1.conf",
               "update_dir: \"" + (tmp_ / "update").string() + "\"\nactual_log { type: FILE path: \"" + log + "\" }\n");

    auto result = run_update();

    // Two statuses are in play: 3 is the runner's own, for a service that ended by itself, and 102
    // is the service's, quoted in the text.
    EXPECT_EQ(result.exit_status, 3) << result.out << result.err;
    EXPECT_NE(result.out.find("Result: the service ended before it was ready: exit status 102 (Invalid "
                              "configuration): Cannot create log: No such file or directory [system:2]: \"" +
                              log + "\"\n"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.err.find("Notice: Exit with status 102 (Invalid configuration)"), std::string::npos)
        << result.err;
}

TEST_F(RunnerServiceTest, a_failed_zone_lists_each_server_tried_with_its_cause) {
    using peers_t = std::shared_ptr<void>;
    // One way for a server or proxy to fail. The peers differ in type, and shared_ptr<void> can
    // hold any of them and still destroy it properly.
    struct case_t {
        const char* name;
        // Starts the peers, makes the tree and edits the configuration; returns
        // the peers to keep and the two lines expected after "Zone BASE failed".
        std::function<std::pair<peers_t, std::string>()> start;
    };
    const std::string https = "use_https: UHM_ALWAYS";
    const std::string plain = "use_https: UHM_NEVER";
    // The address of the plain list. Cases that fail at the first request add ".lzma", as the
    // packed form is asked for first.
    const auto url = [](const char* scheme, std::uint16_t port) {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + "/bases/version2.lst";
    };
    const case_t cases[] = {
        {"refused",
         [&] {
             // Port 1: nothing of a parallel test listens there.
             make_tree(1);
             // No peer runs in this case, so there is nothing to keep alive and the pointer stays
             // empty.
             return std::make_pair(peers_t(), "servers tried:\n  " + url("http", 1) + ".lzma: connection refused\n");
         }},
        {"not found",
         [&] {
             // The server's root has no list in it, so both the packed and the plain name give
             // 404. The line therefore names the plain one, which is tried last.
             auto nginx = std::make_shared<tavik_test::nginx_peer_t>(tmp_ / "empty");
             make_tree(nginx->http_port());
             return std::make_pair(peers_t(nginx),
                                   "servers tried:\n  " + url("http", nginx->http_port()) + ": HTTP 404 Not Found\n");
         }},
        {"https to a plain server",
         [&] {
             auto nginx = std::make_shared<tavik_test::nginx_peer_t>(tmp_ / "server");
             make_tree(nginx->http_port());
             // The port stays that of plain HTTP while the scheme becomes https. The server
             // answers the TLS greeting in plain text, which OpenSSL reports as a wrong version
             // number.
             edit_config({{plain, https}});
             return std::make_pair(peers_t(nginx),
                                   "servers tried:\n  " + url("https", nginx->http_port()) +
                                       ".lzma: TLS handshake failed: wrong version number (SSL routines)\n");
         }},
        {"proxy port closed",
         [&] {
             auto nginx = std::make_shared<tavik_test::nginx_peer_t>(tmp_ / "server");
             make_tree(nginx->http_port());
             // The server itself is up, so the refusal can come from the proxy's port alone. The
             // proxy is named in the heading, while the line below still gives the server's
             // address.
             edit_config({}, "proxy { type: PROXY_TYPE_HTTP host: \"127.0.0.1\" port: 1 }\n");
             return std::make_pair(peers_t(nginx), "servers tried through proxy 127.0.0.1:1:\n  " +
                                                       url("http", nginx->http_port()) + ".lzma: connection refused\n");
         }},
        {"proxy refuses the port",
         [&] {
             auto nginx = std::make_shared<tavik_test::nginx_peer_t>(tmp_ / "server");
             // CONNECT is allowed to another port only: squid answers 403.
             auto squid = std::make_shared<tavik_test::squid_peer_t>(tavik_test::squid_peer_t::auth_t::basic, "user",
                                                                     "secret", nginx->wrong_name_port());
             // The tree names the https port, which is not the one squid was told to allow, so the
             // tunnel is refused before any TLS begins.
             make_tree(nginx->https_port());
             edit_config({{plain, https}},
                         "proxy { type: PROXY_TYPE_HTTP host: \"127.0.0.1\" port: " + std::to_string(squid->port()) +
                             " user: \"user\" password: \"secret\" }\n");
             // Server and proxy must both outlive the run, but the case returns a single pointer,
             // so the two are put into one shared pair.
             auto both = std::make_shared<std::pair<peers_t, peers_t>>(nginx, squid);
             return std::make_pair(peers_t(both),
                                   "servers tried through proxy 127.0.0.1:" + std::to_string(squid->port()) + ":\n  " +
                                       url("https", nginx->https_port()) + ".lzma: proxy refused: HTTP 403\n");
         }},
        {"not an HTTP server",
         [&] {
             // The request is read before the answer is sent, so the service has finished sending
             // when it gets a greeting that is not HTTP.
             auto peer = std::make_shared<tavik_test::scripted_peer_t>([](tavik_test::scripted_peer_t::conn_t& c) {
                 c.read_request();
                 c.send("SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n");
                 c.close();
             });
             make_tree(peer->port());
             return std::make_pair(peers_t(peer),
                                   "servers tried:\n  " + url("http", peer->port()) + ".lzma: not an HTTP server\n");
         }},
        {"silent server",
         [&] {
             auto peer = std::make_shared<tavik_test::scripted_peer_t>([](tavik_test::scripted_peer_t::conn_t& c) {
                 c.read_request();
                 // The peer keeps the connection open without an answer. Its 30 seconds are far
                 // above the service's 1 second, so the service has to give up first.
                 c.wait_close(std::chrono::seconds(30));
             });
             make_tree(peer->port());
             // The shortest time-out the configuration takes, so the case costs seconds.
             edit_config({{"network_timeout: 10000", "network_timeout: 1000"}});
             return std::make_pair(peers_t(peer),
                                   "servers tried:\n  " + url("http", peer->port()) + ".lzma: timed out after 1 s\n");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Calling start() sets the case up. The returned peers stay in scope until the end of this
        // pass, so they still answer while run_update() is at work, and are then released before
        // the next case.
        auto [peers, expected] = c.start();
        auto result = run_update();

        EXPECT_EQ(result.exit_status, 1) << result.out << result.err;
        EXPECT_NE(result.out.find("Result: update failed: Failed to use fallback for zone BASE: "), std::string::npos)
            << result.out;
        EXPECT_NE(result.out.find("Zone BASE failed; " + expected), std::string::npos) << result.out << result.err;
        // Cleared after each case; for cases that did not use the directory this does nothing.
        fs::remove_all(tmp_ / "empty");
    }
}

TEST_F(RunnerServiceTest, a_read_only_zone_directory_is_named_before_the_service_starts) {
    // No server is needed, as the runner must refuse before a service asks for anything; port 1
    // merely fills in the configuration.
    make_tree(1);
    const auto bases = tmp_ / "install-1" / "bases";
    // A read-only mount stops root too; it lives in a mount namespace of the run's own.
    if (run_child("/usr/bin/unshare", {"-m", "true"}).exit_status != 0)
        GTEST_SKIP() << "no mount namespace here";
    // The shell gets the zone directory as $0 and the runner's command as "$@". Making the mounts
    // private first keeps the read-only bind mount inside this namespace. With exec the runner
    // replaces the shell, so the exit status is its own.
    auto result =
        run_child("/usr/bin/unshare",
                  {"-m", "/bin/sh", "-c", "mount --make-rprivate / && mount --bind -o ro \"$0\" \"$0\" && exec \"$@\"",
                   bases.string(), built_program("tools/tavik_configd"), "--program",
                   built_program("service/tavik-update"), (tmp_ / "install-1.conf").string()});

    // Status 2 marks a fault found in the configuration; a service that had started and then
    // failed would give 1 or 3.
    EXPECT_EQ(result.exit_status, 2) << result.out << result.err;
    // The path is streamed to get the quotes that the runner's message puts around it.
    std::ostringstream path;
    path << bases;
    EXPECT_NE(result.err.find("virus_base_dir " + path.str() + " is not writable by this program's user"),
              std::string::npos)
        << result.err;
}
