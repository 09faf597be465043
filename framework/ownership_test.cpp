/*
 * Checks on real files what create_file_for_user() and take_ownership() hand to another user and
 * what they leave alone. The tests build files as root in a temporary directory, make the call,
 * then compare owners read back from disk and, in many cases, the captured log records. One log
 * capture serves the whole suite, so its records have to be emptied before a test can judge its
 * own. Two tests go further: one drops root in a forked child, the other uses a log hook to alter
 * the tree in the middle of the walk. Without root or the expected ids, the tests are skipped.
 */
#include "framework/ownership.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "framework/cf_log.hpp"
#include "framework/cf_proto_error_impl.hpp"
#include "framework/cf_proto_exception.hpp"
#include "framework/log.hpp"
#include "tests/support/capture_log.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = boost::filesystem;

namespace {

using tavik_test::capture_log_t;

constexpr std::uint32_t nobody_uid = 65534;
constexpr std::uint32_t nogroup_gid = 65534;

struct owner_t {
    uid_t uid;
    gid_t gid;
};

// Uses lstat(), so for a symbolic link it reports the owner of the link itself; the target has to
// be checked under its own path.
owner_t owner_of(const fs::path& p) {
    struct stat st;
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return {st.st_uid, st.st_gid};
}

bool owned_by(const fs::path& p, uid_t uid, gid_t gid) {
    const owner_t o = owner_of(p);
    return o.uid == uid && o.gid == gid;
}

// Gives files away: runs as root with the second user nobody:nogroup.
class OwnershipTest : public ::testing::Test {
protected:
    // Runs once, before the first test. The threshold has to let Debug through, because both
    // "Ownership taken" and a refused fchown() are logged at that level and the tests compare
    // those records.
    static void SetUpTestSuite() {
        log_ = std::make_shared<capture_log_t>();
        install_log(log_);
        log_threshold = cf_log_t::debug;
    }
    // A skip here also keeps the test body from running, so the tests can rely on being root and
    // on nobody_ being filled in.
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to give files to another user";
        // Only the uid is put into nobody_; the code under test gets the group through
        // user_spec_gid(). The password database must therefore agree with nogroup_gid, or the
        // group comparisons would fail for reasons unrelated to the code.
        struct passwd* pw = ::getpwnam("nobody");
        if (!pw || pw->pw_uid != nobody_uid || pw->pw_gid != nogroup_gid)
            GTEST_SKIP() << "needs nobody:nogroup as 65534:65534";
        nobody_.uid = nobody_uid;
        // Drops records left by an earlier test, since the capture is shared.
        log_->take();
    }

    // Static because the suite set-up runs without a fixture object; the directory and the user
    // below are new for each test.
    static std::shared_ptr<capture_log_t> log_;
    tavik_test::temp_dir_t dir_;
    user_spec_t nobody_;
};

std::shared_ptr<capture_log_t> OwnershipTest::log_;

TEST_F(OwnershipTest, create_file_for_user_creates_a_missing_file_for_the_user) {
    const auto path = dir_ / "update.log";
    create_file_for_user(nobody_, path, 0600);
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, nobody_uid);
    EXPECT_EQ(st.st_gid, nogroup_gid);
    EXPECT_EQ(st.st_size, 0);
}

// O_CREAT with O_EXCL fails with EEXIST for any existing name, a symbolic link included, and the
// function then returns before fchown(). The file starts as 0644 while 0600 is asked for, so a
// changed mode would show.
TEST_F(OwnershipTest, create_file_for_user_leaves_an_existing_file_or_link_untouched) {
    const auto path = dir_.write("existing.log", "kept");
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    create_file_for_user(nobody_, path, 0600);
    EXPECT_TRUE(owned_by(path, 0, 0));
    EXPECT_EQ(tavik_test::read_file(path), "kept");
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // A link planted at the name is neither followed nor replaced.
    const auto target = dir_.write("target", "secret");
    const auto link = dir_ / "planted.log";
    fs::create_symlink(target, link);
    create_file_for_user(nobody_, link, 0600);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(owned_by(target, 0, 0));
}

