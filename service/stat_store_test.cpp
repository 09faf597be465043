/*
 * Checks what each publication of the statistics contains, when it comes out and what happens to
 * the timer and the signal connections when the store goes away. Most cases run a real timer with
 * a period of a few milliseconds and compare the recorded messages with rows of expected fields.
 * The counters are driven directly in the fixture's cases and through an update store's signals in
 * the start cases. Field presence matters as much as the values, so an absent field is told apart
 * from a zero.
 */
#include "service/stat_store.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "service/update_store.hpp"

namespace {

using upd::stat_store_t;

// Runs the store's timer on a short period and records every publication;
// `after[i]` is posted once publication i is out, so it lands in the next period.
class StatStoreTest : public ::testing::Test {
protected:
    // Returns the messages in order, ending after the requested number or after five seconds. A
    // timeout therefore shows up as a wrong size, not as a hang.
    std::vector<kx::UpdateAppStat> run(std::size_t publications,
                                       std::map<std::size_t, std::function<void(stat_store_t&)>> after = {}) {
        std::vector<kx::UpdateAppStat> seen;
        auto connection = store_.stat_signal.connect([&](const kx::UpdateAppStat& stat) {
            seen.push_back(stat);
            const std::size_t index = seen.size() - 1;
            if (seen.size() == publications) {
                // Stopping here does not end on_timer: it still clears the message and arms
                // another wait once the slot returns, but that wait is not served.
                io_.stop();
                return;
            }
            auto it = after.find(index);
            // Calling the action inside the slot would change the message before on_timer clears
            // it: added bytes would be lost, and a started run would appear in the next base
            // instead of in requests_in.
            if (it != after.end())
                boost::asio::post(io_, [this, action = it->second] { action(store_); });
        });
        // This action runs before the timer is armed, so its counts land in publication 0. The
        // slot's index starts at 0 and never matches this key.
        if (after.count(static_cast<std::size_t>(-1)))
            after[static_cast<std::size_t>(-1)](store_);
        store_.start_timer();
        io_.run_for(std::chrono::seconds(5));
        connection.disconnect();
        return seen;
    }

    static constexpr std::size_t before_first = static_cast<std::size_t>(-1);

