#include "update/worker.hpp"

#include <sys/utsname.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "update/cache_store.hpp"
#include "utils/app_info.hpp"

namespace {

using upd::worker_t;

std::string md5_upper(const std::string& text) {
    unsigned char digest[16];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    for (unsigned i = 0; i < size; ++i) {
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 15];
    }
    return hex;
}

class WorkerTest : public ::testing::Test {
protected:
    std::unique_ptr<worker_t> make_worker(const std::string& uuid = "4C4C4544-0042-3510-8052-B4C04F4E3732") {
        return std::make_unique<worker_t>(strand_, config_, uuid, &cache_,
                                          std::vector<upd::zone_store_t::zone_info_t>{}, nullptr, nullptr, nullptr);
    }

    boost::asio::io_context io_;
    worker_t::executor_t strand_{boost::asio::make_strand(io_)};
    kx::UpdateConfig config_;
    upd::cache_store_t cache_;
};

struct platform_case_t {
    int distribution;
    const char* expected;
};

TEST_F(WorkerTest, the_platform_text_takes_its_letter_and_name_from_the_distribution) {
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
        const std::string text = worker_t::platform_text(c.distribution, "i386", "10.3-RELEASE");
        EXPECT_EQ(text.compare(0, std::string(c.expected).size(), c.expected), 0) << text;
        EXPECT_EQ(text.substr(text.size() - std::string(".i386.10.3-RELEASE").size()), ".i386.10.3-RELEASE");
    }
}

TEST_F(WorkerTest, the_platform_is_this_build_on_this_machine) {
    utsname u{};
    ASSERT_EQ(uname(&u), 0);
    EXPECT_EQ(distribution_id(), kx::DI_BSD);
    EXPECT_EQ(worker_t::platform(), std::string("b.BSD.") + u.machine + "." + u.release);
    EXPECT_EQ(&worker_t::platform(), &worker_t::platform()) << "built once per process";
}

TEST_F(WorkerTest, a_failed_uname_keeps_nothing_and_the_next_call_succeeds) {
    worker_t::set_uname_for_testing([](utsname*) {
        errno = EFAULT;
        return -1;
    });
    try {
        worker_t::platform();
        FAIL() << "no failure";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code().value(), EFAULT);
        EXPECT_EQ(std::string(e.what()).rfind("uname: ", 0), 0u) << e.what();
    }
    worker_t::set_uname_for_testing([](utsname* u) { return ::uname(u); });
    utsname u{};
    ASSERT_EQ(uname(&u), 0);
    EXPECT_EQ(worker_t::platform(), std::string("b.BSD.") + u.machine + "." + u.release);
}

TEST_F(WorkerTest, the_request_headers_name_the_version_platform_applications_and_system) {
    config_.set_installed_applications("1,4,7");
    auto worker = make_worker();
    const upd::url_fetcher_t::headers_t expected = {
        {"User-Agent", "TavikUpdate-" + std::string(upd_version) + " " + worker_t::platform() + " (1,4,7)"},
        {"X-Tavik-SysHash", md5_upper("4C4C4544-0042-3510-8052-B4C04F4E3732")},
    };
    EXPECT_EQ(worker->request_headers(), expected);
    EXPECT_EQ(worker->sys_hash().size(), 32u);

    config_.clear_installed_applications();
    EXPECT_EQ(make_worker("")->request_headers()[0].second,
              "TavikUpdate-" + std::string(upd_version) + " " + worker_t::platform() + " ()");
    EXPECT_EQ(make_worker("")->sys_hash(), "D41D8CD98F00B204E9800998ECF8427E");
}

TEST_F(WorkerTest, each_shuffle_is_a_permutation_drawn_afresh) {
    auto worker = make_worker();
    std::vector<upd::url_t> urls;
    for (int i = 0; i < 8; ++i)
        urls.emplace_back("http://127.0.0.1:" + std::to_string(8000 + i) + "/bases/");
    std::set<std::string> orders;
    for (int round = 0; round < 20; ++round) {
        const std::vector<upd::url_t> shuffled = worker->shuffle_urls(urls);
        ASSERT_EQ(shuffled.size(), urls.size());
        std::string order;
        std::multiset<std::string> names;
        for (const upd::url_t& url : shuffled) {
            order += url.to_string() + " ";
            names.insert(url.to_string());
        }
        std::multiset<std::string> original;
        for (const upd::url_t& url : urls)
            original.insert(url.to_string());
        EXPECT_EQ(names, original);
        orders.insert(order);
    }
    EXPECT_GT(orders.size(), 1u) << "two zones with one list get independent orders";
}

TEST_F(WorkerTest, a_worker_never_started_is_cancelled_and_destroyed_quietly) {
    auto worker = make_worker();
    EXPECT_TRUE(worker->cancel());
    worker.reset();
}

}  // namespace