TEST_F(OwnershipTest, create_file_for_user_fails_on_a_missing_directory) {
    const auto path = dir_ / "no" / "such.log";
    try {
        create_file_for_user(nobody_, path, 0600);
        FAIL() << "no exception";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), boost::system::errc::no_such_file_or_directory);
        EXPECT_EQ(std::string(e.what()).rfind("open: ", 0), 0u) << e.what();
        EXPECT_EQ(e.path1(), path);
    }
}

// A fresh file whose fchown() is refused (the process is no longer root) is no error.
TEST_F(OwnershipTest, create_file_for_user_tolerates_a_refused_fchown) {
    const auto sub = dir_ / "open";
    fs::create_directory(sub);
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);  // the temporary directory is 0700
    ASSERT_EQ(::chmod(sub.c_str(), 0777), 0);
    const auto path = sub / "f.log";
    // Giving up root cannot be undone, so it happens in a child and the parent stays root for the
    // later tests. The child reports by exit code: 2 for ids not dropped, 3 for an exception, 4
    // for a wrong log. It leaves with _exit() so that no fixture clean-up runs twice.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group goes first: after setuid() the process would no longer have the right to
        // change it.
        if (::setgid(nogroup_gid) != 0 || ::setuid(nobody_uid) != 0)
            ::_exit(2);
        user_spec_t root;  // uid 0, group from the password database
        log_->take();
        try {
            create_file_for_user(root, path, 0600);
        } catch (...) {
            ::_exit(3);
        }
        const std::vector<std::string> expected{"Debug: fchown: Operation not permitted: \"" + path.string() + "\""};
        ::_exit(log_->take() == expected ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The refused fchown() leaves the file with the ids of the process that created it.
    EXPECT_TRUE(owned_by(path, nobody_uid, nogroup_gid));
}

// The tree: a file, a sub-directory with a file, a FIFO, and symbolic links to a
// root-owned file and a root-owned directory outside the tree.
TEST_F(OwnershipTest, take_ownership_gives_directories_and_files_only) {
    const auto tree = dir_ / "tree";
    const auto outside = dir_ / "outside";
    fs::create_directories(tree / "sub");
    fs::create_directories(outside / "dir");
    const auto file = dir_.write("tree/file", "x");
    const auto inner = dir_.write("tree/sub/inner", "y");
    const auto target = dir_.write("outside/target", "z");
    const auto outside_inner = dir_.write("outside/dir/inner", "w");
    const auto link = tree / "link";
    const auto dir_link = tree / "sub" / "dirlink";
    fs::create_symlink(target, link);
    fs::create_directory_symlink(outside / "dir", dir_link);
    const auto fifo = tree / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    take_ownership(nobody_, tree);

    for (const auto& p : {tree, tree / "sub", file, inner})
        EXPECT_TRUE(owned_by(p, nobody_uid, nogroup_gid)) << p;
    // The links are checked as well as their targets, so neither a followed link nor a changed
    // link would pass.
    for (const auto& p : {link, dir_link, fifo, target, outside, outside / "dir", outside_inner})
        EXPECT_TRUE(owned_by(p, 0, 0)) << p;

    // One line per entry handed over, the top directory last.
    const auto taken = [](const fs::path& p) { return "Debug: Ownership taken: \"" + p.string() + "\""; };
    const auto lines = log_->take();
    // Four entries change: tree, sub, file and inner. Only the place of the top is fixed, as it is
    // changed after the loop; the others come in directory order, so they are searched for.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines.back(), taken(tree));
    for (const auto& p : {tree / "sub", file, inner})
        EXPECT_NE(std::find(lines.begin(), lines.end() - 1, taken(p)), lines.end() - 1) << p;
}