    // Must stay ahead of store_: members are destroyed in reverse order, and the store's timer
    // needs a living io_context.
    boost::asio::io_context io_;
    stat_store_t store_{io_, std::chrono::milliseconds(5)};
};

struct fields_t {
    int base, in, out;  // -1 for absent
    unsigned sent, received;
};

void expect_fields(const kx::UpdateAppStat& stat, const fields_t& f, std::size_t index) {
    SCOPED_TRACE("publication " + std::to_string(index));
    // A failed ASSERT leaves only this helper, so the caller goes on to the next publication.
    ASSERT_TRUE(stat.has_bytes_sent());
    ASSERT_TRUE(stat.has_bytes_received());
    EXPECT_EQ(stat.bytes_sent(), f.sent);
    EXPECT_EQ(stat.bytes_received(), f.received);
    // The getter gives 0 for an absent field as well, so presence is asked first to keep an absent
    // base (-1) apart from a base of 0.
    EXPECT_EQ(stat.has_requests_base() ? int(stat.requests_base()) : -1, f.base);
    EXPECT_EQ(stat.has_requests_in() ? int(stat.requests_in()) : -1, f.in);
    EXPECT_EQ(stat.has_requests_out() ? int(stat.requests_out()) : -1, f.out);
}

void expect_all(const std::vector<kx::UpdateAppStat>& seen, const std::vector<fields_t>& expected) {
    // Comes before the loop because expected is indexed by the positions of seen.
    ASSERT_EQ(seen.size(), expected.size());
    for (std::size_t i = 0; i < seen.size(); ++i)
        expect_fields(seen[i], expected[i], i);
}

TEST_F(StatStoreTest, idle_service_publishes_zero_bytes_and_from_the_second_on_a_base_of_zero) {
    const auto seen = run(3);
    // The first message has no base, since on_timer sets one only after publishing.
    expect_all(seen, {{-1, -1, -1, 0, 0}, {0, -1, -1, 0, 0}, {0, -1, -1, 0, 0}});
    EXPECT_TRUE(seen[0].IsInitialized());
    // The length is given because the bytes contain zeros, at which a string built from the bare
    // literal would end.
    EXPECT_EQ(seen[0].SerializeAsString(), std::string("\x08\x00\x10\x00", 4));
}

TEST_F(StatStoreTest, run_started_and_ended_within_one_period) {
    const auto seen = run(3, {{before_first, [](stat_store_t& s) {
                                   s.count_started();
                                   s.count_finished();
                               }}});
    // The run cancels out in the carry: 0 + 1 - 1 leaves a base of 0.
    expect_all(seen, {{-1, 1, 1, 0, 0}, {0, -1, -1, 0, 0}, {0, -1, -1, 0, 0}});
}

TEST_F(StatStoreTest, run_spanning_several_periods_is_carried_in_the_base) {
    const auto seen = run(5, {{0, [](stat_store_t& s) { s.count_started(); }},
                              {2, [](stat_store_t& s) { s.count_finished(); }}});
    // The start falls into publication 1, which leaves a base of 0 + 1 - 0 = 1 for publications 2
    // and 3. The end falls into publication 3, so publication 4 has 1 + 0 - 1 = 0.
    expect_all(seen, {{-1, -1, -1, 0, 0}, {0, 1, -1, 0, 0}, {1, -1, -1, 0, 0}, {1, -1, 1, 0, 0}, {0, -1, -1, 0, 0}});
}

TEST_F(StatStoreTest, bytes_appear_in_exactly_one_publication) {
    const auto seen = run(3, {{0, [](stat_store_t& s) {
                                   s.add_sent(10);
                                   s.add_received(4096);
                                   // Adds to the earlier amount instead of replacing it: 4096 +
                                   // 904 = 5000.
                                   s.add_received(904);
                                   s.add_sent(0);
                               }}});
    expect_all(seen, {{-1, -1, -1, 0, 0}, {0, -1, -1, 10, 5000}, {0, -1, -1, 0, 0}});
}

TEST_F(StatStoreTest, byte_counts_wrap_around_at32_bits) {
    const auto seen = run(1, {{before_first, [](stat_store_t& s) {
                                   s.add_received(0xFFFFFFF0u);
                                   // The sum 0x100000010 does not fit into 32 bits and keeps its
                                   // low part, 0x10.
                                   s.add_received(0x20u);
                               }}});
    expect_all(seen, {{-1, -1, -1, 0, 0x10}});
}

TEST(StatStorePeriodTest, publishes_one_second_after_the_timer_is_armed) {
    boost::asio::io_context io;
    stat_store_t store(io);
    std::chrono::steady_clock::time_point published;
    store.stat_signal.connect([&](const kx::UpdateAppStat&) {
        published = std::chrono::steady_clock::now();
        io.stop();
    });
    // Read before arming, so the measured span cannot come out shorter than the real wait.
    const auto armed = std::chrono::steady_clock::now();
    store.start_timer();
    io.run_for(std::chrono::seconds(5));
    EXPECT_GE(published - armed, std::chrono::seconds(1));
    EXPECT_LT(published - armed, std::chrono::milliseconds(1500));
}

TEST(StatStoreLifetimeTest, destroyed_store_leaves_no_live_handler) {
    boost::asio::io_context io;
    int publications = 0;
    {
        stat_store_t store(io, std::chrono::milliseconds(1));
        store.stat_signal.connect([&](const kx::UpdateAppStat&) { ++publications; });
        store.start_timer();
    }
    // The cancelled wait completes here and must neither publish nor touch the store.
    io.run_for(std::chrono::milliseconds(50));
    EXPECT_EQ(publications, 0);
}

TEST(StatStoreLifetimeTest, restarting_the_timer_replaces_the_wait_without_failing) {
    boost::asio::io_context io;
    stat_store_t store(io, std::chrono::milliseconds(5));
    int publications = 0;
    store.stat_signal.connect([&](const kx::UpdateAppStat&) {
        if (++publications == 2)
            io.stop();
    });
    store.start_timer();
    // The first wait ends with operation_aborted, which on_timer must ignore: an exception from it
    // would leave run_for, and a second cycle would spoil the count.
    store.start_timer();
    EXPECT_NO_THROW(io.run_for(std::chrono::seconds(5)));
    EXPECT_EQ(publications, 2);
}

TEST(StatStoreStartTest, counts_the_runs_of_the_update_store_behind_earlier_slots) {
    boost::asio::io_context io;
    stat_store_t store(io, std::chrono::milliseconds(5));
    upd::update_store_t updates(io);
    // Slots connected before start run first and see the old counts.
    std::vector<int> seen_by_earlier;
    updates.started.connect([&] { seen_by_earlier.push_back(store.stat().has_requests_in() ? 1 : 0); });
    updates.finished.connect([&](std::exception_ptr, const upd::worker_t::update_info_t&) {
        seen_by_earlier.push_back(store.stat().has_requests_out() ? 1 : 0);
    });

    std::vector<kx::UpdateAppStat> seen;
    store.stat_signal.connect([&](const kx::UpdateAppStat& stat) {
        seen.push_back(stat);
        if (seen.size() == 1) {
            // Posted so that the three signals fall into the second period, after the first
            // message was cleared.
            boost::asio::post(io, [&] {
                updates.started();
                updates.finished(nullptr, {});
                updates.started();
            });
        } else if (seen.size() == 3) {
            io.stop();
        }
    });
    store.start(&updates);
    io.run_for(std::chrono::seconds(5));

    ASSERT_EQ(seen.size(), 3u);
    // The first start and the end find their counters still absent; the second start already sees
    // the count of the first.
    EXPECT_EQ(seen_by_earlier, (std::vector<int>{0, 0, 1}));
    // Two starts and one end leave one run open, so the third message carries a base of 0 + 2 - 1
    // = 1.
    expect_all(seen, {{-1, -1, -1, 0, 0}, {0, 2, 1, 0, 0}, {1, -1, -1, 0, 0}});
}

TEST(StatStoreStartTest, destroyed_store_is_no_longer_connected) {
    boost::asio::io_context io;
    upd::update_store_t updates(io);
    {
        stat_store_t store(io, std::chrono::milliseconds(5));
        store.start(&updates);
        EXPECT_EQ(updates.started.num_slots(), 1u);
        EXPECT_EQ(updates.finished.num_slots(), 1u);
    }
    // The scoped connections removed both slots although the update store itself lives on.
    EXPECT_EQ(updates.started.num_slots(), 0u);
    EXPECT_EQ(updates.finished.num_slots(), 0u);
    // Would touch the destroyed store if the connections were left.
    updates.started();
    updates.finished(nullptr, {});
    io.run_for(std::chrono::milliseconds(20));
}

}  // namespace
