// The runner's output for people, against the scripted stand-in of the
// service: plain lines off a terminal, the redrawn bar on a pseudo-terminal,
// the summary and the exit status.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "tests/support/child_process.hpp"
#include "tests/support/poll.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = boost::filesystem;
using tavik_test::built_program;
using tavik_test::run_child;

namespace {

// The captured output of one run on a pseudo-terminal. When standard output is not piped, out
// holds both streams in the order they reached the terminal, and the terminal field stays empty.
struct pty_result_t {
    std::string out;
    // Stays -1 for a child that a signal ended, the kill at the time limit included, so a test
    // that expects 0 fails in that case too.
    int exit_status = -1;
    std::string terminal;  // what reached the terminal when standard output was piped
};

struct pty_options_t {
    unsigned short columns = 0;  // the terminal's width; 0 leaves the default
    // Standard output into a pipe, as into tee, with standard error on the terminal.
    bool piped = false;
};

// Runs the program with standard output and error on a pseudo-terminal.
pty_result_t run_on_terminal(const std::string& program, const std::vector<std::string>& args,
                             std::chrono::seconds limit, const pty_options_t& options = {}) {
    // The strings live in texts and argv holds pointers into them, so texts must be complete
    // before the first pointer is taken and must stay unchanged until the child has called execve.
    std::vector<std::string> texts{program};
    texts.insert(texts.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& text : texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    // The terminal's own width, not one that the test's caller exported.
    std::vector<char*> envp;
    // With a start position of 0, rfind can match at the beginning alone, which makes it a prefix
    // test: "COLUMNS=80" is left out, while "MY_COLUMNS=80" is kept.
    for (char** e = environ; *e; ++e)
        if (std::string(*e).rfind("COLUMNS=", 0) != 0)
            envp.push_back(*e);
    envp.push_back(nullptr);
    // The pipe must exist before the fork so that both processes hold its ends. Without piping
    // both entries stay -1 and are not used.
    int pipe_fds[2] = {-1, -1};
    if (options.piped && ::pipe(pipe_fds) != 0)
        throw std::runtime_error("pipe failed");
    int master = -1;
    // Raw: the terminal must not turn "\n" into "\r\n", so every "\r" seen is the runner's.
    termios raw{};
    ::cfmakeraw(&raw);
    // The size is handed to forkpty only when a width was given. With columns at 0 a null pointer
    // goes there instead, and the row count of 24 has no effect.
    winsize size{};
    size.ws_col = options.columns;
    size.ws_row = 24;
    // forkpty opens the terminal and forks. The child gets the terminal as its controlling
    // terminal and as standard input, output and error, while the parent gets the master side,
    // from which it reads what the child writes.
    pid_t pid = ::forkpty(&master, nullptr, &raw, options.columns ? &size : nullptr);
    if (pid < 0)
        throw std::runtime_error("forkpty failed");
    // The child must not return into the test code. It either becomes the program or leaves
    // through _exit with 127, which skips the exit handlers and buffered output copied from the
    // test process.
    if (pid == 0) {
        // A signal mask survives both fork and exec. Emptying it lets the program receive signals
        // that the test process or its caller may have blocked.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // forkpty has already put the terminal on all three standard descriptors, so this replaces
        // standard output alone. The original pipe descriptors are closed after the copy, so that
        // the program does not start with spare ones.
        if (options.piped) {
            ::dup2(pipe_fds[1], STDOUT_FILENO);
            ::close(pipe_fds[0]);
            ::close(pipe_fds[1]);
        }
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    // The parent has to drop its own write end. While it stays open, reading the pipe cannot
    // report end of file, and the loop below would run until the time limit.
    if (options.piped)
        ::close(pipe_fds[1]);
    pty_result_t result;
    auto deadline = std::chrono::steady_clock::now() + limit;
    // The main stream is the pipe when there is one and the terminal otherwise. Its end is what
    // ends the loop; the end of the separate terminal stream merely switches off that part of the
    // polling.
    int out_fd = options.piped ? pipe_fds[0] : master;
    bool terminal_open = options.piped;
    // Each round waits at most 100 ms for data, so the time limit is also checked while the
    // program is silent. The limit can therefore be overrun by about one such wait.
    for (;;) {
        // poll ignores a negative descriptor and clears its revents. That turns the second entry
        // off when nothing is piped, where out_fd is already the master, and after the terminal
        // has reached its end.
        pollfd p[2] = {{out_fd, POLLIN, 0}, {terminal_open ? master : -1, POLLIN, 0}};
        if (::poll(p, 2, 100) > 0) {
            char buffer[4096];
            // The terminal is read before the main stream, because the end of that stream leaves
            // the loop at once. In the last round, up to one buffer of pending terminal text is
            // still collected this way.
            if (p[1].revents) {
                ssize_t n = ::read(master, buffer, sizeof(buffer));
                if (n <= 0)
                    terminal_open = false;
                else
                    result.terminal.append(buffer, static_cast<size_t>(n));
            }
            // Any event leads to a read, not just POLLIN. A closed peer can be reported as POLLHUP
            // alone, and ignoring that would make poll return immediately again and again until
            // the limit.
            if (p[0].revents) {
                ssize_t n = ::read(out_fd, buffer, sizeof(buffer));
                // A pipe reports its end with 0 and the master side of a Linux pseudo-terminal
                // with -1, so both values count as the end of the output.
                if (n <= 0)
                    break;  // EIO once the child's side is closed
                result.out.append(buffer, static_cast<size_t>(n));
            }
        }
        // The limit is checked after rounds with data as well, so a program that prints without
        // end is stopped too. What has been read so far is still returned to the test for its
        // failure message.
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            break;
        }
    }
    // The child is reaped before the master is closed. Closing it earlier would hang up the
    // terminal, and a program that had closed its output but was still finishing could be ended by
    // SIGHUP instead of giving its own exit status.
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(master);
    if (options.piped)
        ::close(pipe_fds[0]);
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace

// Gives each test its own directory tree and configuration. Tests without a terminal go through
// run(), while the terminal and Ctrl-C tests take the argument list from args() and start the
// runner themselves.
class RunnerOutputTest : public ::testing::Test {
protected:
    // Both directories must exist before the runner starts, since it checks the configured paths.
    // The text ends with a newline so that tests can append further fields to it.
    RunnerOutputTest() {
        fs::create_directories(tmp_ / "update");
        fs::create_directories(tmp_ / "bases");
        config_ = tmp_.write("update.conf", "update_dir: \"" + (tmp_ / "update").string() +
                                                "\"\nvirus_base_dir: \"" + (tmp_ / "bases").string() +
                                                "\"\n")
                      .string();
    }

    // The configuration path goes last, after the options in more. It is read from config_ at the
    // time of the call, so a test that changes config_ gets the new file in its next run.
    std::vector<std::string> args(const std::vector<std::string>& more = {}) {
        std::vector<std::string> result{"--program", built_program("tools/tavik_fake_service")};
        result.insert(result.end(), more.begin(), more.end());
        result.push_back(config_);
        return result;
    }

    tavik_test::child_result_t run(const std::string& script, const std::vector<std::string>& more = {}) {
        tavik_test::child_options_t options;
        options.env["FAKE_SERVICE_SCRIPT"] = script;
        options.timeout = std::chrono::seconds(30);
        return run_child(built_program("tools/tavik_configd"), args(more), options);
    }

    tavik_test::temp_dir_t tmp_;
    // The configuration that args() names. Some tests point it at an extended copy before they
    // call run().
    std::string config_;
};

TEST_F(RunnerOutputTest, plain_output_has_the_stage_lines_and_the_summary) {
    auto result = run("success");

    EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("stage: check\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("stage: download\n"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find('\r'), std::string::npos) << "no redraws off a terminal";
    // The newline at the end of an entry makes the number complete: "Placed: 1\n" does not match
    // "Placed: 10". "Time: " has none because its value differs from run to run.
    for (const char* line : {"Result: success\n", "Placed: 1\n", "Removed: 0\n", "Up to date: 1\n",
                             "Downloaded: 2 files, 2000 bytes\n", "Time: "})
        EXPECT_NE(result.out.find(line), std::string::npos) << line << " in\n" << result.out;
    EXPECT_NE(result.err.find("Notice: Update"), std::string::npos) << "the service's log passes to stderr";
    EXPECT_EQ(tavik_test::read_file(tmp_ / "bases" / "placed.avc"), "fresh bytes\n");
}

TEST_F(RunnerOutputTest, a_failed_run_exits_non_zero_with_the_services_text) {
    struct case_t {
        std::string script;
        int status;
        std::string text;
    };
    // Status 1 stands for an update that failed or was refused, and 3 for a service that ended by
    // itself. The texts are searched as parts of the output, so "(code 2" leaves the rest of the
    // code open.
    for (const auto& c : {
             case_t{"fail", 1,
                    "Result: update failed: No update servers available [kx.Error:94] (code 94: No update "
                    "servers available)"},
             case_t{"refuse", 1, "Result: update did not start: Operation is already in progress (code 2"},
             case_t{"outside", 1, "destination outside the configured directories"},
             case_t{"crash", 3, "Result: the service ended during the run: exit status 1 (Error on monitor "
                                "channel)"},
         }) {
        auto result = run(c.script);
        EXPECT_EQ(result.exit_status, c.status) << c.script << "\n" << result.out << result.err;
        EXPECT_NE(result.out.find(c.text), std::string::npos) << c.script << "\n" << result.out;
    }
}

TEST_F(RunnerOutputTest, bad_usage_and_a_broken_configuration_exit_with_two) {
    tmp_.write("broken.conf", "update_dir: 5 nonsense {\n");
    // In order: no arguments, two modes that exclude each other, an unknown log level, a file that
    // does not parse and a file that does not exist. The lists go to the runner directly, because
    // args() would add a valid configuration to each.
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {}, {"--offline", "a", "--mirror", "b", config_}, {"--log-level", "loud", config_},
             {(tmp_ / "broken.conf").string()}, {(tmp_ / "missing.conf").string()}}) {
        auto result = run_child(built_program("tools/tavik_configd"), argv);
        EXPECT_EQ(result.exit_status, 2) << result.err;
        EXPECT_NE(result.err.find("tavik_configd: "), std::string::npos) << result.err;
    }
}

TEST_F(RunnerOutputTest, the_terminal_bar_is_redrawn_on_one_line_and_ends_with_a_newline) {
    auto result = run_on_terminal(built_program("tools/tavik_configd"), args(), std::chrono::seconds(30));

    ASSERT_EQ(result.exit_status, 0) << result.out;
    auto summary = result.out.find("Result: success");
    ASSERT_NE(summary, std::string::npos) << result.out;
    // Everything before the summary is taken as the bar's part, including the service's log lines,
    // which share the terminal here because standard error is on it too.
    std::string bar = result.out.substr(0, summary);
    // Only the service's log lines may come between redraws; the bar itself
    // is one line that "\r" rewrites.
    auto first = bar.find("\rcheck");
    ASSERT_NE(first, std::string::npos) << bar;
    // The search starts at the first "check" redraw, so the test also requires that the download
    // stage is drawn after it.
    EXPECT_NE(bar.find("\rdownload [", first), std::string::npos) << bar;
    EXPECT_NE(bar.find("2/2 files"), std::string::npos) << bar;
    EXPECT_EQ(bar.find("stage: "), std::string::npos) << "no plain lines on a terminal";
    // The last "\r" before the summary begins the final redraw, and a newline has to follow it, or
    // the summary would be written onto the bar's row.
    auto last_redraw = bar.rfind('\r');
    auto end = bar.find('\n', last_redraw + 1);
    ASSERT_NE(end, std::string::npos) << "the bar ends with a newline";
    // The substring begins with the "\r" itself. In "\rdownload [" the word is found at index 1,
    // so 1 means that it follows the "\r" directly.
    EXPECT_EQ(bar.substr(last_redraw, end - last_redraw).find("download"), 1u);
}

TEST_F(RunnerOutputTest, every_configuration_fault_exits_two_naming_its_field_or_path) {
    const std::string update = (tmp_ / "update").string();
    // Switches the base zone on for the one case about virus_base_dir. The other cases do not need
    // a zone, as their fault lies in update_dir or in the text itself.
    const std::string zones = "base_installed: true\nbase_update_enabled: true\n";
    tmp_.write("a-file", "");
    fs::create_directories(tmp_ / "a-directory.conf");
    // The mode is set explicitly because the one from creation depends on the umask. With 0755
    // only the owner can write, so the directory is not writable for uid 65534 in the case that
    // sets run_as_user.
    fs::create_directories(tmp_ / "theirs");
    fs::permissions(tmp_ / "theirs", fs::perms(0755));
    struct case_t {
        std::string text;  // the configuration; empty for the directory case
        std::string fault;
    };
    // Streaming a boost path puts it in quotes and escapes special characters. Building the
    // expected text the same way keeps it equal to the runner's message whatever the temporary
    // directory is called.
    const auto dir = [&](const std::string& path) {
        std::ostringstream text;
        text << fs::path(path);
        return text.str();
    };
    // The cases go from a text without fields, through each way update_dir can be unusable, to a
    // zone's directory and a message with a required field missing. /dev/null is not a directory,
    // so a path below it gives "Not a directory" even for root.
    for (const auto& c : {
             case_t{"", "sets no field (empty or only comments); update_dir is required"},
             case_t{"# nothing but a comment\n\n", "sets no field (empty or only comments); update_dir is required"},
             case_t{"directory",
                    dir((tmp_ / "a-directory.conf").string()) + " is a directory, not a configuration file"},
             case_t{"virus_base_dir: \"/tmp\"\n", "update_dir is not set; it is required"},
             case_t{"update_dir: \"/dev/null/update\"\n", "update_dir \"/dev/null/update\": Not a directory"},
             case_t{"update_dir: \"" + (tmp_ / "a-file").string() + "\"\n",
                    "update_dir " + dir((tmp_ / "a-file").string()) + " is not a directory"},
             case_t{"update_dir: \"" + (tmp_ / "none" / "update").string() + "\"\n",
                    "update_dir " + dir((tmp_ / "none" / "update").string()) +
                        " does not exist and cannot be made: the parent of update_dir " +
                        dir((tmp_ / "none").string()) + ": No such file or directory"},
             case_t{"update_dir: \"" + (tmp_ / "theirs").string() + "\"\nrun_as_user { uid: 65534 }\n",
                    "update_dir " + dir((tmp_ / "theirs").string()) +
                        " is not writable by the service's user (uid 65534)"},
             case_t{
                 "update_dir: \"" + update + "\"\n" + zones + "virus_base_dir: \"" + (tmp_ / "gone").string() + "\"\n",
                 "virus_base_dir " + dir((tmp_ / "gone").string()) + ": No such file or directory"},
             case_t{"update_dir: \"" + update + "\"\nproxy { host: \"proxy\" }\n",
                    "is not a valid kx.UpdateConfig:\nMessage missing required fields: proxy.type\n"},
         }) {
        // The text "directory" is a marker: the runner is given the directory itself and no file
        // is written. An empty text is a real case, a configuration file with nothing in it.
        std::string conf = (tmp_ / "a-directory.conf").string();
        if (c.text != "directory")
            conf = tmp_.write("fault.conf", c.text).string();
        auto result = run_child(built_program("tools/tavik_configd"),
                                {"--program", built_program("tools/tavik_fake_service"), conf});
        EXPECT_EQ(result.exit_status, 2) << c.text << "\n" << result.out << result.err;
        EXPECT_NE(result.err.find(c.fault), std::string::npos) << c.text << "\n" << result.err;
        EXPECT_EQ(result.err.find("line 0"), std::string::npos) << result.err;
        EXPECT_EQ(result.out.find("Result:"), std::string::npos) << "no service was started\n" << result.out;
    }
}

// The 20 seconds for the runner lie below the 30 that run() allows the child, so a runner that
// kept waiting would meet its own limit first and not report success.
TEST_F(RunnerOutputTest, the_run_ends_when_the_service_logs_its_end_not_at_the_next_statistics) {
    // No statistics follow the run: only the log tells that it has ended.
    auto result = run("no-statistics", {"--timeout", "20"});

    EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("Result: success\n"), std::string::npos) << result.out;
}

TEST_F(RunnerOutputTest, ctrl_c_stops_the_run_and_the_service_with_one_line) {
    // The output goes to a file because the test has to read it while the runner is still at work.
    const auto out = tmp_.write("out", "");
    std::vector<std::string> texts{built_program("tools/tavik_configd")};
    for (const auto& arg : args())
        texts.push_back(arg);
    std::vector<char*> argv;
    for (auto& text : texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Both streams share one open file and so one offset. Opening the file twice would let
        // standard error overwrite what standard output had written.
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDOUT_FILENO);
        ::dup2(fd, STDERR_FILENO);
        ::setenv("FAKE_SERVICE_SCRIPT", "hang", 1);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // The run is under way once its first stage shows.
    const auto has_stage = [](const std::string& text) { return text.find("stage: check") != std::string::npos; };
    // The result is kept and asserted only after the signal and the wait. An ASSERT at this point
    // would leave the test on failure with the runner still going and not reaped.
    const bool started = has_stage(
        tavik_test::poll_until([&] { return tavik_test::read_file(out); }, has_stage, std::chrono::seconds(20)));
    ::kill(pid, SIGINT);
    // The signal went to the runner alone, not to a whole process group as Ctrl-C on a terminal
    // does, so it is up to the runner to stop the service.
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(started) << tavik_test::read_file(out);

    const std::string text = tavik_test::read_file(out);
    // 130 is 128 plus 2, the number of SIGINT, as shells report it. WIFEXITED demands that the
    // runner caught the signal and exited by itself; death by the signal would fail here.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status << "\n" << text;
    const std::string line = "Result: interrupted by Ctrl-C; the service was stopped\n";
    EXPECT_NE(text.find(line), std::string::npos) << text;
    // The first and the last match are at the same place only when the text occurs once.
    EXPECT_EQ(text.find("Result:"), text.rfind("Result:")) << "one line only\n" << text;
}

// Straight on the terminal, and through a pipe (the demo's tee) with the
// terminal on standard error, where the default mode still draws the bar.
TEST_F(RunnerOutputTest, on_a_terminal_of_any_width_each_redraw_keeps_to_one_row) {
    struct mode_t {
        bool piped;
        std::vector<std::string> more;
    };
    // Four widths in three modes make twelve runs. The label names the failing one, for example
    // "40 piped bar".
    for (unsigned short columns : {40, 60, 80, 200})
        for (const auto& mode : {mode_t{false, {}}, mode_t{true, {}}, mode_t{true, {"--progress", "bar"}}}) {
            const std::string where =
                std::to_string(columns) + (mode.piped ? " piped " : " ") + (mode.more.empty() ? "auto" : "bar");
            auto result = run_on_terminal(built_program("tools/tavik_configd"), args(mode.more),
                                          std::chrono::seconds(30), {columns, mode.piped});

            ASSERT_EQ(result.exit_status, 0) << where << "\n" << result.out << result.terminal;
            auto summary = result.out.find("Result: success");
            ASSERT_NE(summary, std::string::npos) << where << "\n" << result.out;
            // The bar is looked for in standard output in the piped modes too. There out comes
            // from the pipe, so a bar drawn on the terminal alone would not be found.
            std::string bar = result.out.substr(0, summary);
            EXPECT_NE(bar.find("\rdownload "), std::string::npos) << where << "\n" << bar;
            // A redraw is "\r", the line, "\033[K"; "\r\033[K" clears the row
            // for a line of the service's log, which may wrap.
            for (std::size_t at = bar.find('\r'); at != std::string::npos; at = bar.find('\r', at + 1)) {
                // Takes the text between this "\r" and the next "\r" or newline. In
                // "\rcheck\033[K\r" the marks are at 0 and 9, so 9 - 0 - 1 = 8 characters are
                // taken. Without a next mark the count is huge and substr stops at the end.
                std::string row = bar.substr(at + 1, bar.find_first_of("\r\n", at + 1) - at - 1);
                if (row.rfind("\033[K", 0) == 0)
                    continue;
                // The erase sequence is three bytes long and takes no room on the screen, so it is
                // removed before the length is measured.
                if (row.size() >= 3 && row.compare(row.size() - 3, 3, "\033[K") == 0)
                    row.resize(row.size() - 3);
                // Strictly less: at 80 columns a row may have 79 bytes. The last column stays
                // free, so the cursor cannot move to a second row, which a later "\r" would not go
                // back from.
                EXPECT_LT(row.size(), columns) << where << ": " << row;
            }
        }
}

TEST_F(RunnerOutputTest, the_placed_count_names_the_lists_beside_the_files) {
    // The old config_ is read before the new path is assigned, so the copy holds the fixture's
    // fields plus the list path.
    config_ = tmp_.write("lists.conf", tavik_test::read_file(config_) + "base_lst_path: \"" +
                                           (tmp_ / "bases" / "version2.lst").string() + "\"\n")
                  .string();

    auto result = run("success");

    EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
    // The leading newline ties the match to the start of a line. The total of 2 is the one file
    // plus the one list.
    EXPECT_NE(result.out.find("\nPlaced: 2 (1 file and 1 list)\n"), std::string::npos) << result.out;
    EXPECT_EQ(tavik_test::read_file(tmp_ / "bases" / "version2.lst"), "signed list\n");
}

// The control protocol carries no counts: a mirror's removals and current
// files are those its log names, or not known when the log goes elsewhere.
// The runner reads the whole log even when it shows only warnings.
TEST_F(RunnerOutputTest, a_mirror_summary_counts_only_what_the_service_reported) {
    struct case_t {
        std::vector<std::string> more;
        std::string log;  // extra configuration
        std::string text;
    };
    const std::string original = config_;
    // Sends the service's log to a file, so the runner has no log lines from which to take the
    // counts.
    const std::string to_file = "log { type: FILE path: \"" + (tmp_ / "service.log").string() + "\" }\n";
    // The first two cases expect the same counts, which shows that the log level shown to the user
    // does not change them. The third expects the counts to be given as not known.
    for (const auto& c : {case_t{{}, "", "\nRemoved: 1\nUp to date: 2\nDownloaded: 3 files"},
                          case_t{{"--log-level", "warning"}, "", "\nRemoved: 1\nUp to date: 2\nDownloaded: 3 files"},
                          case_t{{}, to_file, "\nRemoved, up to date: not known ("}}) {
        const std::string base = tavik_test::read_file(config_);
        config_ = tmp_.write("mirror.conf", base + c.log).string();
        std::vector<std::string> more{"--mirror", (tmp_ / "mirror").string()};
        more.insert(more.end(), c.more.begin(), c.more.end());
        auto result = run("success", more);

        EXPECT_EQ(result.exit_status, 0) << c.log << result.out << result.err;
        EXPECT_NE(result.out.find(c.text), std::string::npos) << c.log << result.out;
        EXPECT_EQ(result.out.find("Placed: "), std::string::npos) << "no count the runner cannot know";
        // In a mirror summary a zero would pass for a measured count, so no line may end in one.
        EXPECT_EQ(result.out.find(": 0\n"), std::string::npos) << result.out;
        // The next pass reads its base text from config_. Without this reset it would start from
        // mirror.conf and carry along what this pass had appended.
        config_ = original;
    }
}
