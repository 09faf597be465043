/*
 * Checks two parts of worker_t that need no running update: the orders shuffle_urls draws for a
 * server list, and cancelling and destroying a worker whose thread was not started.
 */
#include "update/worker.hpp"

#include <set>
#include <string>
#include <vector>

#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "update/cache_store.hpp"

namespace {

using upd::worker_t;

class WorkerTest : public ::testing::Test {
protected:
    std::unique_ptr<worker_t> make_worker(const std::string& uuid = "4C4C4544-0042-3510-8052-B4C04F4E3732") {
        return std::make_unique<worker_t>(strand_, config_, uuid, &cache_, std::vector<upd::zone_info_t>{}, nullptr,
                                          nullptr, nullptr);
    }

    // Declared before the strand made from it: members are initialised in this order and destroyed
    // in reverse.
    boost::asio::io_context io_;
    worker_t::executor_t strand_{boost::asio::make_strand(io_)};
    kx::UpdateConfig config_;
    upd::cache_store_t cache_;
};

TEST_F(WorkerTest, each_shuffle_is_a_permutation_drawn_afresh) {
    auto worker = make_worker();
    std::vector<upd::url_t> urls;
    for (int i = 0; i < 8; ++i)
        urls.emplace_back("http://127.0.0.1:" + std::to_string(8000 + i) + "/bases/");
    std::set<std::string> orders;
    // The same worker serves all twenty rounds, so an engine seeded anew with one value on each
    // call would repeat one order and fail the last check.
    for (int round = 0; round < 20; ++round) {
        const std::vector<upd::url_t> shuffled = worker->shuffle_urls(urls);
        ASSERT_EQ(shuffled.size(), urls.size());
        std::string order;
        // A multiset keeps duplicates, so a URL returned twice in place of another is noticed even
        // though the sizes agree.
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
