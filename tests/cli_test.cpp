// The command line and the start-mode selection, watched from outside the real binary.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>

#include "framework/cf_proto_exception.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "utils/app_info.hpp"
#include "utils/hash.hpp"
#include "utils/text.hpp"

namespace {

// Compared byte for byte, including the blank line at the end. The accepted option --dump-app-info
// does not appear in it.
const char help_text[] =
    "Command line options:\n"
    "  -h [ --help ]         print help message and exit\n"
    "  -v [ --version ]      print version and exit\n"
    "\n";

struct case_t {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
};

class CliTest : public ::testing::Test {
protected:
    static std::string program() { return tavik_test::built_program("service/tavik-update"); }

    // Removes the three variables first, so that a value in the environment of the test run cannot
    // switch the program to another mode or add log output. Entries in `env` are applied
    // afterwards and therefore win; nullopt means unset, which differs from an empty string.
    static tavik_test::child_result_t run(const std::vector<std::string>& args,
                                          std::map<std::string, std::optional<std::string>> env = {}) {
        tavik_test::child_options_t options;
        options.env = {{"COM_TAVIK_MONITOR", std::nullopt},
                       {"COM_TAVIK_CLIENT_FD", std::nullopt},
                       {"COM_TAVIK_ADD_LOG_PIPE", std::nullopt}};
        for (auto& [name, value] : env)
            options.env[name] = value;
        options.timeout = std::chrono::seconds(20);
        return tavik_test::run_child(program(), args, options);
    }

