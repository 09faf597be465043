#include "service/update_store.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "framework/errors.hpp"
#include "service/stat_store.hpp"
#include "service/update_trigger.hpp"
#include "service/zone_store.hpp"
#include "tests/fixtures/server_tree.hpp"
#include "tests/support/capture_log.hpp"
#include "tests/support/installer_double.hpp"
#include "tests/support/temp_dir.hpp"
#include "update/cache_store.hpp"

namespace {

using upd::update_store_t;

// One end of a run as the finished signal reported it, flattened to plain values; text is empty on
// success.
struct ended_t {
    kx::ErrorCode code;
    std::string text;
    std::size_t placed;
};

// The store on the test thread's own loop, over a configuration with no zone:
// each run goes through the check and download stages with nothing to do and
// asks the installer double to install empty lists.
class UpdateStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        log_ = tavik_test::capture_log_t::install();
        // The same double is passed twice, as the installer that gets the requests and as the
        // reporter that gets the progress.
        store_.configure(&configd_, &configd_, &config_, &uuid_, &cache_, &zones_, &stats_);
        zones_.set_config(&config_);
        started_connection_ = store_.started.connect([this] { ++started_; });
        finished_connection_ = store_.finished.connect(
            [this](std::exception_ptr error, const upd::worker_t::update_info_t& info) {
                ended_.push_back({exception_ptr_error_code(error), error ? exception_ptr_message(error) : "",
                                  info.to_place.size()});
            });
    }

    // Returns whether pred came true in time. With a pred that is always false it simply runs the
    // loop for the whole limit.
    template <class Pred>
    bool run_until(Pred pred, std::chrono::seconds limit = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!pred() && std::chrono::steady_clock::now() < deadline) {
            // An io_context that ran out of work stays stopped, and run_for would then return at
            // once. That can happen here while the worker's thread is still busy, so each slice
            // restarts it; short slices let pred be checked often.
            io_.restart();
            io_.run_for(std::chrono::milliseconds(5));
        }
        return pred();
    }

    boost::asio::io_context io_;
    std::shared_ptr<tavik_test::capture_log_t> log_;
    tavik_test::installer_double_t configd_;
    kx::UpdateConfig config_;
    std::string uuid_ = "system-uuid";
    upd::cache_store_t cache_;
    upd::zone_store_t zones_;
    // An hour is far longer than a test, so no publication clears the counts while they are being
    // checked.
    upd::stat_store_t stats_{io_, std::chrono::hours(1)};
    // Declared after everything configure points it to, so it is destroyed, and a remaining run
    // ended, while those objects still exist.
    update_store_t store_{io_};
    int started_ = 0;
    std::vector<ended_t> ended_;
    boost::signals2::scoped_connection started_connection_;
    boost::signals2::scoped_connection finished_connection_;
};

TEST_F(UpdateStoreTest, a_second_start_while_a_run_exists_is_refused) {
    ASSERT_FALSE(store_.start_update());
    EXPECT_EQ(store_.start_update(), kx::make_error_code(kx::EC_ALREADY_IN_PROGRESS));
    // The refusal comes before the source is used, so the path need not exist.
    EXPECT_EQ(store_.start_offline_update("/nowhere"), kx::make_error_code(kx::EC_ALREADY_IN_PROGRESS));
    EXPECT_EQ(started_, 1);
    ASSERT_TRUE(run_until([&] { return !ended_.empty(); }));
    // The two refused starts leave no trace: one end, one start line and one installation request
    // belong to the first call alone.
    EXPECT_EQ(ended_.size(), 1u);
    EXPECT_EQ(ended_[0].code, kx::EC_OK);
    EXPECT_EQ(log_->count("Info: Update started"), 1u);
    EXPECT_EQ(log_->count("Info: Update finished successfully"), 1u);
    EXPECT_EQ(configd_.requests().size(), 1u);
}

TEST_F(UpdateStoreTest, a_failed_run_ends_with_its_error_and_an_empty_result) {
    // Set before the start because the double may answer as soon as it gets the request. Code and
    // text must both come through to the slot unchanged.
    configd_.answer_error = std::make_exception_ptr(cf_proto_exception_t(kx::EC_IO_ERROR, "disk full"));
    ASSERT_FALSE(store_.start_update());
    ASSERT_TRUE(run_until([&] { return !ended_.empty(); }));
    ASSERT_EQ(ended_.size(), 1u);
    EXPECT_EQ(ended_[0].code, kx::EC_IO_ERROR);
    EXPECT_EQ(ended_[0].text, "disk full");
    EXPECT_EQ(log_->count("Error: Update failed: disk full"), 1u);
    EXPECT_FALSE(store_.running());
}

