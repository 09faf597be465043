// tavik-update started as root with another configured user, end to end: the change
// of user, the tree and the log file given to it, and the restart on a later user.
// Runs only as root.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/algorithm/string/trim.hpp>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "tests/service_test_context.hpp"

namespace {

using namespace tavik_test;
using tavik_tools::configd_peer_t;
using tavik_tools::configd_settings_t;
using tavik_tools::service_process_t;

// Each test gets a fresh world with one zone, BASE, and launches tavik-update from root with a
// configuration that names the user under test. SetUp() prepares the tree and the log directory,
// config_for() builds the configuration and start() launches the service and then its
// configuration peer. The tests judge the result from outside the process: /proc, file owners, log
// text and exit status.
class ServiceUserTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root";
        const passwd* nobody = ::getpwnam("nobody");
        if (!nobody)
            GTEST_SKIP() << "no user nobody";
        // getpwnam() returns a pointer to static storage that a later call may overwrite, so the
        // numbers are copied at once.
        nobody_uid_ = nobody->pw_uid;
        nobody_gid_ = nobody->pw_gid;
        world_ = std::make_unique<service_world_t>(std::vector<fixture_zone_t>{make_zone("BASE", 4)});
        // The user must reach the installation below the test's private directory.
        ::chmod(world_->dir().path().c_str(), 0755);
        // Only the directory is made here, as root; creating the log file itself is left to the
        // service, which the tests check.
        log_path_ = world_->dir() / "log" / "tavik-update.log";
        boost::filesystem::create_directories(log_path_.parent_path());
    }
    void TearDown() override {
        // The peer was built on *service_, so it goes first. After a skip in SetUp() both pointers
        // are null and the resets do nothing.
        configd_.reset();
        service_.reset();
    }

    kx::UpdateConfig config_for(const std::string& user) const {
        kx::UpdateConfig c = world_->config();
        // Drops whatever the base configuration holds in this message, so that the name alone
        // selects the user.
        c.mutable_run_as_user()->Clear();
        c.mutable_run_as_user()->set_name(user);
        c.mutable_actual_log()->set_type(kx::Log::FILE);
        c.mutable_actual_log()->set_path(log_path_.string());
        return c;
    }
    void start(const kx::UpdateConfig& config) {
        // The service must exist before the peer, whose constructor takes it by reference.
        service_ = std::make_unique<service_process_t>(service_options());
        configd_settings_t settings;
        settings.config = config;
        configd_ = std::make_unique<configd_peer_t>(*service_, settings);
    }
    // Gives an empty string while there is no log file, so a failure message can include the log
    // even when the service ended before creating it.
    std::string log_file() const {
        return boost::filesystem::exists(log_path_) ? read_file(log_path_) : std::string();
    }
    // The descriptor of the process that has `path` open, or -1.
    int open_descriptor(pid_t pid, const boost::filesystem::path& path) const {
        const auto dir = boost::filesystem::path("/proc") / std::to_string(pid) / "fd";
        for (const auto& entry : boost::filesystem::directory_iterator(dir)) {
            boost::system::error_code ec;
            // A descriptor that closes between the listing and this call yields an empty path
            // through ec and matches nothing, instead of throwing. The link text is the kernel's
            // absolute path, so `path` must have that form too.
            if (boost::filesystem::read_symlink(entry.path(), ec) == path)
                return std::stoi(entry.path().filename().string());
        }
        return -1;
    }

    uid_t nobody_uid_ = 0;
    gid_t nobody_gid_ = 0;
    std::unique_ptr<service_world_t> world_;
    boost::filesystem::path log_path_;
    std::unique_ptr<service_process_t> service_;
    std::unique_ptr<configd_peer_t> configd_;
};

