/*
 * Checks how resolver_t looks up a host, hands out its endpoints in turn and describes itself in
 * text. Tests that call use_fake_lookup swap the lookup for a scripted one, which appends
 * "host:service" to lookups_ before it answers; they can then prove which endpoints came back and
 * also whether a lookup took place. The other tests use the real lookup or none. The swapped
 * function is installed through a static call, not on one resolver, so it must be in place before
 * resolve is called and is taken away after each test.
 */
#include "net/resolver.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "framework/errors.hpp"
#include "framework/log.hpp"
#include "tests/support/capture_log.hpp"

namespace {

using tavik_test::capture_log_t;
using upd::resolver_t;
using endpoint_t = resolver_t::endpoint_t;


// make_address throws on malformed text, so a mistyped address fails the test that uses it. It
// reads IPv4 and IPv6 alike, which lets "::1" go through the same helper.
endpoint_t ep(const char* address, unsigned short port) {
    return endpoint_t(boost::asio::ip::make_address(address), port);
}

// A name service of our own: every answer is counted and scripted per host.
class ResolverTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The test that uses up its endpoints expects a "Debug:" line in log_, so the threshold
        // has to let debug messages through.
        log_threshold = cf_log_t::debug;
        install_log(log_);
    }
    // The installed function captures this fixture. Clearing it here, before the fixture is
    // destroyed, keeps a later lookup from writing to a lookups_ that no longer exists.
    void TearDown() override { resolver_t::set_lookup_for_testing(nullptr); }

    void use_fake_lookup() {
        resolver_t::set_lookup_for_testing(
            [this](const std::string& host, const std::string& service, boost::system::error_code& ec) {
                // Recorded before the host is examined, so lookups that end in an error are
                // counted too.
                lookups_.push_back(host + ":" + service);
                // The service arrives as decimal text, "80" for port 80, and is put into the
                // answers so that a test can see which port was asked for.
                const auto port = static_cast<unsigned short>(std::stoi(service));
                // Both spellings have an answer, so the letter-case test sees a second lookup
                // succeed instead of an unknown host.
                if (host == "three" || host == "Three")
                    return std::vector<endpoint_t>{ep("127.0.0.1", port), ep("127.0.0.2", port),
                                                   ep("127.0.0.3", port)};
                if (host == "one")
                    return std::vector<endpoint_t>{ep("127.0.0.9", port)};
                if (host == "six")
                    return std::vector<endpoint_t>{ep("::1", port), ep("127.0.0.1", port)};
                // Failure is reported through `ec` together with an empty list, not by throwing.
                ec = boost::asio::error::host_not_found;
                return std::vector<endpoint_t>{};
            });
    }

    static kx::ErrorCode code_of(const std::exception& e) { return exception_error_code(e); }

    boost::asio::io_context io_;
    std::shared_ptr<capture_log_t> log_ = std::make_shared<capture_log_t>();
    std::vector<std::string> lookups_;
};

TEST_F(ResolverTest, describe_before_any_resolve_is_empty_marker) {
    resolver_t resolver(io_);
    EXPECT_EQ(resolver.describe(), "<empty>");
}

TEST_F(ResolverTest, real_lookup_of_a_numeric_address_gives_that_endpoint) {
    resolver_t resolver(io_);
    resolver.resolve("127.0.0.1", 8080);
    EXPECT_EQ(resolver.current_endpoint(), ep("127.0.0.1", 8080));
    EXPECT_EQ(resolver.describe(), "127.0.0.1:8080 [127.0.0.1]");
}

TEST_F(ResolverTest, real_lookup_of_localhost_uses_the_hosts_file) {
    resolver_t resolver(io_);
    resolver.resolve("localhost", 80);
    EXPECT_TRUE(resolver.current_endpoint().address().is_loopback());
    EXPECT_EQ(resolver.current_endpoint().port(), 80);
}