// The user owns the tree from an earlier start and plants hard links to files of others
// in it: a link count above one with another owner means the name may not be the file's
// only one, so the file is not given away. The user's own linked file still gets its group.
TEST_F(OwnershipTest, a_file_with_several_links_that_belongs_to_another_user_is_not_given_away) {
    struct case_t {
        const char* name;
        uid_t uid;
        gid_t gid;
        bool second_link;  // a second name outside the tree
        bool taken;
    };
    // Traced through planted_link(): root_file has 2 links and uid 0, not 65534, so it is refused;
    // own_file_other_group has 2 links but the right uid, so its group goes from 0 to 65534;
    // single_root_file has 1 link and passes.
    const case_t cases[] = {
        {"root_file", 0, 0, true, false},
        {"other_user_file", 4242, 4242, true, false},
        {"own_file_other_group", nobody_uid, 0, true, true},
        {"single_root_file", 0, 0, false, true},
    };
    const auto tree = dir_ / "tree";
    const auto outside = dir_ / "outside";
    fs::create_directories(tree);
    fs::create_directories(outside);
    // The top already has the right owner and adds no record, which leaves exactly one per case.
    ASSERT_EQ(::chown(tree.c_str(), nobody_uid, nogroup_gid), 0);
    for (const auto& c : cases) {
        const auto file = dir_.write(std::string("tree/") + c.name, "data");
        ASSERT_EQ(::chown(file.c_str(), c.uid, c.gid), 0);
        if (c.second_link)
            fs::create_hard_link(file, outside / c.name);
    }

    take_ownership(nobody_, tree);

    std::vector<std::string> expected;
    for (const auto& c : cases) {
        const auto file = tree / c.name;
        if (c.taken) {
            EXPECT_TRUE(owned_by(file, nobody_uid, nogroup_gid)) << c.name;
            expected.push_back("Debug: Ownership taken: \"" + file.string() + "\"");
        } else {
            EXPECT_TRUE(owned_by(file, c.uid, c.gid)) << c.name;
            expected.push_back("Warning: Ownership not taken: \"" + file.string() +
                               "\" has 2 links and belongs to user " + std::to_string(c.uid));
        }
    }
    auto lines = log_->take();
    // Directory order is not fixed, so both lists are sorted before they are compared.
    std::sort(lines.begin(), lines.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
}

// The user owns the tree from an earlier start and swaps a sub-directory for a link to a
// root-owned directory while the walk is in it: nothing outside the tree changes hands.
TEST_F(OwnershipTest, take_ownership_never_follows_a_sub_directory_swapped_for_a_link) {
    struct case_t {
        const char* name;
        bool after_first_file;  // swap once the walk is inside the sub-directory
    };
    const case_t cases[] = {{"on the sub-directory", false}, {"inside it", true}};
    int round = 0;
    for (const auto& c : cases) {
        const std::string base = "round" + std::to_string(round++);
        const auto tree = dir_ / (base + "/tree");
        const auto outside = dir_ / (base + "/outside");
        // Both directories hold the same names, so a walk by full path would find outside/b after
        // the swap and give it away. Three files leave two to be reached after the first one
        // triggers it.
        for (const std::string f : {"a", "b", "c"}) {
            dir_.write(base + "/tree/sub/" + f, "mine");
            dir_.write(base + "/outside/" + f, "root's");
        }
        // The closing quote matches the record of the sub-directory itself, written before the
        // walk enters it; a slash matches the first file inside.
        const std::string trigger = "Ownership taken: \"" + (tree / "sub").string() + (c.after_first_file ? "/" : "\"");
        // Runs inside the logging call, so the swap falls between two steps of the walk. A record
        // that does not match sets the hook again; the matching one does not.
        std::function<void(const std::string&)> swap = [&, trigger](const std::string& line) {
            if (line.rfind(trigger, 0) != 0) {
                log_->on_line = swap;  // not yet: wait for the next record
                return;
            }
            fs::rename(tree / "sub", tree / "sub.real");
            fs::create_directory_symlink(outside, tree / "sub");
        };
        log_->on_line = swap;
        try {
            take_ownership(nobody_, tree);
        } catch (const fs::filesystem_error&) {
            // refusing the swapped link is fine; giving its target away is not
        }
        // The hook refers to locals of this round, while the log outlives them.
        log_->on_line = nullptr;
        // Without this check the test would pass even if no swap had taken place.
        ASSERT_TRUE(fs::is_symlink(tree / "sub")) << c.name << ": the swap did not happen";
        for (const char* f : {"a", "b", "c"})
            EXPECT_TRUE(owned_by(outside / f, 0, 0)) << c.name << ": " << f;
        EXPECT_TRUE(owned_by(outside, 0, 0)) << c.name;
        // Here the walk already holds a descriptor of the directory, which stays valid across the
        // rename, so the remaining files are changed under sub.real.
        if (c.after_first_file) {
            for (const char* f : {"a", "b", "c"})
                EXPECT_TRUE(owned_by(tree / "sub.real" / f, nobody_uid, nogroup_gid)) << f;
        }
        log_->take();
    }
}

TEST_F(OwnershipTest, take_ownership_of_an_owned_tree_changes_and_logs_nothing) {
    const auto tree = dir_ / "tree";
    fs::create_directories(tree / "sub");
    dir_.write("tree/sub/f", "x");
    take_ownership(nobody_, tree);
    log_->take();

    struct stat before;
    ASSERT_EQ(::lstat((tree / "sub" / "f").c_str(), &before), 0);
    take_ownership(nobody_, tree);
    EXPECT_TRUE(log_->take().empty());
    struct stat after;
    ASSERT_EQ(::lstat((tree / "sub" / "f").c_str(), &after), 0);
    // A chown updates the change time even when the ids stay the same, so equal times show that
    // the second run did not call it on this file.
    EXPECT_EQ(before.st_ctim.tv_sec, after.st_ctim.tv_sec);
    EXPECT_EQ(before.st_ctim.tv_nsec, after.st_ctim.tv_nsec);
}

TEST_F(OwnershipTest, take_ownership_changes_an_entry_whose_group_alone_differs) {
    const auto tree = dir_ / "tree";
    fs::create_directories(tree);
    const auto f = dir_.write("tree/f", "x");
    // Only the group differs: 0 against 65534. The tree itself already matches, hence the single
    // record below.
    ASSERT_EQ(::chown(f.c_str(), nobody_uid, 0), 0);
    ASSERT_EQ(::chown(tree.c_str(), nobody_uid, nogroup_gid), 0);
    take_ownership(nobody_, tree);
    EXPECT_TRUE(owned_by(f, nobody_uid, nogroup_gid));
    EXPECT_EQ(log_->take(), std::vector<std::string>{"Debug: Ownership taken: \"" + f.string() + "\""});
}

// The link points to a directory but is still refused, because the top is judged by lstat().
TEST_F(OwnershipTest, take_ownership_refuses_what_is_not_a_directory) {
    const auto file = dir_.write("plain", "x");
    const auto link = dir_ / "dirlink";
    fs::create_directory_symlink(dir_.path(), link);
    for (const auto& p : {file, link}) {
        try {
            take_ownership(nobody_, p);
            FAIL() << p;
        } catch (const fs::filesystem_error& e) {
            EXPECT_EQ(e.code(), kx::make_error_code(kx::EC_NOT_A_DIRECTORY)) << p;
            EXPECT_EQ(std::string(e.what()).rfind("take_ownership: ", 0), 0u) << e.what();
        }
        EXPECT_TRUE(owned_by(p, 0, 0));
    }
    EXPECT_TRUE(owned_by(dir_.path(), 0, 0));

    // A missing path already fails in lstat(), before the directory check, hence the other prefix
    // and code.
    try {
        take_ownership(nobody_, dir_ / "missing");
        FAIL() << "no exception";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), boost::system::errc::no_such_file_or_directory);
        EXPECT_EQ(std::string(e.what()).rfind("lstat: ", 0), 0u) << e.what();
    }
}

}  // namespace
