/*
 * Checks resolving, storing, printing and switching of users against the machine's own password
 * database. The fixture skips each test unless nobody is 65534:65534, so the expectations can
 * spell the ids out. A switch cannot be undone, so that test forks and lets a child give up root.
 * The child reports through its exit status: 0 is success, and each code from 10 to 16 marks the
 * step that failed.
 */
#include "framework/user_spec.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "framework/cf_proto_exception.hpp"
#include "schemas/local_user.pb.h"

namespace {

constexpr std::uint32_t nobody_uid = 65534;
constexpr std::uint32_t nogroup_gid = 65534;

// The lookups need the second user nobody:nogroup; only the switch needs root.
class UserSpecTest : public ::testing::Test {
protected:
    void SetUp() override {
        struct passwd* pw = ::getpwnam("nobody");
        if (!pw || pw->pw_uid != nobody_uid || pw->pw_gid != nogroup_gid)
            GTEST_SKIP() << "needs nobody:nogroup as 65534:65534";
    }
};

// A null pointer leaves its field unset, which keeps an explicit uid 0 distinct from no uid.
kx::LocalUser local_user(const char* name, const std::int64_t* uid) {
    kx::LocalUser u;
    if (name)
        u.set_name(name);
    if (uid)
        u.set_uid(*uid);
    return u;
}

TEST_F(UserSpecTest, resolve_user_by_uid_takes_it_as_is_without_looking_up_the_name) {
    struct case_t {
        std::int64_t uid;
        const char* name;
    };
    // The first name would throw if it were looked up, and the last belongs to uid 65534, yet
    // 123456 must win. 4294967294 is the highest uid accepted.
    const case_t cases[] = {
        {0, "no-such-user-tavik"},
        {65534, nullptr},
        {4294967294LL, nullptr},
        {123456, "nobody"},
    };
    for (const auto& c : cases) {
        const user_spec_t spec = resolve_user(local_user(c.name, &c.uid));
        EXPECT_EQ(spec.uid, static_cast<std::uint32_t>(c.uid));
        EXPECT_FALSE(spec.has_gid);
    }
}

// 2^32 would wrap to root and 2^32 - 1 is chown's and setuid's "no change".
TEST_F(UserSpecTest, resolve_user_refuses_uids_out_of_range) {
    // Narrowed to 32 bits, 4294967296 + 65534 would become 65534, a real user, and INT64_MIN would
    // become 0.
    for (const std::int64_t uid :
         std::vector<std::int64_t>{-1, 4294967295LL, 4294967296LL, 4294967296LL + 65534, INT64_MIN}) {
        try {
            resolve_user(local_user(nullptr, &uid));
            FAIL() << uid;
        } catch (const cf_proto_exception_t& e) {
            EXPECT_EQ(e.code(), kx::EC_INVALID_ARGUMENT) << uid;
            EXPECT_EQ(std::string(e.what()), "Invalid user id " + std::to_string(uid));
        }
    }
}

TEST_F(UserSpecTest, resolve_user_by_name) {
    const user_spec_t spec = resolve_user(local_user("nobody", nullptr));
    EXPECT_EQ(spec.uid, nobody_uid);
    EXPECT_TRUE(spec.has_gid);
    EXPECT_EQ(spec.gid, nogroup_gid);

    try {
        resolve_user(local_user("no-such-user-tavik", nullptr));
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        // This wording appears only if errno was still 0 after the lookup.
        EXPECT_EQ(std::string(e.what()), "getpwnam(\"no-such-user-tavik\"): No such user");
    }
}

TEST_F(UserSpecTest, user_spec_gid_looks_up_once_and_stores) {
    user_spec_t spec;
    spec.uid = nobody_uid;
    EXPECT_EQ(user_spec_gid(spec), nogroup_gid);
    EXPECT_TRUE(spec.has_gid);
    EXPECT_EQ(spec.gid, nogroup_gid);

    user_spec_t stored;
    stored.uid = nobody_uid;
    stored.has_gid = true;
    stored.gid = 4242;  // kept, no lookup
    EXPECT_EQ(user_spec_gid(stored), 4242u);

    user_spec_t unknown;
    // Expected to have no password entry; above INT32_MAX, so signed handling would show up as a
    // negative number in the message.
    unknown.uid = 4000000000u;
    try {
        user_spec_gid(unknown);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "getpwuid(4000000000): No user with such uid");
        EXPECT_FALSE(unknown.has_gid);
    }
}

TEST_F(UserSpecTest, user_spec_to_string) {
    user_spec_t a;
    a.uid = 1001;
    EXPECT_EQ(user_spec_to_string(a), "1001");
    a.has_gid = true;
    a.gid = 1001;
    EXPECT_EQ(user_spec_to_string(a), "1001:1001");
    // The uid must print unsigned, not as -2, and the zero gid must still print because has_gid
    // decides, not the value.
    a.uid = 4294967294u;
    a.gid = 0;
    EXPECT_EQ(user_spec_to_string(a), "4294967294:0");
}

// In a child: root with extra groups becomes nobody:nogroup with no group of root's left.
TEST_F(UserSpecTest, switch_to_user_drops_supplementary_groups) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to switch to another user";
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves only through _exit, otherwise it would carry on as a second copy of the
    // test runner.
    if (pid == 0) {
        const gid_t extra[] = {0, 4, 27};
        if (::setgroups(3, extra) != 0)
            ::_exit(10);
        user_spec_t user;
        user.uid = nobody_uid;  // group from the password database
        try {
            switch_to_user(user);
        } catch (...) {
            ::_exit(11);
        }
        if (::getuid() != nobody_uid || ::geteuid() != nobody_uid)
            ::_exit(12);
        if (::getgid() != nogroup_gid || ::getegid() != nogroup_gid)
            ::_exit(13);
        gid_t groups[64];
        const int n = ::getgroups(64, groups);
        for (int i = 0; i < n; ++i)
            if (groups[i] != nogroup_gid)
                ::_exit(14);
        // No way back: the group change is refused first.
        user_spec_t root;
        // With the group marked as known, the default 0:0 is tried without a lookup.
        root.has_gid = true;
        try {
            switch_to_user(root);
            ::_exit(15);
        } catch (const boost::system::system_error& e) {
            // setgroups fails first here but reports under the name setgid, and what() puts that
            // text before the system's message.
            if (std::string(e.what()).rfind("setgid: ", 0) != 0 ||
                e.code() != boost::system::errc::operation_not_permitted)
                ::_exit(16);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // False if a signal killed the child, when there is no exit code to read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
}  // namespace