// Covers a whole successful start: the ids of the process, the owners in the tree, the log file's
// owner, mode and flags, and finally an update run.
TEST_F(ServiceUserTest, the_service_becomes_nobody_with_no_other_group_and_its_tree_follows) {
    // A link to root's file and a second name of it: neither is given away.
    const auto update_dir = world_->inst().update_dir();
    const auto foreign = world_->dir().write("root-only", "secret");
    boost::filesystem::create_symlink(foreign, update_dir / "planted-link");
    boost::filesystem::create_hard_link(foreign, update_dir / "planted-hard-link");
    // An ordinary file made by root inside the tree: the counterpart to the two links, since this
    // one must change its owner.
    world_->dir().write("inst/update/staged", "mine");

    start(config_for("nobody"));
    ASSERT_TRUE(configd_->wait_ready(20s)) << service_->stderr_text() << log_file();
    const pid_t pid = service_->pid();
    const std::string uid = std::to_string(nobody_uid_), gid = std::to_string(nobody_gid_);
    // The four numbers are the real, effective, saved and file system ids. All must match: a saved
    // id still at 0 would let the process become root again. For uid 65534 the expected text is
    // that number four times, separated by tabs.
    EXPECT_EQ(boost::algorithm::trim_copy(proc_status_line(pid, "Uid")), uid + "\t" + uid + "\t" + uid + "\t" + uid);
    EXPECT_EQ(boost::algorithm::trim_copy(proc_status_line(pid, "Gid")), gid + "\t" + gid + "\t" + gid + "\t" + gid);
    // A single group here shows that root's supplementary groups were dropped and not just the
    // main group changed.
    EXPECT_EQ(boost::algorithm::trim_copy(proc_status_line(pid, "Groups")), gid);

    struct stat st {};
    ASSERT_EQ(::stat(update_dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody_uid_);
    ASSERT_EQ(::stat((update_dir / "staged").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody_uid_);
    // One stat covers both planted names, because the hard link shares this inode and the symbolic
    // link points to it.
    ASSERT_EQ(::stat(foreign.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << "a link led the change of owner out of the tree";
    // lstat looks at the link itself, where stat would only repeat the check of its target.
    ASSERT_EQ(::lstat((update_dir / "planted-link").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);

    // The log file was made for the user before the switch, and is held close-on-exec.
    ASSERT_EQ(::stat(log_path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody_uid_);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const int fd = open_descriptor(pid, log_path_);
    ASSERT_GE(fd, 0);
    // The kernel prints the open flags in octal, as in "flags:\t02102001". substr(6) cuts off
    // "flags:", stoul skips the tab, and base 8 gives a value that can be tested against
    // O_CLOEXEC. If no such line is found, flags stays 0 and the check fails.
    std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
    std::string line;
    unsigned long flags = 0;
    while (std::getline(info, line))
        if (line.rfind("flags:", 0) == 0)
            flags = std::stoul(line.substr(6), nullptr, 8);
    EXPECT_NE(flags & O_CLOEXEC, 0u);
    EXPECT_NE(log_file().find("Debug: Run as user " + uid + ":" + gid), std::string::npos) << log_file();

    // A run works under the new user.
    auto outcome = configd_->run_update(std::nullopt, 60s);
    ASSERT_TRUE(outcome.started) << log_file();
    // The streamed text is evaluated only when the expectation fails, that is when error is set,
    // so the dereference never meets an empty value.
    EXPECT_FALSE(outcome.error) << outcome.error->what() << log_file();
}

// After the first switch all ids are nobody's, so the running process has no right left to become
// daemon. It has to end with success and leave the new user to its next start.
TEST_F(ServiceUserTest, a_later_configuration_with_another_user_restarts_with_status_0) {
    start(config_for("nobody"));
    ASSERT_TRUE(configd_->wait_ready(20s)) << service_->stderr_text() << log_file();
    // The new configuration is in place before SIGHUP, so the service cannot ask for it too early
    // and find the old one.
    configd_->set_config(config_for("daemon"), 2);
    service_->send_signal(SIGHUP);
    EXPECT_FALSE(configd_->wait_ready(20s));  // the socket closes instead
    EXPECT_EQ(exit_status(*service_), 0);
    const std::string text = log_file();
    EXPECT_NE(text.find("Notice: Will restart for config changes to take effect"), std::string::npos) << text;
    EXPECT_NE(text.find("Notice: Exit with status 0 (Success)"), std::string::npos) << text;
}

// Here the switch itself succeeds and a later step of the same start fails, so the error must name
// the user as the likely reason.
TEST_F(ServiceUserTest, a_first_start_that_fails_for_want_of_rights_after_the_switch_names_the_user) {
    // The installed list is root's alone: the zone list cannot be built as nobody.
    const auto lst = world_->inst().lst_path("BASE");
    world_->inst().write_lst("BASE", world_->zones()[0]);
    ::chmod(lst.c_str(), 0600);
    start(config_for("nobody"));
    EXPECT_FALSE(configd_->wait_ready(20s));
    EXPECT_EQ(exit_status(*service_), kx::EC_BAD_CONFIG);
    // The messages are expected in the log file and not on standard error, since the log is
    // already open when this failure occurs.
    const std::string text = log_file();
    EXPECT_NE(text.find("Permission denied"), std::string::npos) << text;
    EXPECT_NE(text.find("Error: Can not run as user " + std::to_string(nobody_uid_) + ":" +
                        std::to_string(nobody_gid_)),
              std::string::npos)
        << text;
}

// The opposite case to the test before: the switch itself fails, so the error names the system
// call.
TEST_F(ServiceUserTest, a_first_start_without_the_rights_to_change_the_group_ends_with_102) {
    if (!boost::filesystem::exists("/usr/bin/setpriv"))
        GTEST_SKIP() << "no setpriv";
    const passwd* daemon = ::getpwnam("daemon");
    if (!daemon)
        GTEST_SKIP() << "no user daemon";
    // Started as nobody; the tree already belongs to daemon, so only the switch fails.
    const auto update_dir = world_->inst().update_dir();
    ASSERT_EQ(::chown(update_dir.c_str(), daemon->pw_uid, daemon->pw_gid), 0);
    auto options = service_options();
    // setpriv takes its own options first and then the command to execute. options.program still
    // holds the service here and must be copied into args before the next statement replaces it
    // with setpriv. --clear-groups is needed because setpriv refuses --regid without a choice
    // about the supplementary groups.
    options.args = {"--reuid=" + std::to_string(nobody_uid_), "--regid=" + std::to_string(nobody_gid_),
                    "--clear-groups", options.program};
    options.program = "/usr/bin/setpriv";
    service_ = std::make_unique<service_process_t>(options);
    configd_settings_t settings;
    // The configuration is built by hand, without the log file that config_for() sets, and the
    // messages are looked for on standard error.
    settings.config = world_->config();
    settings.config.mutable_run_as_user()->Clear();
    settings.config.mutable_run_as_user()->set_name("daemon");
    configd_ = std::make_unique<configd_peer_t>(*service_, settings);
    EXPECT_FALSE(configd_->wait_ready(20s));
    EXPECT_EQ(exit_status(*service_), kx::EC_BAD_CONFIG);
    const std::string text = service_->stderr_text();
    EXPECT_NE(text.find("Error: setgid: Operation not permitted"), std::string::npos) << text;
    // That message belongs to failures after a completed switch and would mislead here.
    EXPECT_EQ(text.find("Can not run as user"), std::string::npos) << text;
}

// Root creates the log file, so following a link at its path would let the link's maker have root
// open, or give away, a file of their choice. The start must fail instead.
TEST_F(ServiceUserTest, a_link_planted_at_the_log_path_is_not_followed) {
    const auto target = world_->dir().write("elsewhere", "");
    boost::filesystem::create_symlink(target, log_path_);
    start(config_for("nobody"));
    EXPECT_FALSE(configd_->wait_ready(20s));
    EXPECT_EQ(exit_status(*service_), kx::EC_BAD_CONFIG);
    EXPECT_NE(service_->stderr_text().find("Cannot create log"), std::string::npos) << service_->stderr_text();
    // An untouched target needs both checks: nothing was written through the link, and the owner
    // is still root.
    EXPECT_EQ(read_file(target), "");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
}

}  // namespace
