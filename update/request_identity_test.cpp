/*
 * Checks the platform text, its single construction, the recovery after a failed uname and the two
 * request headers. The platform and failure tests take machine and release from a direct uname
 * call, and the header test hashes with its own OpenSSL helper. The expected platform is a BSD
 * build, and the replaced uname function is process-wide state that the failure test has to put
 * back.
 */
#include "update/request_identity.hpp"

#include <sys/utsname.h>

#include <cerrno>
#include <string>
#include <vector>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "schemas/distrib.pb.h"
#include "utils/app_info.hpp"

namespace {

using upd::request_identity_t;

std::string md5_upper(const std::string& text) {
    unsigned char digest[16];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    for (unsigned i = 0; i < size; ++i) {
        // High nibble first, so a byte of 0xD4 becomes D4.
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 15];
    }
    return hex;
}

class RequestIdentityTest : public ::testing::Test {};

struct platform_case_t {
    int distribution;
    const char* expected;
};

TEST_F(RequestIdentityTest, the_platform_text_takes_its_letter_and_name_from_the_distribution) {
    // The values 1, 2, 10 and 19 are the edges of their letter ranges, while 0 and 20 lie outside
    // and fall to x. An entry of only a letter and a dot leaves the distribution name open.
    const std::vector<platform_case_t> cases = {
        {50, "b.BSD.i386.10.3-RELEASE"},
        {0, "x."},
        {20, "x."},
        {1, "m."},
        {2, "m."},
        {10, "l."},
        {19, "l."},
        {60, "s."},
        {999, "x.999.i386.10.3-RELEASE"},
    };
    for (const platform_case_t& c : cases) {
        SCOPED_TRACE(c.distribution);
        const std::string text = request_identity_t::platform_text(c.distribution, "i386", "10.3-RELEASE");
        // Compares only as many characters as the case gives, so the entry x. checks two of them;
        // the next line checks the ending common to all cases.
        EXPECT_EQ(text.compare(0, std::string(c.expected).size(), c.expected), 0) << text;
        EXPECT_EQ(text.substr(text.size() - std::string(".i386.10.3-RELEASE").size()), ".i386.10.3-RELEASE");
    }
}

TEST_F(RequestIdentityTest, the_platform_is_this_build_on_this_machine) {
    utsname u{};
    ASSERT_EQ(uname(&u), 0);
    EXPECT_EQ(distribution_id(), kx::DI_BSD);
    EXPECT_EQ(request_identity_t::platform(), std::string("b.BSD.") + u.machine + "." + u.release);
    // Equal addresses show that both calls return the same static string, not two equal copies.
    EXPECT_EQ(&request_identity_t::platform(), &request_identity_t::platform()) << "built once per process";
}

TEST_F(RequestIdentityTest, a_failed_uname_keeps_nothing_and_the_next_call_succeeds) {
    // The fake is reached only while no platform text has been stored in this process.
    request_identity_t::set_uname_for_testing([](utsname*) {
        errno = EFAULT;
        return -1;
    });
    try {
        request_identity_t::platform();
        FAIL() << "no failure";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code().value(), EFAULT);
        EXPECT_EQ(std::string(e.what()).rfind("uname: ", 0), 0u) << e.what();
    }
    // Restores the real uname, which the retry below needs to succeed.
    request_identity_t::set_uname_for_testing([](utsname* u) { return ::uname(u); });
    utsname u{};
    ASSERT_EQ(uname(&u), 0);
    EXPECT_EQ(request_identity_t::platform(), std::string("b.BSD.") + u.machine + "." + u.release);
}

TEST_F(RequestIdentityTest, the_request_headers_name_the_version_platform_applications_and_system) {
    const request_identity_t identity("4C4C4544-0042-3510-8052-B4C04F4E3732");
    const upd::url_fetcher_t::headers_t expected = {
        {"User-Agent", "TavikUpdate-" + std::string(upd_version) + " " + request_identity_t::platform() + " (1,4,7)"},
        {"X-Tavik-SysHash", md5_upper("4C4C4544-0042-3510-8052-B4C04F4E3732")},
    };
    EXPECT_EQ(identity.request_headers("1,4,7"), expected);
    EXPECT_EQ(identity.sys_hash().size(), 32u);

    EXPECT_EQ(request_identity_t("").request_headers("")[0].second,
              "TavikUpdate-" + std::string(upd_version) + " " + request_identity_t::platform() + " ()");
    EXPECT_EQ(request_identity_t("").sys_hash(), "D41D8CD98F00B204E9800998ECF8427E");
}

}  // namespace
