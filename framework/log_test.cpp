/*
 * Exercises the log from call site to output: level names, the installed logger and its callbacks,
 * the file, console and syslog loggers, the factory and the protobuf handler. The log is
 * process-wide, so the fixture resets the threshold and installs a fresh capturing logger before
 * each test, and tests then read back what reached it. Standard error is redirected to a file,
 * syslog is replaced by recording functions, and pipes stand for the extra log descriptor. Cases
 * that need a process of their own, such as the start-up queue and the flush at exit, run in a
 * child helper program.
 */
#include "framework/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>
#include <google/protobuf/stubs/logging.h>

#include "framework/cf_console_log.hpp"
#include "framework/cf_file_log.hpp"
#include "framework/cf_syslog_log.hpp"
#include "framework/log_factory.hpp"
#include "framework/protobuf_log.hpp"
#include "schemas/error.pb.h"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

// A logger that keeps its records, for watching what reaches the installed logger.
class capture_log_t : public cf_log_t {
public:
    capture_log_t(callback_t own = nullptr, callback_t relayed = nullptr)
        : cf_log_t(std::move(own), std::move(relayed)) {}
    // install_log must call this exactly once for each installation; the count lets a test check
    // it.
    void open() override { ++opened; }
    void log(level_t level, const std::string& text) override {
        std::lock_guard<std::mutex> lock(m);
        lines.push_back(std::string(level_name(level)) + ": " + text);
    }
    void relay(const std::string& name, int pid, const std::string& text) override {
        std::lock_guard<std::mutex> lock(m);
        lines.push_back("relay " + name + "-" + std::to_string(pid) + ": " + text);
    }
    void out_of_memory() override { lines.push_back("out of memory"); }

    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(m);
        // The exchange leaves the list empty, so each call returns just the records that came
        // since the one before.
        return std::exchange(lines, {});
    }

    int opened = 0;

private:
    // log_write calls the logger before it takes the log mutex, so several threads can be in here
    // at once and the list needs a lock of its own.
    std::mutex m;
    std::vector<std::string> lines;
};