TEST_F(UpdateStoreTest, an_installation_request_that_cannot_be_sent_fails_the_run) {
    // Here the request itself fails, so no answer can end the run; the failure has to arrive
    // through finished all the same.
    configd_.request_failure =
        std::make_exception_ptr(cf_proto_exception_t(kx::EC_LINK_DISCONNECTED, "Link disconnected"));
    ASSERT_FALSE(store_.start_update());
    ASSERT_TRUE(run_until([&] { return !ended_.empty(); }));
    EXPECT_EQ(ended_[0].code, kx::EC_LINK_DISCONNECTED);
    EXPECT_EQ(log_->count("Error: Update failed: Link disconnected"), 1u);
    EXPECT_FALSE(store_.running());
}

TEST_F(UpdateStoreTest, cancel_ends_the_run_at_once_and_its_own_end_never_arrives) {
    configd_.answer_at_once = false;
    bool cancelled_in_report = false;
    configd_.on_report = [&](tavik_test::installer_double_t::report_t) {
        // Later reports must not cancel again: with the run gone, cancel would return EC_NOT_READY
        // and break the expectation below.
        if (cancelled_in_report)
            return;
        cancelled_in_report = true;
        // cancel destroys the worker, so it is posted to the loop instead of being called from
        // inside the worker's report.
        boost::asio::post(io_, [&] {
            // Hooked up only now, since the earlier start line would fail the comparison.
            log_->on_line = [&](const std::string& text) {
                // finished is emitted before the log line
                EXPECT_EQ(text, "Update canceled");
                EXPECT_EQ(ended_.size(), 1u);
            };
            EXPECT_FALSE(store_.cancel());
        });
    };
    ASSERT_FALSE(store_.start_update());
    ASSERT_TRUE(run_until([&] { return !ended_.empty(); }));
    ASSERT_EQ(ended_.size(), 1u);
    EXPECT_EQ(ended_[0].code, kx::EC_CANCELED);
    EXPECT_FALSE(store_.running());
    // Nothing more arrives from the cancelled run.
    run_until([] { return false; }, std::chrono::seconds(1));
    EXPECT_EQ(ended_.size(), 1u);
    EXPECT_TRUE(configd_.requests().empty());
    EXPECT_EQ(log_->count("Info: Update finished successfully"), 0u);
    // With the worker gone, cancel takes the same refusal as before any run.
    EXPECT_EQ(store_.cancel(), kx::make_error_code(kx::EC_NOT_READY));
}

TEST_F(UpdateStoreTest, a_stop_after_the_run_failed_on_its_own_keeps_the_runs_failure) {
    // An offline run with no zone fails before its first hand-off, so it needs
    // nothing from this loop: once cancel() has joined it, its failure is
    // queued here whatever the timing, and it is that failure that ends the run.
    ASSERT_FALSE(store_.start_offline_update("/nowhere"));
    EXPECT_EQ(store_.cancel(), kx::make_error_code(kx::EC_NOT_READY));
    EXPECT_TRUE(ended_.empty());
    ASSERT_TRUE(run_until([&] { return !ended_.empty(); }));
    ASSERT_EQ(ended_.size(), 1u);
    EXPECT_EQ(ended_[0].code, kx::EC_NO_ZONE_ON_DISK);
    EXPECT_EQ(log_->count("Error: Update failed: " + ended_[0].text), 1u);
    EXPECT_EQ(log_->count("Info: Update canceled"), 0u);
    EXPECT_FALSE(store_.running());
}

TEST_F(UpdateStoreTest, cancel_is_refused_once_the_installation_was_requested) {
    // Holding the answer back keeps the run in its installation stage, where the worker refuses to
    // be cancelled.
    configd_.answer_at_once = false;
    ASSERT_FALSE(store_.start_update());
    ASSERT_TRUE(run_until([&] { return !configd_.requests().empty(); }));
    EXPECT_EQ(store_.cancel(), kx::make_error_code(kx::EC_NOT_READY));
    // A refused cancel must leave the worker in place, so that the answer can still end the run
    // normally.
    EXPECT_TRUE(store_.running());
    EXPECT_TRUE(configd_.answer());
    ASSERT_TRUE(run_until([&] { return !ended_.empty(); }));
    EXPECT_EQ(ended_[0].code, kx::EC_OK);
}

TEST_F(UpdateStoreTest, a_slot_of_finished_may_start_the_next_run) {
    int runs = 0;
    boost::signals2::scoped_connection again = store_.finished.connect(
        [&](std::exception_ptr, const upd::worker_t::update_info_t&) {
            // Restarts only after the first end; without the counter each end would start another
            // run. The start succeeds inside the slot because the store drops its worker before it
            // emits finished.
            if (++runs == 1) {
                EXPECT_FALSE(store_.start_update());
            }
        });
    ASSERT_FALSE(store_.start_update());
    ASSERT_TRUE(run_until([&] { return ended_.size() == 2; }));
    EXPECT_EQ(started_, 2);
}