TEST_F(ResolverTest, endpoints_are_used_up_one_by_one_then_no_servers_are_left) {
    use_fake_lookup();
    resolver_t resolver(io_);
    resolver.resolve("three", 80);
    EXPECT_EQ(resolver.current_endpoint(), ep("127.0.0.1", 80));
    resolver.drop_endpoint();
    EXPECT_EQ(resolver.describe(), "three:80 [127.0.0.2]");
    resolver.drop_endpoint();
    EXPECT_EQ(resolver.current_endpoint(), ep("127.0.0.3", 80));
    resolver.drop_endpoint();
    EXPECT_EQ(resolver.describe(), "three:80");

    try {
        // Called inside a try block because the error code matters here; EXPECT_THROW would check
        // the type alone.
        resolver.current_endpoint();
        FAIL() << "no endpoint should be left";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), kx::make_error_code(kx::EC_NO_UPDATE_SERVERS));
    }
    const auto lines = log_->lines();
    // Must stop the test when it fails: back() on an empty vector is undefined.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Debug: All resolved endpoints have been used: three:80");

    // Dropping from an empty list does nothing.
    resolver.drop_endpoint();
    EXPECT_EQ(resolver.describe(), "three:80");
}

TEST_F(ResolverTest, same_host_and_port_keeps_the_list_and_its_dropped_endpoints) {
    use_fake_lookup();
    resolver_t resolver(io_);
    resolver.resolve("three", 80);
    resolver.drop_endpoint();
    resolver.resolve("three", 80);
    EXPECT_EQ(resolver.current_endpoint(), ep("127.0.0.2", 80));
    EXPECT_EQ(lookups_, (std::vector<std::string>{"three:80"}));

    // Once used up, the same host and port are not looked up again.
    resolver.drop_endpoint();
    resolver.drop_endpoint();
    resolver.resolve("three", 80);
    EXPECT_THROW(resolver.current_endpoint(), boost::system::system_error);
    EXPECT_EQ(lookups_.size(), 1u);
}

TEST_F(ResolverTest, another_port_or_host_is_looked_up_afresh) {
    use_fake_lookup();
    resolver_t resolver(io_);
    resolver.resolve("one", 80);
    // The single endpoint of "one" is gone now, so an endpoint after the next resolve can come
    // only from a new lookup.
    resolver.drop_endpoint();
    resolver.resolve("one", 443);
    EXPECT_EQ(resolver.current_endpoint(), ep("127.0.0.9", 443));
    resolver.resolve("three", 443);
    EXPECT_EQ(resolver.current_endpoint(), ep("127.0.0.1", 443));
    // The host comparison is exact: letter case counts.
    resolver.resolve("Three", 443);
    EXPECT_EQ(lookups_, (std::vector<std::string>{"one:80", "one:443", "three:443", "Three:443"}));
    EXPECT_EQ(resolver.describe(), "Three:443 [127.0.0.1]");
}

TEST_F(ResolverTest, describe_writes_an_ipv6_address_without_brackets) {
    use_fake_lookup();
    resolver_t resolver(io_);
    resolver.resolve("six", 8443);
    EXPECT_EQ(resolver.describe(), "six:8443 [::1]");
}

TEST_F(ResolverTest, unknown_host_is_a_network_error_and_leaves_an_empty_list) {
    resolver_t resolver(io_);
    try {
        resolver.resolve("no-such-host.invalid", 80);
        FAIL() << "lookup should fail";
    } catch (const cf_proto_exception_t& e) {
        EXPECT_EQ(e.code(), kx::EC_NETWORK_ERROR);
        const std::string text = e.what();
        // rfind with start position 0 can match only at the beginning, which makes this a prefix
        // test. The system's own error text between prefix and tail is left unchecked because it
        // varies.
        EXPECT_EQ(text.rfind("Cannot resolve: ", 0), 0u) << text;
        const std::string tail = ": no-such-host.invalid:80";
        // Guards the subtraction below: with a text shorter than the tail, the unsigned difference
        // would wrap and substr would throw.
        ASSERT_GE(text.size(), tail.size());
        EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
    }
    // The failed query is kept: no second lookup, and no endpoint.
    resolver.resolve("no-such-host.invalid", 80);
    try {
        resolver.current_endpoint();
        FAIL() << "no endpoint should be there";
    } catch (const std::exception& e) {
        EXPECT_EQ(code_of(e), kx::EC_NO_UPDATE_SERVERS);
    }
}

}  // namespace