// Points descriptor 2 at a file for the life of the holder.
class stderr_capture_t {
public:
    explicit stderr_capture_t(const boost::filesystem::path& file) : path_(file) {
        std::fflush(stderr);
        // The duplicate keeps the real standard error open while number 2 points at the file.
        saved_ = ::dup(2);
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~stderr_capture_t() { restore(); }
    std::string text() {
        // Standard error is put back before the file is read, so a failure message printed later
        // goes to the real one.
        restore();
        return tavik_test::read_file(path_);
    }

private:
    void restore() {
        if (saved_ >= 0) {
            ::dup2(saved_, 2);
            ::close(saved_);
            // Makes a second restore do nothing, as when the destructor runs after text().
            saved_ = -1;
        }
    }
    boost::filesystem::path path_;
    int saved_ = -1;
};

// Reads what arrived on a pipe without blocking.
std::string drain(int fd) {
    std::string text;
    char buf[4096];
    // In non-blocking mode an empty pipe returns -1 at once. The mode stays set on the descriptor,
    // so later drains work the same way.
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // Covers both an empty pipe (-1) and a closed writer (0). The tests write from their own
        // thread first, so nothing is still on its way.
        if (n <= 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    return text;
}

// Sets the variable for one scope, or removes it when value is null. The destructor removes it and
// does not bring back an earlier value.
class env_var_t {
public:
    env_var_t(const char* name, const char* value) : name_(name) {
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~env_var_t() { ::unsetenv(name_); }

private:
    // Not copied: the name must outlive the object, as the string literals used here do.
    const char* name_;
};

kx::Log settings(kx::Log::LogType type) {
    kx::Log log;
    log.set_type(type);
    return log;
}

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("COM_TAVIK_ADD_LOG_PIPE");
        // The threshold outlives a test that raised it, so it goes back to the lowest level each
        // time.
        log_threshold = cf_log_t::debug;
        capture_ = std::make_shared<capture_log_t>();
        // This also releases the logger an earlier test left installed, whose callbacks may refer
        // to that test's local variables.
        install_log(capture_);
    }

    // Runs the helper in a new process, for behaviour that depends on start-up or exit and cannot
    // be seen from inside this one.
    static tavik_test::child_result_t run_helper(const std::vector<std::string>& args) {
        return tavik_test::run_child(tavik_test::built_program("tests/tavik_child_helper"), args);
    }

    tavik_test::temp_dir_t dir_;
    std::shared_ptr<capture_log_t> capture_;
};

// Four-digit year, three-letter month and day, then the time in whole seconds.
const char* const stamp_pattern = "\\d{4}-[A-Z][a-z]{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}";

TEST_F(LogTest, levels_have_names_and_syslog_priorities) {
    const char* names[] = {"Debug", "Info", "Notice", "Warning", "Error", "Unknown"};
    const int priorities[] = {LOG_DEBUG, LOG_INFO, LOG_NOTICE, LOG_WARNING, LOG_ERR, LOG_ERR};
    // Level 5 is one past error: it has no name of its own and is sent with the priority of an
    // error.
    for (int level = 0; level <= 5; ++level) {
        EXPECT_STREQ(cf_log_t::level_name(level), names[level]);
        EXPECT_EQ(cf_syslog_log_t::priority(level), priorities[level]);
    }
    EXPECT_STREQ(cf_log_t::level_name(-1), "Unknown");

    struct row_t {
        int configured;
        cf_log_t::level_t threshold;
    };
    // Besides each valid value the rows hold both ends of int, since level_from_config subtracts 1
    // and must not do that to INT_MIN.
    const row_t rows[] = {{0, cf_log_t::error}, {1, cf_log_t::debug}, {2, cf_log_t::info}, {3, cf_log_t::notice},
                          {4, cf_log_t::warning}, {5, cf_log_t::error}, {6, cf_log_t::error}, {-7, cf_log_t::error},
                          {INT_MIN, cf_log_t::error}, {INT_MAX, cf_log_t::error}};
    for (const auto& row : rows)
        EXPECT_EQ(level_from_config(row.configured), row.threshold) << row.configured;
    EXPECT_EQ(level_from_config(kx::LOG_LEVEL_DEBUG), cf_log_t::debug);
    EXPECT_EQ(level_from_config(kx::LOG_LEVEL_ERROR), cf_log_t::error);
}

TEST_F(LogTest, write_reaches_logger_and_its_callbacks) {
    std::vector<std::string> own, relayed;
    auto log = std::make_shared<capture_log_t>([&](const std::string& s) { own.push_back(s); },
                                               [&](const std::string& s) { relayed.push_back(s); });
    install_log(log);
    EXPECT_EQ(log->opened, 1);
    EXPECT_TRUE(log_installed());
    log_write(cf_log_t::info, "Update finished successfully");
    // log_write itself does not filter in the installed mode: call sites do.
    log_threshold = cf_log_t::error;
    // Below the threshold, yet expected in the output: log_write in installed mode passes on
    // whatever it is given.
    log_write(cf_log_t::debug, "below");
    log_relay("scand", 42, "relayed text");
    EXPECT_EQ(log->take(),
              (std::vector<std::string>{"Info: Update finished successfully", "Debug: below", "relay scand-42: relayed text"}));
    // The callbacks get finished lines, which log_write and log_relay build themselves. Own and
    // relayed records go to separate callbacks, and the relayed line carries the name and pid in
    // brackets.
    EXPECT_EQ(own, (std::vector<std::string>{"Info: Update finished successfully", "Debug: below"}));
    EXPECT_EQ(relayed, (std::vector<std::string>{"[scand-42] relayed text"}));
}

TEST_F(LogTest, replaced_logger_is_not_destroyed_while_in_use) {
    // Each logger notes its own destruction; a record still being written by a logger
    // that a concurrent install_log has already destroyed is a use after free.
    static std::mutex registry;
    // Static because a local class cannot use the automatic variables of the function around it.
    static std::set<int> destroyed;
    static std::atomic<int> violations{0};
    class slow_log_t : public capture_log_t {
    public:
        explicit slow_log_t(int id) : id_(id) {}
        ~slow_log_t() override {
            std::lock_guard<std::mutex> lock(registry);
            destroyed.insert(id_);
        }
        void log(level_t, const std::string&) override {
            // Copied before the sleep: if the logger were destroyed meanwhile, reading the member
            // afterwards would itself be invalid.
            int id = id_;
            // Four times the 50 microseconds between installations, so loggers are regularly
            // replaced while a writer is inside one.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            std::lock_guard<std::mutex> lock(registry);
            if (destroyed.count(id))
                ++violations;
        }

    private:
        int id_;
    };

    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int i = 0; i < 4; ++i)
        writers.emplace_back([&] {
            // Each log_write holds its own shared pointer copy during the call; that copy is what
            // keeps a replaced logger alive.
            while (!stop)
                log_write(cf_log_t::info, "busy");
        });
    for (int id = 0; id < 300; ++id) {
        install_log(std::make_shared<slow_log_t>(id));
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    stop = true;
    for (auto& t : writers)
        t.join();
    // With the writers joined, replacing the last slow logger drops the final reference to it. The
    // registry is still unlocked here because that destructor takes its lock.
    install_log(capture_);
    EXPECT_EQ(violations, 0);
    std::lock_guard<std::mutex> lock(registry);
    // All 300 loggers have been replaced by now; the bound leaves one to spare.
    EXPECT_GE(destroyed.size(), 299u);
}

TEST_F(LogTest, file_logger_writes_stamped_lines) {
    auto path = dir_ / "service.log";
    // Opened by the test and handed over as owned, so the logger's destructor is what closes it.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    std::string before, after;
    {
        cf_file_log_t log(nullptr, nullptr, fd, true);
        // Stamps show whole seconds, so the line's stamp may equal the one taken before or the one
        // taken after, if the clock moved on between them.
        before = cf_file_log_t::time_stamp();
        // The percent sign would be damaged if the text were ever used as a format string.
        log.log(cf_log_t::warning, "disk 100% full");
        log.relay("scand", 77, "relayed");
        after = cf_file_log_t::time_stamp();
    }
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "an owned descriptor is closed with the logger";

    std::string text = tavik_test::read_file(path);
    std::smatch m;
    std::string pid = std::to_string(::getpid());
    // regex_match has to cover the whole file, so extra or missing lines fail too. An own line
    // carries this process's pid, a relayed line the sender's name and pid.
    ASSERT_TRUE(std::regex_match(text, m,
                                 std::regex(std::string("(") + stamp_pattern + ") \\[" + pid +
                                            "\\] Warning: disk 100% full\n(" + stamp_pattern +
                                            ") \\[scand-77\\] relayed\n")))
        << text;
    EXPECT_TRUE(m[1] == before || m[1] == after) << m[1] << " not within " << before << " .. " << after;
}

TEST_F(LogTest, console_logger_writes_level_and_text) {
    stderr_capture_t err(dir_ / "stderr");
    cf_console_log_t log(nullptr, nullptr);
    log.open();
    log.log(cf_log_t::info, "Update finished successfully");
    log.relay("filed", 9, "text");
    log.out_of_memory();
    // The console shows neither stamps nor brackets, so a relayed record reads name-pid: text
    // here, unlike the line given to the relay callback.
    EXPECT_EQ(err.text(), "Info: Update finished successfully\nfiled-9: text\nError: Not enough memory\n");
}

// Stand-ins for openlog/syslog/closelog: this machine runs no syslog daemon.
struct syslog_call_t {
    std::string what;
    // Holds the option flags for an "open" record, whose facility number goes into text instead.
    int priority;
    std::string format;
    std::string text;
};
// Global because the logger takes plain function pointers, which cannot carry a test's own state.
std::vector<syslog_call_t> syslog_calls;
std::string syslog_ident;

void fake_openlog(const char* ident, int option, int facility) {
    // A null ident must be told from an empty one, and a std::string cannot be built from a null
    // pointer.
    syslog_ident = ident ? ident : "(null)";
    syslog_calls.push_back({"open", option, "", std::to_string(facility)});
}

void fake_syslog(int priority, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // Reads exactly one string argument, which fits the single "%s" the logger has to pass as its
    // format.
    const char* text = va_arg(args, const char*);
    va_end(args);
    syslog_calls.push_back({"write", priority, format, text});
}

void fake_closelog() {
    syslog_calls.push_back({"close", 0, "", ""});
}

TEST_F(LogTest, syslog_logger_always_passes_text_through_percent_s) {
    auto& calls = syslog_calls;
    auto& opened_ident = syslog_ident;
    calls.clear();
    cf_syslog_log_t::api_t api{fake_openlog, fake_syslog, fake_closelog};
    {
        cf_syslog_log_t log(nullptr, nullptr, LOG_LOCAL3, "tavik-update", api);
        log.open();
        EXPECT_EQ(opened_ident, "tavik-update");
        // Holds conversions that a real syslog would act on if the text were passed as the format.
        log.log(cf_log_t::notice, "100% %s %n");
        log.log(cf_log_t::debug, "d");
        log.relay("maild", 5, "%x");
        log.out_of_memory();
    }
    // One open, four writes, and the close that comes from the destructor at the end of the block.
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[0].what, "open");
    EXPECT_EQ(calls[0].priority, LOG_PID);
    EXPECT_EQ(calls[0].text, std::to_string(LOG_LOCAL3));
    // Relayed text and the out-of-memory line have no level of their own and are sent as errors.
    const std::pair<int, const char*> writes[] = {
        {LOG_NOTICE, "100% %s %n"}, {LOG_DEBUG, "d"}, {LOG_ERR, "maild-5: %x"}, {LOG_ERR, "Error: Not enough memory"}};
    for (size_t i = 0; i < 4; ++i) {
        // Shifted by one because calls[0] is the open.
        EXPECT_EQ(calls[i + 1].what, "write");
        EXPECT_EQ(calls[i + 1].format, "%s");
        EXPECT_EQ(calls[i + 1].priority, writes[i].first);
        EXPECT_EQ(calls[i + 1].text, writes[i].second);
    }
    EXPECT_EQ(calls[5].what, "close");