TEST_F(UpdateStoreTest, the_statistics_and_zone_stores_act_before_later_slots) {
    // A fresh store has no slots yet, so the zone and statistics stores can connect ahead of the
    // ones below. On the fixture's store_ the recording slots already come first.
    upd::update_store_t store(io_);
    store.configure(&configd_, &configd_, &config_, &uuid_, &cache_, &zones_, &stats_);
    zones_.start(config_, store);
    stats_.start(&store);
    std::vector<std::string> seen;
    store.started.connect([&] { seen.push_back("started in=" + std::to_string(stats_.stat().requests_in())); });
    store.finished.connect([&](std::exception_ptr, const upd::worker_t::update_info_t&) {
        seen.push_back("finished out=" + std::to_string(stats_.stat().requests_out()) +
                       " zones=" + std::to_string(zones_.zones().size()));
    });
    ASSERT_FALSE(store.start_update());
    // A configuration that names one zone arrives during the run; the zone
    // store rebuilds its list from it once the run has succeeded.
    tavik_test::temp_dir_t dir;
    tavik_test::installation_t inst(dir / "inst");
    // The loop has not turned since the start, so the end of the run cannot be handled before the
    // configuration is filled.
    inst.fill_config(config_);
    inst.write_update_zsl("BASE", {"http://127.0.0.1:1/bases/"});
    ASSERT_TRUE(run_until([&] { return seen.size() == 2; }));
    // Both values are new ones, which shows that the two stores acted before these slots: a count
    // read too early would be 0.
    EXPECT_EQ(seen, (std::vector<std::string>{"started in=1", "finished out=1 zones=1"}));
}

TEST_F(UpdateStoreTest, the_trigger_starts_only_with_an_interval) {
    upd::update_trigger_t trigger;
    log_->clear();
    // The configuration has no interval yet, so this call neither starts a run nor logs a line.
    trigger.start(&config_, &store_);
    EXPECT_FALSE(store_.running());
    EXPECT_TRUE(log_->lines().empty());

    config_.set_update_interval(3600000);
    // Keeps the first run from finishing, so that the second trigger is sure to meet it.
    configd_.answer_at_once = false;
    trigger.trigger();
    EXPECT_TRUE(store_.running());
    EXPECT_EQ(log_->count("Debug: Triggering update"), 1u);
    trigger.trigger();  // a run exists: logged, nothing changes
    EXPECT_EQ(log_->count("Debug: Triggering update"), 2u);
    EXPECT_EQ(started_, 1);
}

TEST_F(UpdateStoreTest, a_mirror_target_is_made_absolute_and_its_directories_created) {
    tavik_test::temp_dir_t dir;
    config_.set_base_offline_dir("bases");
    config_.set_kxs_offline_dir("kxs");
    config_.set_antispam_offline_dir("antispam");
    const boost::filesystem::path cwd = boost::filesystem::current_path();
    // The relative target is resolved against the current directory, so the test moves into its
    // temporary one for the call.
    boost::filesystem::current_path(dir.path());
    // Receives the progress reports only; a mirror run is started with a null installer, although
    // the double could take requests.
    tavik_test::installer_double_t client;
    const boost::system::error_code ec = store_.start_mirror_update("mirror", &client);
    // Restored before the first ASSERT, which could otherwise leave the process in a directory
    // about to be removed.
    boost::filesystem::current_path(cwd);
    ASSERT_FALSE(ec);
    for (const char* sub : {"bases", "kxs", "antispam"})
        EXPECT_TRUE(boost::filesystem::is_directory(dir / "mirror" / sub)) << sub;
    EXPECT_EQ(log_->count("Info: Update started [mirror]"), 1u);
    ASSERT_TRUE(run_until([&] { return !ended_.empty(); }));
    // No zone can be read from an empty installation: nothing to mirror.
    EXPECT_TRUE(configd_.requests().empty());
    EXPECT_TRUE(client.requests().empty());
}

TEST_F(UpdateStoreTest, a_mirror_directory_that_cannot_be_made_throws) {
    tavik_test::temp_dir_t dir;
    // A regular file where a directory is needed makes create_directories fail on the first
    // subdirectory, before a worker exists or started is emitted.
    dir.write("file", "x");
    config_.set_base_offline_dir("bases");
    tavik_test::installer_double_t client;
    EXPECT_THROW(store_.start_mirror_update(dir / "file", &client), boost::filesystem::filesystem_error);
    EXPECT_FALSE(store_.running());
    EXPECT_EQ(started_, 0);
}

TEST_F(UpdateStoreTest, destroying_the_store_ends_a_run_waiting_for_its_installation) {
    configd_.answer_at_once = false;
    // Held by pointer so that the test can destroy the store while the loop and the installer
    // double live on.
    auto store = std::make_unique<update_store_t>(io_);
    store->configure(&configd_, &configd_, &config_, &uuid_, &cache_, &zones_, &stats_);
    ASSERT_FALSE(store->start_update());
    ASSERT_TRUE(run_until([&] { return !configd_.requests().empty(); }));
    store.reset();  // joins the worker thread
    // The late answer reaches nothing.
    EXPECT_TRUE(configd_.answer());
    // Keeps the loop turning for a second, so that anything the late answer may have queued would
    // run now and show itself.
    run_until([] { return false; }, std::chrono::seconds(1));
    EXPECT_EQ(log_->count("Info: Update finished successfully"), 0u);
}

}  // namespace