    static void check(const case_t& c, std::map<std::string, std::optional<std::string>> env = {}) {
        auto r = run(c.args, env);
        // Names the case in failure messages, since many cases share these checks. Arguments
        // appear in brackets and variables as name and value, for example [--help]
        // COM_TAVIK_CLIENT_FD="-1".
        std::string name;
        for (auto& a : c.args)
            name += "[" + a + "]";
        for (auto& [k, v] : env)
            name += " " + k + "=" + (v ? "\"" + *v + "\"" : "unset");
        EXPECT_EQ(r.term_signal, 0) << name;
        EXPECT_EQ(r.exit_status, c.status) << name;
        EXPECT_EQ(r.out, c.out) << name;
        EXPECT_EQ(r.err, c.err) << name;
    }
};

TEST_F(CliTest, answers_the_three_options) {
    const std::string version_line = "tavik-update " + std::string(upd_version) + "\n";
    // Long options match in any letter case and may be shortened, as in --he and --VerS. When
    // several are given, help wins over version and version over the application info, whatever
    // their order. With no option at all the message goes to standard output, but the status is 1.
    const case_t rows[] = {
        {{}, "Cannot run standalone. See tavik-update(1) for details.\n", "", 1},
        {{"--help"}, help_text, "", 0},
        {{"--HELP"}, help_text, "", 0},
        {{"--he"}, help_text, "", 0},
        {{"-h"}, help_text, "", 0},
        {{"-hv"}, help_text, "", 0},
        {{"--version", "--help"}, help_text, "", 0},
        {{"-v"}, version_line, "", 0},
        {{"--version"}, version_line, "", 0},
        {{"--VerS"}, version_line, "", 0},
        {{"--version", "--dump-app-info"}, version_line, "", 0},
    };
    for (const auto& row : rows)
        check(row);
}

TEST_F(CliTest, rejected_command_line_ends_with125) {
    const case_t rows[] = {
        {{"--foo"}, "", "Error: unrecognised option '--foo'\n", 125},
        {{"-x"}, "", "Error: unrecognised option '-x'\n", 125},
        {{"positional"}, "", "Error: too many positional options have been specified on the command line\n", 125},
        {{"--help=yes"}, "", "Error: option '--help' does not take any arguments\n", 125},
    };
    for (const auto& row : rows)
        check(row);
}

TEST_F(CliTest, version_has_four_numbers_from_the_project) {
    EXPECT_TRUE(std::regex_match(std::string(upd_version), std::regex("\\d+\\.\\d+\\.\\d+\\.\\d+"))) << upd_version;
    EXPECT_EQ(std::string(upd_version).rfind(TAVIK_PROJECT_VERSION ".", 0), 0u) << upd_version;
    EXPECT_EQ(distribution_id(), kx::DI_BSD);
}

TEST_F(CliTest, dumps_app_info_of_the_executable) {
    struct stat st {};
    ASSERT_EQ(::stat(program().c_str(), &st), 0);
    // An owner without a passwd entry is shown as the numeric uid, so the expected text follows
    // the same rule.
    passwd* pw = ::getpwuid(st.st_uid);
    std::string owner = pw ? pw->pw_name : std::to_string(st.st_uid);
    // All values are JSON strings, numbers included. The install time is the inode change time
    // (st_ctime), and the digest and the owner name are base64 encoded.
    std::string expected = "{\"version\":\"" + std::string(upd_version) + "\",\"installTime\":\"" +
                           std::to_string(st.st_ctime) + "\",\"modificationTime\":\"" + std::to_string(st.st_mtime) +
                           "\",\"exeSize\":\"" + std::to_string(st.st_size) + "\",\"exeMd5\":\"" +
                           base64_encode(file_md5(program())) + "\",\"exeOwner\":\"" + base64_encode(owner) + "\"}\n";
    check({{"--dump-app-info"}, expected, "", 0});
    check({{"--DUMP"}, expected, "", 0});
}

TEST_F(CliTest, app_info_of_other_files) {
    tavik_test::temp_dir_t dir;
    auto file = dir.write("tool", "abc");
    ::utimensat(AT_FDCWD, file.c_str(), std::array<timespec, 2>{timespec{1000, 0}, timespec{1700000000, 0}}.data(), 0);
    auto link = dir / "link";
    // The target is relative and is resolved from the directory of the link. Its text, "tool", has
    // four characters, so information about the link itself would show size 4 instead of the 3
    // bytes of "abc".
    boost::filesystem::create_symlink("tool", link);
    // Through a symbolic link: the info of the file it names.
    auto info = app_exe_info("1.2.3.4", link);
    EXPECT_EQ(info.version(), "1.2.3.4");
    // This is the well-known MD5 digest of "abc".
    EXPECT_EQ(hex_encode(info.exe_md5()), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(info.exe_size(), 3u);
    EXPECT_EQ(info.modification_time(), 1700000000u);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // utimensat cannot set the change time, so the expected value is read back from the file. The
    // modification time above is the second of the two times that were set.
    EXPECT_EQ(info.install_time(), static_cast<uint64_t>(st.st_ctime));
    // Giving a file to another user needs root, and the uid must have no name on this system.
    // Elsewhere the check is skipped without failing the test.
    if (::geteuid() == 0 && !::getpwuid(54321) && ::chown(file.c_str(), 54321, 54321) == 0) {
        EXPECT_EQ(app_exe_info("1", file).exe_owner(), "54321") << "an owner without a name shows the uid";
    }

    EXPECT_THROW(app_exe_info("1", "/"), cf_proto_exception_t);
    // EXPECT_THROW shows only the type, so the call is repeated to read the code. The check above
    // also ensures that this block cannot pass just because nothing was thrown.
    try {
        app_exe_info("1", "/");
    } catch (const cf_proto_exception_t& e) {
        EXPECT_EQ(e.code(), kx::EC_NOT_A_REGULAR_FILE);
    }
    EXPECT_THROW(app_exe_info("1", "/nonexistent-tavik-file"), boost::filesystem::filesystem_error);
    // Without an argv[0] the program has no name to find its own file by.
    const char* none[] = {nullptr};
    EXPECT_THROW(app_exe_info_of_self("1", 0, none), std::runtime_error);

    std::ostringstream empty;
    print_json(empty, kx::AppExeInfo());
    EXPECT_EQ(empty.str(), "{}");
}

// Runs the program with its own argv[0] and returns what it wrote to standard output.
std::string run_with_argv0(const std::string& program, const std::string& argv0, const std::string& option,
                           int* status) {
    int fds[2];
    if (::pipe(fds) != 0)
        return "pipe failed";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ::dup2(fds[1], 1);
        ::unsetenv("COM_TAVIK_MONITOR");
        ::unsetenv("COM_TAVIK_CLIENT_FD");
        ::execl(program.c_str(), argv0.c_str(), option.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    // The parent's write end must be closed by now, or read would never report the end of the
    // output. Reading comes before waitpid so that a child with more output than the pipe holds
    // cannot block forever.
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    ::waitpid(pid, status, 0);
    return out;
}

// Every failure of the application info still answers, with an empty object.
TEST_F(CliTest, dump_app_info_failure_gives_empty_object) {
    int status = 0;
    // The real program is started in both calls, but its argv[0] names a missing file and then a
    // directory. Looking itself up therefore fails while the process runs normally, and the status
    // must still be 0.
    EXPECT_EQ(run_with_argv0(program(), "/nonexistent/tavik-update", "--dump-app-info", &status), "{}\n");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(run_with_argv0(program(), "/", "--dump-app-info", &status), "{}\n");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(CliTest, bad_descriptor_texts_end_with125) {
    auto line = [](const std::string& text) {
        return "Error: Invalid descriptor number \"" + text + "\"\nNotice: Exit with status 125 (Unexpected error)\n";
    };
    // Each text is tried in each variable with the other one unset. An empty value counts as set
    // and is an error; blanks on either side and a hexadecimal prefix are refused, and 2147483648
    // is one more than a 32-bit int can hold.
    for (const char* var : {"COM_TAVIK_MONITOR", "COM_TAVIK_CLIENT_FD"})
        for (const char* text : {"abc", "", "5 ", " 5", "2147483648", "0x5"})
            check({{}, "", line(text), 125}, {{var, std::string(text)}});
}

// With either variable set the command line is not read: the descriptor goes to the
// link, which fails on one that names nothing.
TEST_F(CliTest, service_modes_take_the_descriptor_instead_of_the_command_line) {
    const std::string bad_fd =
        "Error: assign: Bad file descriptor [system:9]\nNotice: Exit with status 125 (Unexpected error)\n";
    // -1 is a well-formed number, so it passes the text check and fails only when the descriptor
    // is assigned, which gives a different message from the texts above.
    check({{}, "", bad_fd, 125}, {{"COM_TAVIK_MONITOR", "-1"}});
    // Monitor mode wins; the client variable is not read.
    check({{}, "", bad_fd, 125}, {{"COM_TAVIK_MONITOR", "-1"}, {"COM_TAVIK_CLIENT_FD", "bad"}});
    // The descriptor error in place of the help text shows that --help was not acted on.
    check({{"--help"}, "", bad_fd, 125}, {{"COM_TAVIK_CLIENT_FD", "-1"}});
}

// "+<n>" names descriptor n: a socket whose far end is already closed.
TEST_F(CliTest, a_signed_descriptor_reaches_the_client_link) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // The duplicate gets a number of 50 or more, clear of the low descriptors a child normally
    // uses. It is close-on-exec like the pair, so it is named in inherit_fds to reach the child.
    // Once both original ends are closed, reading from it gives end of file.
    const int fd = ::fcntl(pair[1], F_DUPFD_CLOEXEC, 50);
    ASSERT_GE(fd, 50);
    ::close(pair[1]);
    ::close(pair[0]);
    tavik_test::child_options_t options;
    options.env = {{"COM_TAVIK_MONITOR", std::nullopt},
                   {"COM_TAVIK_CLIENT_FD", "+" + std::to_string(fd)},
                   {"COM_TAVIK_ADD_LOG_PIPE", std::nullopt}};
    options.inherit_fds = {fd};
    options.timeout = std::chrono::seconds(20);
    auto r = tavik_test::run_child(program(), {}, options);
    ::close(fd);
    // Status 1 instead of 125 shows that the text with the plus sign was accepted and that the
    // link failed later, on the closed peer.
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "Error: Ctl IPC error: End of file\nNotice: Exit with status 1 (Error on monitor channel)\n");
}

// Output into a pipe nobody reads must end in EPIPE, not in death by SIGPIPE.
TEST_F(CliTest, ignores_sigpipe) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The reader is gone before the child exists.
    ::close(fds[0]);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // An ignored signal stays ignored across exec, so SIGPIPE is put back to its default action
    // first. The program survives the write only if it ignores the signal itself.
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::signal(SIGPIPE, SIG_DFL);
        ::unsetenv("COM_TAVIK_MONITOR");
        ::unsetenv("COM_TAVIK_CLIENT_FD");
        std::string p = program();
        ::execl(p.c_str(), p.c_str(), "--help", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Only the way the process ended matters here, so the exit status is left unchecked.
    EXPECT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_TRUE(WIFEXITED(status));
}

}  // namespace