    // An empty ident must reach openlog as a null pointer, which lets the C library use its
    // default, the program name.
    cf_syslog_log_t anonymous(nullptr, nullptr, LOG_DAEMON, "", api);
    anonymous.open();
    EXPECT_EQ(opened_ident, "(null)");
}

// closelog() also drops the ident: a logger replaced after its successor has opened
// the system log must not close it, or the successor's lines lose their ident.
TEST_F(LogTest, replaced_syslog_logger_leaves_successor_open) {
    auto& calls = syslog_calls;
    cf_syslog_log_t::api_t api{fake_openlog, fake_syslog, fake_closelog};
    auto whats = [&] {
        std::vector<std::string> w;
        for (auto& c : calls)
            w.push_back(c.what);
        // Cleared so that each check sees just the calls made since the one before.
        calls.clear();
        return w;
    };
    calls.clear();
    auto first = std::make_shared<cf_syslog_log_t>(nullptr, nullptr, LOG_DAEMON, "first", api);
    install_log(first);
    auto second = std::make_shared<cf_syslog_log_t>(nullptr, nullptr, LOG_DAEMON, "second", api);
    // The first logger is replaced here but not yet destroyed, since the test still holds a
    // reference; this puts its destructor after the second one's open.
    install_log(second);
    EXPECT_EQ(syslog_ident, "second");
    first.reset();
    EXPECT_EQ(whats(), (std::vector<std::string>{"open", "open"})) << "the replaced logger closed the system log";

    // The last one to open closes it; one never opened leaves it alone.
    { cf_syslog_log_t unopened(nullptr, nullptr, LOG_DAEMON, "x", api); }
    install_log(capture_);
    // capture_ has taken over as the installed logger, so this is the last reference and the
    // destructor runs here.
    second.reset();
    // Exactly one close: the second logger's. The first had been succeeded and the unopened one
    // had never called openlog.
    EXPECT_EQ(whats(), (std::vector<std::string>{"close"}));
}

TEST_F(LogTest, factory_maps_syslog_facilities) {
    struct row_t {
        int facility;  // 0: not set
        int expected;
    };
    const row_t rows[] = {{0, LOG_DAEMON},           {kx::Log::DAEMON, LOG_DAEMON}, {kx::Log::USER, LOG_USER},
                          {kx::Log::MAIL, LOG_MAIL}, {kx::Log::LOCAL0, LOG_LOCAL0}, {kx::Log::LOCAL3, LOG_LOCAL3},
                          {kx::Log::LOCAL7, LOG_LOCAL7}};
    for (const auto& row : rows) {
        kx::Log s = settings(kx::Log::SYSLOG);
        // A 0 leaves the field unset, to check the default as well as the explicit values.
        if (row.facility)
            s.set_facility(static_cast<kx::Log::LogFacility>(row.facility));
        // The cast gives an empty pointer if the factory built another kind of logger, which the
        // assertion below catches.
        auto log = std::dynamic_pointer_cast<cf_syslog_log_t>(make_log(s, nullptr, nullptr));
        ASSERT_TRUE(log);
        EXPECT_EQ(log->facility(), row.expected) << row.facility;
        EXPECT_EQ(log->ident(), "");
    }
    kx::Log s = settings(kx::Log::SYSLOG);
    s.set_ident("tavik");
    auto log = std::dynamic_pointer_cast<cf_syslog_log_t>(make_log(s, nullptr, nullptr));
    ASSERT_TRUE(log);
    EXPECT_EQ(log->ident(), "tavik");

    // AUTO names no logger, so the factory returns an empty pointer and the choice stays with the
    // caller.
    EXPECT_FALSE(make_log(settings(kx::Log::AUTO), nullptr, nullptr));
}

TEST_F(LogTest, factory_builds_stderr_loggers) {
    EXPECT_TRUE(std::dynamic_pointer_cast<cf_console_log_t>(make_log(settings(kx::Log::STDERR), nullptr, nullptr)));
    kx::Log s = settings(kx::Log::STDERR);
    s.set_show_timestamp(true);
    {
        auto log = std::dynamic_pointer_cast<cf_file_log_t>(make_log(s, nullptr, nullptr));
        ASSERT_TRUE(log);
        EXPECT_EQ(log->descriptor(), 2);
        EXPECT_FALSE(log->owns_descriptor());

        // Redirected after the logger was built, which works because the logger keeps the number 2
        // and writes to whatever it points at.
        stderr_capture_t err(dir_ / "stderr");
        log->log(cf_log_t::info, "Update finished successfully");
        // Destroyed before the probe below, which would otherwise not show whether the destructor
        // closes descriptor 2.
        log.reset();
        EXPECT_NE(::fcntl(2, F_GETFD), -1) << "standard error stays open";
        std::string text = err.text();
        EXPECT_TRUE(std::regex_match(text, std::regex(std::string(stamp_pattern) + " \\[" + std::to_string(::getpid()) +
                                                      "\\] Info: Update finished successfully\n")))
            << text;
    }
}

TEST_F(LogTest, factory_opens_log_file_safely) {
    auto path = dir_ / "tavik-update.log";
    tavik_test::temp_dir_t other;
    ::umask(022);
    kx::Log s = settings(kx::Log::FILE);
    s.set_path(path.string());
    {
        auto log = std::dynamic_pointer_cast<cf_file_log_t>(make_log(s, nullptr, nullptr));
        ASSERT_TRUE(log);
        EXPECT_TRUE(log->owns_descriptor());
        // Not inherited by programs the service might start.
        EXPECT_TRUE(::fcntl(log->descriptor(), F_GETFD) & FD_CLOEXEC);
        log->log(cf_log_t::error, "first");
    }
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The umask of 022 takes nothing from 0600, whereas a create mode of 0666 would show up as
    // 0644.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    {
        // The first logger is gone, so this opens the existing file again; both records must then
        // be present.
        auto log = make_log(s, nullptr, nullptr);
        log->log(cf_log_t::error, "second");
    }
    std::string text = tavik_test::read_file(path);
    EXPECT_NE(text.find("Error: first\n"), std::string::npos);
    EXPECT_NE(text.find("Error: second\n"), std::string::npos) << "appended";

    // A symbolic link planted at the log path is not followed.
    auto target = other.write("victim", "keep");
    auto link = dir_ / "link.log";
    boost::filesystem::create_symlink(target, link);
    s.set_path(link.string());
    try {
        make_log(s, nullptr, nullptr);
        FAIL() << "a symbolic link was opened";
    } catch (const boost::filesystem::filesystem_error& e) {
        // ELOOP is what open reports for a symbolic link under O_NOFOLLOW, which shows that the
        // link itself was refused.
        EXPECT_EQ(e.code(), boost::system::error_code(ELOOP, boost::system::system_category()));
    }
    // The link's target must be neither truncated nor appended to.
    EXPECT_EQ(tavik_test::read_file(target), "keep");

    // The directory does not exist, so both of the factory's open attempts fail.
    auto missing = dir_ / "missing" / "x.log";
    s.set_path(missing.string());
    try {
        make_log(s, nullptr, nullptr);
        FAIL() << "a log in a missing directory was opened";
    } catch (const boost::filesystem::filesystem_error& e) {
        EXPECT_EQ(e.code(), boost::system::error_code(ENOENT, boost::system::system_category()));
        EXPECT_EQ(e.path1(), missing);
        // The full text is compared because the exception must name the path and the cause as well
        // as the failed action.
        EXPECT_EQ(std::string(e.what()),
                  "Cannot create log: No such file or directory [system:2]: \"" + missing.string() + "\"");
    }
}

TEST_F(LogTest, factory_closes_log_file_when_logger_cannot_be_built) {
    auto path = dir_ / "oom.log";
    // Runs in the child helper, which reports on its output whether the descriptor was closed and
    // the stack unwound.
    auto r = run_helper({"log-file-oom", path.string()});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "log file closed\ndestructors ran\n");
}

TEST_F(LogTest, extra_log_pipe_gets_own_records) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string number = std::to_string(fds[1]);
    // The factory reads the variable inside make_log, so it must be set before that call and may
    // go once the logger exists.
    env_var_t pipe_var("COM_TAVIK_ADD_LOG_PIPE", number.c_str());

    kx::Log s = settings(kx::Log::FILE);
    s.set_path((dir_ / "x.log").string());
    auto log = make_log(s, nullptr, nullptr);
    // The new logger is not installed yet, so the factory's own message goes to the capturing
    // logger and not to the pipe.
    EXPECT_EQ(capture_->take(), (std::vector<std::string>{"Debug: Log Factory: Additional log - " + number}));
    install_log(log);
    log_write(cf_log_t::info, "one");
    log_write(cf_log_t::error, "two");
    log_relay("scand", 3, "relayed");
    // No relayed callback was given, so it falls back to the own one and both kinds of record
    // arrive in the order written.
    EXPECT_EQ(drain(fds[0]), "Info: one\nError: two\n[scand-3] relayed\n");

    // With a standard-error logger no own record reaches the pipe; relayed ones still do.
    auto console = make_log(settings(kx::Log::STDERR), nullptr, nullptr);
    // The factory's own Debug line went through the file logger still installed.
    EXPECT_EQ(drain(fds[0]), "Debug: Log Factory: Additional log - " + number + "\n");
    {
        stderr_capture_t err(dir_ / "stderr");
        install_log(console);
        log_write(cf_log_t::info, "not copied");
        log_relay("scand", 3, "copied");
        // Both records reach standard error through the logger itself, whatever the callbacks do.
        EXPECT_EQ(err.text(), "Info: not copied\nscand-3: copied\n");
    }
    // The own callback was dropped for this logger, but the relayed one had been copied from it
    // beforehand.
    EXPECT_EQ(drain(fds[0]), "[scand-3] copied\n");

    // A callback from the caller wins; the variable is not read.
    install_log(capture_);
    std::vector<std::string> own;
    // The variable is still set here, so the missing Debug message shows that a given callback
    // skips the lookup.
    auto custom = make_log(settings(kx::Log::STDERR), [&](const std::string& t) { own.push_back(t); }, nullptr);
    EXPECT_TRUE(capture_->take().empty());
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST_F(LogTest, bad_extra_log_pipe_is_reported_and_ignored) {
    // A trailing letter, no digits, a leading space and a number above the largest 32-bit int,
    // 2147483647; each must be rejected as a whole instead of being read as far as it goes.
    for (const char* value : {"7x", "", " 7", "99999999999"}) {
        env_var_t pipe_var("COM_TAVIK_ADD_LOG_PIPE", value);
        auto log = make_log(settings(kx::Log::STDERR), nullptr, nullptr);
        // A bad value costs only the extra copy; the logger itself is still built.
        ASSERT_TRUE(log);
        EXPECT_EQ(capture_->take(),
                  (std::vector<std::string>{"Error: Log Factory: Wrong environment variable COM_TAVIK_ADD_LOG_PIPE"}))
            << '"' << value << '"';
    }
    // One above the highest level, so even the Error message is held back by the factory's own
    // threshold test.
    log_threshold = cf_log_t::error + 1;
    env_var_t pipe_var("COM_TAVIK_ADD_LOG_PIPE", "bad");
    make_log(settings(kx::Log::STDERR), nullptr, nullptr);
    EXPECT_TRUE(capture_->take().empty());
}

TEST_F(LogTest, closed_extra_log_pipe_is_ignored) {
    ::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    std::string number = std::to_string(fds[1]);
    env_var_t pipe_var("COM_TAVIK_ADD_LOG_PIPE", number.c_str());
    kx::Log s = settings(kx::Log::FILE);
    s.set_path((dir_ / "x.log").string());
    // The pipe has no reader, so each copy fails with EPIPE. write_fully gives up on it without a
    // word, and the record is already in the file by then.
    install_log(make_log(s, nullptr, nullptr));
    log_write(cf_log_t::info, "still logged");
    // The file logger goes before its pipe number is closed, so its callback cannot write to an
    // unrelated descriptor that reuses the number.
    install_log(capture_);
    ::close(fds[1]);
    EXPECT_NE(tavik_test::read_file(dir_ / "x.log").find("Info: still logged\n"), std::string::npos);
}

TEST_F(LogTest, protobuf_messages_are_routed) {
    // The handler is set for the whole process and stays in place after this test.
    google::protobuf::SetLogHandler(protobuf_log_handler);
    // The handler must drop this size warning, so it does not appear among the expected records.
    GOOGLE_LOG(WARNING) << "Reading dangerously large protocol message.  If the message turns out to be larger...";
    GOOGLE_LOG(WARNING) << "something odd";
    GOOGLE_LOG(INFO) << "for your information";
    kx::Error incomplete;
    // Empty input lacks the required field code, so parsing fails and protobuf itself logs the
    // error expected below.
    EXPECT_FALSE(incomplete.ParseFromString(std::string()));
    EXPECT_EQ(capture_->take(),
              (std::vector<std::string>{
                  "Warning: something odd", "Info: for your information",
                  "Error: Can't parse message of type \"kx.Error\" because it is missing required fields: code"}));

    log_threshold = cf_log_t::warning;
    GOOGLE_LOG(INFO) << "dropped by the threshold";
    GOOGLE_LOG(ERROR) << "kept";
    // Called directly, because a real fatal message makes protobuf throw or abort once the handler
    // returns. It is recorded as an Error.
    protobuf_log_handler(google::protobuf::LOGLEVEL_FATAL, "file.cc", 1, "fatal");
    EXPECT_EQ(capture_->take(), (std::vector<std::string>{"Error: kept", "Error: fatal"}));
}

// The start-up queue needs a process that has never installed a logger.
TEST_F(LogTest, queued_records_replay_in_order_above_threshold) {
    struct row_t {
        std::string threshold;
        std::string err;
    };
    // The thresholds are debug (0), warning (3) and error (4). Replay happens inside install_log,
    // so the record written after the installation comes last in every row.
    const row_t rows[] = {
        {"0", "Debug: queued debug\nInfo: queued info\nWarning: queued warning\nError: queued error\nError: after install\n"},
        {"3", "Warning: queued warning\nError: queued error\nError: after install\n"},
        {"4", "Error: queued error\nError: after install\n"},
    };
    for (const auto& row : rows) {
        auto r = run_helper({"replay", row.threshold});
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.err, row.err) << "threshold " << row.threshold;
    }
}

TEST_F(LogTest, queue_is_flushed_to_standard_error_at_exit) {
    // No logger is installed in this mode, so the queue is written by a static destructor. The
    // exit status must come through unchanged by that flush.
    auto r = run_helper({"flush-at-exit", "0"});
    EXPECT_EQ(r.exit_status, 4);
    EXPECT_EQ(r.err,
              "Debug: Flushing log...\nDebug: queued debug\nInfo: queued info\nWarning: queued warning\nError: "
              "queued error\n");
    r = run_helper({"flush-at-exit", "3"});
    EXPECT_EQ(r.exit_status, 4);
    // The heading line is a Debug record itself, so at threshold 3 it is filtered out along with
    // the queued debug and info records.
    EXPECT_EQ(r.err, "Warning: queued warning\nError: queued error\n");
}

}  // namespace
