// Whole update runs through the update store and its worker against real nginx
// and scripted servers: results, request headers, cancellation at every
// hand-off point, offline and mirror runs, and many cancelled runs in a row.
#include <grp.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <set>
#include <utility>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "framework/errors.hpp"
#include "service/stat_store.hpp"
#include "service/update_store.hpp"
#include "service/zone_store.hpp"
#include "tests/fixtures/bad_lists.hpp"
#include "tests/fixtures/server_tree.hpp"
#include "tests/lane_peer.hpp"
#include "tests/support/capture_log.hpp"
#include "tests/support/installer_double.hpp"
#include "tests/support/main_loop.hpp"
#include "tests/support/nginx_peer.hpp"
#include "tests/support/poll.hpp"
#include "tests/support/scripted_peer.hpp"
#include "tests/support/temp_dir.hpp"
#include "update/cache_store.hpp"
#include "utils/app_info.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = boost::filesystem;
using tavik_test::installer_double_t;
using tavik_test::scripted_peer_t;

// What one `finished` signal carried: the error's code and text, plus the run's result. A
// successful run leaves `text` empty, because the recorder in make_store asks for a message when
// there is an error and not otherwise.
struct ended_t {
    kx::ErrorCode code = kx::EC_OK;
    std::string text;
    upd::worker_t::update_info_t info;
};

// A server that takes every request and never answers (until the client goes);
// `asked` counts the requests it has read.
scripted_peer_t::script_t silence(std::atomic<int>& asked) {
    // `asked` is captured by reference, so the counter has to outlive the peer that runs this
    // script. It is atomic because the peer bumps it while the test thread polls it.
    return [&asked](scripted_peer_t::conn_t& c) {
        if (!c.read_request().empty())
            ++asked;
        // 70 s is longer than the 60 s network time-out the cancel test sets, so this side does
        // not end the exchange before the client's own limit would.
        c.wait_close(std::chrono::seconds(70));
    };
}

// MD5 of the text as 32 upper-case hex digits, the form expected in the X-Tavik-SysHash header.
std::string md5_upper(const std::string& text) {
    unsigned char digest[16];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
    // 16 bytes give 32 digits, and one more char takes the terminator. Each snprintf writes two
    // digits and a NUL that the next one overwrites: byte 15 fills hex[30] and hex[31] and ends at
    // hex[32].
    char hex[33];
    for (unsigned i = 0; i < size; ++i)
        std::snprintf(hex + 2 * i, 3, "%02X", digest[i]);
    return std::string(hex, 32);
}

// Waits for a condition in 1 ms steps: the cancel stress below waits once per
// run, two hundred times.
template <class Pred>
bool poll_until(Pred pred, std::chrono::milliseconds limit = 20s) {
    // The polled value is itself the condition, so the acceptance test just passes it on. The
    // result tells whether the condition held within the limit, which is why callers wrap it in
    // ASSERT_TRUE or EXPECT_TRUE.
    return tavik_test::poll_until(pred, [](bool held) { return held; }, limit, 1ms);
}

// The service's main loop on a thread of its own with the stores on it; the
// test thread reaches them through on_main. The installation installs BASE
// and KXS from one nginx; the other zones have no server list and are skipped.
class UpdateRunTest : public ::testing::Test {
protected:
    // Writes both server roots and starts nginx but builds no store yet. A test can therefore
    // still change `config_`, the server lists and the installer double before start() or
    // make_store() puts them to use.
    void SetUp() override {
        log_ = tavik_test::capture_log_t::install();
        inst_.fill_config(config_);
        config_.set_network_timeout(10000);
        // This list comes back in the request headers: the User-Agent test expects it as "(2,4)".
        config_.set_installed_applications("2,4");
        // The patterns decide which stray files a mirror run may remove. With "*.avc", an unlisted
        // old.avc goes and notes.txt stays. `kxs_` has no patterns.
        base_.patterns = {"*.avc"};
        tavik_test::write_server_root(server_root_, base_);
        tavik_test::write_server_root(server_root_, kxs_);
        nginx_ = std::make_unique<tavik_test::nginx_peer_t>(server_root_);
    }

    // The loop stops first so that no handler on its thread can reach the store while this thread
    // destroys it. If a test has already reset the store, the second reset does nothing.
    void TearDown() override {
        loop_.stop();
        store_.reset();
    }

    std::string server_url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(nginx_->http_port()) + "/" + path + "/";
    }
    // Gives the two zones working server lists. Must run before the store is built or the run
    // started, like the other functions that write lists.
    void serve_from_nginx() {
        inst_.write_update_zsl("BASE", {server_url("bases")});
        inst_.write_update_zsl("KXS", {server_url("kxs")});
    }
    // BASE and KXS list a server that is not there; each zone's fall-back
    // host names the nginx server in a fresh zone.ini.
    void serve_through_fallback() {
        // For BASE the names are "fb-BASE" and "bases": the first is the fall-back host's
        // directory on nginx, the second the directory with the zone's files. The dead address
        // uses port 1.
        for (const char* kind : {"BASE", "KXS"}) {
            const std::string fb = std::string("fb-") + kind;
            // One side is made a std::string because comparing two `const char*` would compare
            // addresses rather than text.
            const std::string dir = kind == std::string("BASE") ? "bases" : "kxs";
            inst_.write_zone_ini(kind, "http://127.0.0.1:1/" + dir + "/update.zsl", {server_url(fb)});
            inst_.write_update_zsl(kind, {"http://127.0.0.1:1/" + dir + "/"});
            tavik_test::write_fallback_host(server_root_, fb, server_url(dir) + "update.zsl", {server_url(dir)});
        }
    }

    template <class F>
    auto on_main(F f) -> decltype(f()) {
        // Runs `f` on the main loop and blocks until it has a result; an exception thrown by `f`
        // comes out of get() on the test thread. Must not be called from a handler on the main
        // loop: it would wait for a task that the same thread has yet to run.
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto result = task.get_future();
        boost::asio::post(loop_.io, [&task] { task(); });
        return result.get();
    }

    // Builds the store (once) and connects the zone store, the statistics and
    // the recorder, in the service's order.
    void make_store() {
        // The whole wiring happens on the main loop, since that is the thread the stores are used
        // from. Tests that start an offline or mirror run call this themselves; start() does it
        // for online runs.
        on_main([this] {
            store_ = std::make_unique<upd::update_store_t>(loop_.io);
            store_->configure(&configd_, &configd_, &config_, &uuid_, &cache_, &zones_, &stats_);
            zones_.start(config_, *store_);
            stats_.start(store_.get());
            store_->finished.connect([this](std::exception_ptr error, const upd::worker_t::update_info_t& info) {
                // The signal's handler and the test thread both touch `ended_`, hence the lock.
                // Ends are appended rather than replaced, so a run that ended twice shows up as
                // two entries.
                std::lock_guard<std::mutex> lock(mutex_);
                ended_.push_back({exception_ptr_error_code(error), error ? exception_ptr_message(error) : "", info});
            });
        });
    }

    // Returns whether the run was accepted, not how it went: the outcome arrives later through
    // `finished` and is read with wait_end().
    boost::system::error_code start() {
        if (!store_)
            make_store();
        return on_main([this] { return store_->start_update(); });
    }
    boost::system::error_code cancel() {
        return on_main([this] { return store_->cancel(); });
    }
    // Posts a cancel onto the main loop from a handler there.
    void cancel_soon() {
        // Does not wait for the result, so it can be called from a report handler on the main
        // loop, where cancel() would block on itself. The cancel runs after the current handler
        // has returned, and its result is kept in `cancel_result_`.
        boost::asio::post(loop_.io, [this] { cancel_result_ = store_->cancel(); });
    }

    // Returns a copy made under the lock, so callers can look through it while the main loop goes
    // on recording.
    std::vector<ended_t> ended() {
        std::lock_guard<std::mutex> lock(mutex_);
        return ended_;
    }
    ended_t wait_end() {
        // Waits for the first end and then demands that it is the sole one. A test with several
        // runs has to clear `ended_` before the next, or the count of 1 below fails.
        EXPECT_TRUE(poll_until([this] { return !ended().empty(); }, 60s)) << "the run never ended";
        // Whatever else the run posted has run once two more rounds passed.
        on_main([] {});
        // A handler that runs before the first round may post another one, which lands behind that
        // round but ahead of this one. A second end reported that way is therefore in `ended_`
        // before the count is checked.
        on_main([] {});
        auto all = ended();
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? ended_t{} : all.front();
    }

    // Declared first because the server root and the installation are paths inside it; members are
    // destroyed in reverse order, so the directory outlives what uses it.
    tavik_test::temp_dir_t dir_;
    fs::path server_root_ = dir_ / "server";
    tavik_test::installation_t inst_{dir_ / "inst"};
    tavik_test::fixture_zone_t base_{"BASE", 7, {{"a.avc", "alpha", true}, {"b.avc", "beta"}}, {}};
    tavik_test::fixture_zone_t kxs_{"KXS", 3, {{"k.kdc", "kappa"}}, {}};
    std::unique_ptr<tavik_test::nginx_peer_t> nginx_;
    std::shared_ptr<tavik_test::capture_log_t> log_;
    kx::UpdateConfig config_;
    std::string uuid_ = "4C4C4544-0042-3510-8052-B4C04F4E3732";
    // Stands in for the receiving side of the run: it records the reports and installation
    // requests and answers the latter, at once or when told to.
    installer_double_t configd_;

    // Has to come before `stats_` and `store_`, which are both built on its `io`.
    tavik_test::main_loop_t loop_;
    upd::cache_store_t cache_;
    upd::zone_store_t zones_;
    upd::stat_store_t stats_{loop_.io};
    std::unique_ptr<upd::update_store_t> store_;
    // Starts as an error so that a cancel which was never carried out cannot pass for an accepted
    // one. Written on the main loop; the test thread reads it after wait_end(), whose rounds
    // through the loop come later than the write.
    boost::system::error_code cancel_result_ = kx::make_error_code(kx::EC_UNKNOWN_STATE);

    // Guards `ended_` and nothing else.
    std::mutex mutex_;
    std::vector<ended_t> ended_;
};

// Both zones go to the installer in a single request, so the checks look for BASE and KXS files in
// the same `to_place`. The run's own result must have as many entries as that request.
TEST_F(UpdateRunTest, an_online_run_installs_what_it_fetched_and_ends_successfully) {
    serve_from_nginx();
    ASSERT_FALSE(start());
    const ended_t end = wait_end();
    EXPECT_EQ(end.code, kx::EC_OK) << end.text;
    const auto requests = configd_.requests();
    ASSERT_EQ(requests.size(), 1u);
    std::set<std::string> destinations;
    // `second` of an entry is the destination path. The test looks for the three listed files and
    // lets the request hold others besides.
    for (const auto& item : requests[0].to_place)
        destinations.insert(item.second);
    EXPECT_TRUE(destinations.count((inst_.local_dir("BASE") / "a.avc").string()));
    EXPECT_TRUE(destinations.count((inst_.local_dir("BASE") / "b.avc").string()));
    EXPECT_TRUE(destinations.count((inst_.local_dir("KXS") / "k.kdc").string()));
    EXPECT_EQ(end.info.to_place.size(), requests[0].to_place.size());
    EXPECT_EQ(log_->count("Info: Update started"), 1u);
    EXPECT_EQ(log_->count("Info: Update finished successfully"), 1u);
    // The byte counts in this line differ from run to run, so the line is matched by its start:
    // rfind(text, 0) == 0 means "begins with".
    bool usage = false;
    for (const std::string& line : log_->lines())
        usage = usage || line.rfind("Debug: Network usage: sent ", 0) == 0;
    EXPECT_TRUE(usage);
}

// The worker gives the updater its download lanes: six of the zone's files
// are asked for at once, and the installation lists them in the list's order.
TEST_F(UpdateRunTest, an_online_run_fetches_six_files_at_once_and_installs_them_in_list_order) {
    tavik_test::fixture_zone_t zone{"BASE", 9, {}, {"*.avc"}};
    // Fourteen files, f10.avc to f23.avc, more than twice the six lanes. The size grows with the
    // index, so no two are alike: f10 has 2000 + 970 letters and the two digits, 2972 bytes in
    // all. Two-digit numbers keep list order and name order the same.
    for (int i = 10; i < 24; ++i)
        zone.files.push_back({"f" + std::to_string(i) + ".avc", std::string(2000 + 97 * i, 'p') + std::to_string(i)});
    tavik_test::lane_peer_t peer(zone, 6);
    inst_.write_update_zsl("BASE", {peer.url()});
    inst_.write_update_zsl("KXS", {server_url("kxs")});
    ASSERT_FALSE(start());
    const ended_t end = wait_end();
    EXPECT_EQ(end.code, kx::EC_OK) << end.text;
    EXPECT_TRUE(peer.released_by_count());
    // An exact count: five would mean an idle lane, seven a request beyond the lanes.
    EXPECT_EQ(peer.most_at_once(), 6u);
    std::vector<std::string> installed;
    const auto requests = configd_.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The same request carries KXS files too, so entries are picked by their parent directory.
    // They are kept in a vector, not a set, because the order is what is being tested.
    for (const auto& item : requests[0].to_place)
        if (fs::path(item.second).parent_path() == inst_.local_dir("BASE"))
            installed.push_back(fs::path(item.second).filename().string());
    std::vector<std::string> listed;
    for (const auto& file : zone.files)
        listed.push_back(file.name);
    EXPECT_EQ(installed, listed);
}

TEST_F(UpdateRunTest, the_servers_see_the_runs_user_agent_and_system_hash) {
    // The answer does not matter here, just the request that led to it: a 404 ends the exchange
    // quickly, and the run's outcome is ignored.
    scripted_peer_t peer([](scripted_peer_t::conn_t& c) {
        c.read_request();
        c.send(scripted_peer_t::response(404, "Not Found", ""));
    });
    inst_.write_update_zsl("BASE", {"http://127.0.0.1:" + std::to_string(peer.port()) + "/bases/"});
    ASSERT_FALSE(start());
    wait_end();
    ASSERT_FALSE(peer.requests().empty());
    // The header names the machine and release of the system the test runs on, so the expected
    // text is put together at run time.
    utsname u{};
    ASSERT_EQ(uname(&u), 0);
    // The text starts and ends with a line break, so both headers must be whole lines, next to
    // each other and in this order. A longer application list or trailing text would not match.
    const std::string expected = "\r\nUser-Agent: TavikUpdate-" + std::string(upd_version) + " b.BSD." + u.machine +
                                 "." + u.release + " (2,4)\r\nX-Tavik-SysHash: " + md5_upper(uuid_) + "\r\n";
    for (const std::string& request : peer.requests())
        EXPECT_NE(request.find(expected), std::string::npos) << request;
}

// Both BASE servers answer 503 with "Retry-After: 600": the zone fails as one
// without servers, the run's end carries the hold until the first pause ends,
// the pauses are kept in the update directory, and the next run asks neither.
TEST_F(UpdateRunTest, a_zone_whose_servers_all_ask_for_a_pause_holds_the_next_run_and_is_not_asked_again) {
    const auto pausing = [](scripted_peer_t::conn_t& c) {
        if (!c.read_request().empty())
            c.send(scripted_peer_t::response(503, "Service Unavailable", "", "Retry-After: 600\r\n"));
    };
    scripted_peer_t one(pausing);
    scripted_peer_t two(pausing);
    inst_.write_update_zsl("BASE", {"http://127.0.0.1:" + std::to_string(one.port()) + "/bases/",
                                    "http://127.0.0.1:" + std::to_string(two.port()) + "/bases/"});
    inst_.write_update_zsl("KXS", {server_url("kxs")});
    const fs::path state = fs::path(config_.update_dir()) / "tavik-update.cooldown";
    // Both runs use the same store and servers. The first learns of the pauses, the second has to
    // act on them.
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        log_->clear();
        {
            // wait_end() accepts exactly one recorded end, so the first run's has to go before the
            // second starts.
            std::lock_guard<std::mutex> lock(mutex_);
            ended_.clear();
        }
        // The times before and after the run bracket the moment at which the 503 answers came in.
        const std::time_t before = std::time(nullptr);
        ASSERT_FALSE(start());
        const ended_t end = wait_end();
        const std::time_t after = std::time(nullptr);
        EXPECT_EQ(end.text.rfind("Failed to use fallback for zone BASE: ", 0), 0u) << end.text;
        EXPECT_EQ(log_->count("Warning: Cannot obtain latest lst for zone BASE: No update servers available "
                              "[kx.Error:94]"),
                  1u);
        // Run 1 from second 1000 to 1001 must give a hold between 1600 and 1601. Run 2 meets that
        // same pause, already partly over, so its lower bound is just its own start: beginning at
        // 1001, it may still report 1600.
        EXPECT_GE(end.info.hold_until, before + (run == 1 ? 600 : 0));
        EXPECT_LE(end.info.hold_until, after + 600);
        // A pause is announced when a server asks for it: two notices in the first run and none in
        // the second, which makes no request to either server.
        std::size_t notices = 0;
        for (const auto& line : log_->lines())
            notices += line.rfind("Notice: Server http://127.0.0.1:", 0) == 0 ? 1 : 0;
        EXPECT_EQ(notices, run == 1 ? 2u : 0u);
        // Each server was asked once, in the first run only.
        EXPECT_EQ(one.connections(), 1);
        // The peers count over both runs, so a value still at 1 after the second proves that it
        // did not connect.
        EXPECT_EQ(two.connections(), 1);
        struct stat st {};
        // lstat describes the entry itself, so a link in its place would show the link's own mode.
        // The mask drops the file type and keeps the permission bits together with set-uid,
        // set-gid and sticky; 0600 means readable and writable by the owner alone.
        ASSERT_EQ(::lstat(state.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777u, 0600u);
    }
}

// One zone's failure must not keep the other from being handled, yet the run as a whole reports an
// error and an empty result.
TEST_F(UpdateRunTest, a_zone_without_servers_fails_the_run_after_the_others_were_installed) {
    inst_.write_update_zsl("BASE", {"http://127.0.0.1:1/bases/"});
    inst_.write_update_zsl("KXS", {server_url("kxs")});
    ASSERT_FALSE(start());
    const ended_t end = wait_end();
    // BASE has no fall-back URLs, so its fall-back fails and ends the run.
    EXPECT_NE(end.code, kx::EC_OK);
    // Just the beginning is fixed; what follows the colon is the cause. The log line below must
    // repeat the full text, cause included.
    EXPECT_EQ(end.text.rfind("Failed to use fallback for zone BASE: ", 0), 0u) << end.text;
    EXPECT_TRUE(end.info.to_place.empty());
    EXPECT_EQ(log_->count("Error: Update failed: " + end.text), 1u);
}

// BASE and KXS list a server that is not there; each zone's fall-back host
// names the nginx server in a fresh zone.ini.
TEST_F(UpdateRunTest, failed_zones_get_new_server_lists_are_installed_and_then_fail_the_run) {
    serve_through_fallback();
    ASSERT_FALSE(start());
    const ended_t end = wait_end();
    // Even a fall-back that worked leaves the run failed: it renewed the server lists, while the
    // zones' own files did not arrive. The text names the zones concerned.
    EXPECT_EQ(end.code, kx::EC_UNEXPECTED_ERROR);
    EXPECT_EQ(end.text, "Failed to update zones: BASE, KXS");
    EXPECT_TRUE(end.info.to_place.empty()) << "a failed run reports an empty result";
    const auto requests = configd_.requests();
    ASSERT_EQ(requests.size(), 1u) << "the fall-back's copies are installed before the run fails";
    std::set<std::string> destinations;
    for (const auto& item : requests[0].to_place)
        destinations.insert(item.second);
    EXPECT_TRUE(destinations.count(inst_.zone_ini_path("BASE").string()));
    EXPECT_TRUE(destinations.count(inst_.zone_ini_path("KXS").string()));
    // The new lists reached the zone store, and a failed run leaves them there.
    const auto zones = on_main([this] { return zones_.zones(); });
    // Expects the store to hold no zones but these two, since a name other than BASE is checked
    // against KXS's URL. The size is asserted first because the next line reads urls[0].
    for (const auto& zone : zones) {
        ASSERT_EQ(zone.urls.size(), 1u) << zone.name;
        EXPECT_EQ(zone.urls[0].to_string(), server_url(zone.name == "BASE" ? "bases" : "kxs") + "update.zsl")
            << zone.name;
    }
}

// BASE's one server gives a list whose signature fails, and its fall-back
// host names the good server: BASE goes through the fall-back as a zone
// without servers, KXS is installed, and the run ends with the list's error.
TEST_F(UpdateRunTest, a_zone_with_only_invalid_lists_takes_its_fall_back_and_ends_the_run_with_the_list_error) {
    // A second server directory with the same BASE files. Its list is written unpacked so that the
    // bytes of version2.lst can be edited in place; the good copy under "bases" stays as it is for
    // the fall-back to name.
    tavik_test::server_options_t forged;
    forged.path = "forged";
    forged.packed_lst = false;
    const fs::path lst = tavik_test::write_server_root(server_root_, base_, forged) / "version2.lst";
    tavik_test::write_bytes(lst, tavik_test::with_broken_signature(tavik_test::read_file(lst)));
    inst_.write_zone_ini("BASE", "http://127.0.0.1:1/bases/update.zsl", {server_url("fb-BASE")});
    inst_.write_update_zsl("BASE", {server_url("forged")});
    inst_.write_update_zsl("KXS", {server_url("kxs")});
    tavik_test::write_fallback_host(server_root_, "fb-BASE", server_url("bases") + "update.zsl", {server_url("bases")});
    ASSERT_FALSE(start());
    const ended_t end = wait_end();
    EXPECT_EQ(end.code, kx::EC_BAD_LST_FILE);
    // The list's error wins over the "Failed to update zones" text that a zone with unreachable
    // servers leads to.
    EXPECT_EQ(end.text, "Cannot parse LST file " + server_url("forged") + ": Invalid LST-file signature");
    EXPECT_EQ(log_->count("Error: Update failed: " + end.text), 1u);
    EXPECT_TRUE(end.info.to_place.empty()) << "a failed run reports an empty result";
    const auto requests = configd_.requests();
    ASSERT_EQ(requests.size(), 1u) << "KXS and BASE's fall-back copy are installed before the run fails";
    std::set<std::string> destinations;
    for (const auto& item : requests[0].to_place)
        destinations.insert(item.second);
    EXPECT_TRUE(destinations.count((inst_.local_dir("KXS") / "k.kdc").string()));
    EXPECT_TRUE(destinations.count(inst_.zone_ini_path("BASE").string()));
    // The fall-back brings BASE a new server list, not its files, so a.avc must not be in the
    // request.
    EXPECT_FALSE(destinations.count((inst_.local_dir("BASE") / "a.avc").string()));
    const auto zones = on_main([this] { return zones_.zones(); });
    for (const auto& zone : zones)
        if (zone.name == "BASE") {
            ASSERT_EQ(zone.urls.size(), 1u);
            EXPECT_EQ(zone.urls[0].to_string(), server_url("bases") + "update.zsl");
        }
}

// Where a run is when it is cancelled.
enum class point_t { report_with_main_busy, stalled_download, check_stage, fallback, before_installation };

// `name` becomes the last part of the test's name, so it may hold letters, digits and underscores
// but no spaces. It also labels the printed timing.
struct cancel_case_t {
    const char* name;
    point_t point;
};

class UpdateRunCancelTest : public UpdateRunTest, public ::testing::WithParamInterface<cancel_case_t> {
protected:
    // Posts one cancel from the report handler that `wanted` picks.
    void cancel_at(std::function<bool(installer_double_t::report_t)> wanted) {
        // Set this up before the run starts. `wanted` is copied into the handler because it is
        // called long after this function has returned. The flag is exchanged just when `wanted`
        // agrees, so later matching reports post no second cancel.
        configd_.on_report = [this, wanted](installer_double_t::report_t kind) {
            if (wanted(kind) && !std::exchange(cancel_posted_, true))
                cancel_soon();
        };
    }

    bool cancel_posted_ = false;  // main thread
};

// The cancel comes in one of two ways: posted from a report handler while the run is busy, or sent
// by the test thread once a silent server holds the request. Both leave their result in
// `cancel_result_`, so the checks at the end are shared.
TEST_P(UpdateRunCancelTest, ends_the_run_with_no_installation_and_no_result) {
    const cancel_case_t& c = GetParam();
    // Declared before `stall`, and so destroyed after it, because the peer's script keeps a
    // reference to the counter.
    std::atomic<int> asked{0};
    std::unique_ptr<scripted_peer_t> stall;
    // Set well above the 30 s allowed for a cancel below, so that a cancel which merely sat out
    // the time-out is told apart from one that broke off the request.
    config_.set_network_timeout(60000);
    switch (c.point) {
    case point_t::report_with_main_busy:
        serve_from_nginx();
        // Takes the first download report of the run, while files are still on their way.
        cancel_at([](installer_double_t::report_t kind) { return kind == installer_double_t::download_report; });
        break;
    case point_t::stalled_download:
        stall = std::make_unique<scripted_peer_t>(silence(asked));
        inst_.write_update_zsl("BASE", {"http://127.0.0.1:" + std::to_string(stall->port()) + "/bases/"});
        break;
    case point_t::fallback: {
        // The listed server is unreachable, which sends the zone to its fall-back, where the
        // silent peer takes the first request. All three fall-back URLs lead to that peer, so
        // trying a second one after the cancel would raise `asked` to 2.
        stall = std::make_unique<scripted_peer_t>(silence(asked));
        const std::string stalled = "http://127.0.0.1:" + std::to_string(stall->port()) + "/fb/";
        inst_.write_zone_ini("BASE", "http://127.0.0.1:1/bases/update.zsl", {stalled, stalled + "a/", stalled + "b/"});
        inst_.write_update_zsl("BASE", {"http://127.0.0.1:1/bases/"});
        break;
    }
    case point_t::check_stage:
        serve_from_nginx();
        // Puts BASE's files into the installation first, so that the run has local files to check
        // and report on.
        inst_.install_files(base_);
        cancel_at([](installer_double_t::report_t kind) { return kind == installer_double_t::check_report; });
        break;
    case point_t::before_installation:
        serve_from_nginx();
        // Picks the report in which the last file is done, such as 3 of 3, the latest moment
        // before the installation is asked for. The kind is tested first because other reports may
        // arrive while downloads() is still empty. The check for more than zero keeps out an early
        // 0 of 0.
        cancel_at([this](installer_double_t::report_t kind) {
            if (kind != installer_double_t::download_report)
                return false;
            const auto last = configd_.downloads().back();
            return last.files_to_process() > 0 && last.files_processed() == last.files_to_process();
        });
        break;
    }
    ASSERT_FALSE(start());
    if (stall) {
        // Cancelling before the request has reached the server would test an earlier moment than
        // the one meant here.
        ASSERT_TRUE(poll_until([&] { return asked > 0; }));
        const auto before = std::chrono::steady_clock::now();
        cancel_result_ = cancel();
        const auto took = std::chrono::steady_clock::now() - before;
        std::printf("[ cancel   ] %s: %.2f ms\n", c.name, std::chrono::duration<double, std::milli>(took).count());
        EXPECT_LT(took, 30s) << "the cancel waited for the network time-out";
    }
    const ended_t end = wait_end();
    if (stall) {
        EXPECT_EQ(asked, 1) << "no further server or fall-back URL was tried";
    }
    EXPECT_FALSE(cancel_result_) << cancel_result_.message();
    // A cancelled run has an outcome of its own: code EC_CANCELED, one "canceled" line in the log,
    // no installation request, and neither a success nor a failure line.
    EXPECT_EQ(end.code, kx::EC_CANCELED) << end.text;
    EXPECT_TRUE(end.info.to_place.empty());
    EXPECT_TRUE(configd_.requests().empty());
    EXPECT_EQ(log_->count("Info: Update canceled"), 1u);
    EXPECT_EQ(log_->count("Info: Update finished successfully"), 0u);
    for (const std::string& line : log_->lines())
        EXPECT_NE(line.rfind("Error: Update failed", 0), 0u) << line;
}

// The last argument names each instance after its case, so a failure reads ".../fallback" instead
// of ".../3".
INSTANTIATE_TEST_SUITE_P(Points, UpdateRunCancelTest,
                         ::testing::Values(cancel_case_t{"report_with_main_busy", point_t::report_with_main_busy},
                                           cancel_case_t{"stalled_download", point_t::stalled_download},
                                           cancel_case_t{"check_stage", point_t::check_stage},
                                           cancel_case_t{"fallback", point_t::fallback},
                                           cancel_case_t{"before_installation", point_t::before_installation}),
                         [](const ::testing::TestParamInfo<cancel_case_t>& info) { return info.param.name; });

TEST_F(UpdateRunTest, a_cancel_after_the_installation_request_is_refused_and_the_run_ends_normally) {
    serve_from_nginx();
    // Holds the answer back, which stops the run between its request and the end, the one stretch
    // in which a cancel must be refused.
    configd_.answer_at_once = false;
    ASSERT_FALSE(start());
    ASSERT_TRUE(configd_.wait_request(20s));
    EXPECT_EQ(cancel(), kx::make_error_code(kx::EC_NOT_READY));
    // The refused cancel must leave no trace: once the answer is given, the run ends as a success.
    on_main([this] { return configd_.answer(); });
    EXPECT_EQ(wait_end().code, kx::EC_OK);
}

TEST_F(UpdateRunTest, a_late_installation_answer_after_the_store_is_gone_does_nothing) {
    serve_from_nginx();
    configd_.answer_at_once = false;
    ASSERT_FALSE(start());
    ASSERT_TRUE(configd_.wait_request(20s));
    // Takes the callback out of the double, so that it can still be called after the store it
    // belongs to is destroyed.
    upd::installer_t::install_callback_t late = configd_.take_callback();
    on_main([this] { store_.reset(); });  // ends the wait and joins the worker
    // A null pointer reports success, the answer that would normally finish the run. With the
    // store gone it must neither crash nor produce an end.
    on_main([&] { late(nullptr); });
    // One more round, so that anything the late answer posted has run before the checks.
    on_main([] {});
    EXPECT_TRUE(ended().empty());
    EXPECT_EQ(log_->count("Info: Update finished successfully"), 0u);
}

TEST_F(UpdateRunTest, an_installation_failure_is_the_runs_error_even_when_zones_failed) {
    // On its own this set-up ends with "Failed to update zones: BASE, KXS". The refused
    // installation of the fall-back's copies must take precedence over that text and its code.
    serve_through_fallback();
    configd_.answer_error = std::make_exception_ptr(cf_proto_exception_t(kx::EC_PERMISSION_DENIED, "refused"));
    ASSERT_FALSE(start());
    const ended_t end = wait_end();
    EXPECT_EQ(end.code, kx::EC_PERMISSION_DENIED);
    EXPECT_EQ(end.text, "refused");
    EXPECT_EQ(log_->count("Error: Update failed: refused"), 1u);
    EXPECT_EQ(configd_.requests().size(), 1u);
}

// ---- offline ----------------------------------------------------------------

TEST_F(UpdateRunTest, an_offline_run_skips_the_zones_the_source_does_not_provide) {
    serve_from_nginx();
    inst_.write_update_zsl("ANTISPAM", {server_url("antispam")});
    inst_.write_update_zsl("VERSION", {server_url("version")});
    const fs::path source = dir_ / "source";
    // Four zones have server lists but the source holds BASE alone, which makes the other three
    // the ones to be left out.
    tavik_test::write_offline_tree(source, inst_.offline_dir("BASE"), base_);
    make_store();
    ASSERT_FALSE(on_main([&] { return store_->start_offline_update(source.string()); }));
    const ended_t end = wait_end();
    EXPECT_EQ(end.code, kx::EC_OK) << end.text;
    EXPECT_EQ(log_->count("Info: Update started [offline]"), 1u);
    EXPECT_EQ(log_->count("Debug: Skipping zone KXS as it is not provided on disk"), 1u);
    EXPECT_EQ(log_->count("Debug: Skipping zone ANTISPAM as it is not provided on disk"), 1u);
    const auto prepares = configd_.prepares();
    ASSERT_EQ(prepares.size(), 2u) << "VERSION, which has no offline directory, is dropped without a report";
    // The size is asserted before the entries are read. The skipped zones come in the order KXS,
    // ANTISPAM, each with the reason for it.
    ASSERT_EQ(prepares[1].skipped_zones_size(), 2);
    EXPECT_EQ(prepares[1].skipped_zones(0).zone_name(), "KXS");
    EXPECT_EQ(prepares[1].skipped_zones(1).zone_name(), "ANTISPAM");
    EXPECT_EQ(prepares[1].skipped_zones(0).reason().code(), kx::EC_NO_ZONE_ON_DISK);
    const auto requests = configd_.requests();
    ASSERT_EQ(requests.size(), 1u);
    for (const auto& item : requests[0].to_place)
        EXPECT_EQ(item.second.find(inst_.local_dir("KXS").string()), std::string::npos) << item.second;
    EXPECT_FALSE(requests[0].to_place.empty());
    // nginx is running and the zones' lists name it, so an empty access log shows that the run
    // stayed away from a server it could have reached.
    EXPECT_TRUE(nginx_->access_log().empty()) << "an offline run makes no request";
}

TEST_F(UpdateRunTest, an_offline_run_with_no_zone_on_disk_fails) {
    serve_from_nginx();
    const fs::path source = dir_ / "empty-source";
    // The directory exists but is empty, so the error comes from finding no zone in it and not
    // from a missing path.
    fs::create_directories(source);
    make_store();
    ASSERT_FALSE(on_main([&] { return store_->start_offline_update(source.string()); }));
    const ended_t end = wait_end();
    EXPECT_EQ(end.code, kx::EC_NO_ZONE_ON_DISK) << end.text;
    EXPECT_TRUE(configd_.requests().empty());
}

// An offline run as an unprivileged user over a source it cannot read, in a
// child process (the switch of user is for the whole process).
struct offline_as_nobody_case_t {
    const char* name;
    bool with_name;
    const char* user_text;
};

TEST_F(UpdateRunTest, an_offline_source_the_user_cannot_read_names_the_user_and_the_directory) {
    if (geteuid() != 0)
        GTEST_SKIP() << "switching to nobody needs root";
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer cannot follow a forked child that starts threads";
#endif
    serve_from_nginx();
    const fs::path source = dir_ / "locked";
    tavik_test::write_offline_tree(source, inst_.offline_dir("BASE"), base_);
    // Mode 0700, set after the tree has been written: the owner, root here, gets in and the
    // child's user 65534 does not.
    fs::permissions(source, fs::owner_all);
    make_store();
    // Fetched before the fork because the child gets a copy of the calling thread alone. The main
    // loop's thread does not exist there, and on_main would wait for ever.
    const std::vector<upd::zone_info_t> zones = on_main([this] { return zones_.zones(); });

    for (const offline_as_nobody_case_t& c : {offline_as_nobody_case_t{"by name", true, "nobody"},
                                              offline_as_nobody_case_t{"by uid", false, "with ID 65534"}}) {
        SCOPED_TRACE(c.name);
        kx::UpdateConfig config = config_;
        // Drops whatever user the configuration already had, so that the uid case really has no
        // name.
        config.mutable_run_as_user()->Clear();
        if (c.with_name)
            config.mutable_run_as_user()->set_name("nobody");
        config.mutable_run_as_user()->set_uid(65534);
        // The child cannot report through the parent's test assertions, so it sends the error's
        // code and text through this pipe.
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            // The order matters: groups and gid need root's rights, which setuid gives up, so it
            // comes last.
            if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
                _exit(2);
            struct receiver_t : upd::worker_t::delegate_t {
                void on_update_finished(std::exception_ptr e, upd::worker_t::update_info_t) override {
                    error = e;
                    // Ends io.run() below. The error is stored first, since the child reads it as
                    // soon as run() returns.
                    io->stop();
                }
                void on_zone_urls(std::string, std::vector<upd::url_t>) override {}
                boost::asio::io_context* io = nullptr;
                std::exception_ptr error;
            } receiver;
            boost::asio::io_context io;
            // Without the guard, run() could return for lack of work while the worker is still
            // busy on its own and has posted nothing yet.
            auto guard = boost::asio::make_work_guard(io);
            receiver.io = &io;
            upd::cache_store_t cache;
            installer_double_t configd;
            // The worker is driven directly, without a store: its strand sits on the child's own
            // loop and `receiver` takes the place of the store as its delegate.
            upd::worker_t worker(boost::asio::make_strand(io), config, uuid_, &cache,
                                 std::vector<upd::zone_info_t>(zones), nullptr, &configd, &configd);
            worker.start_offline_update(&receiver, source.string());
            io.run();
            // The first line is the code; what follows is the message. The parent splits at the
            // first line break, so the message may contain more of them.
            const std::string out = std::to_string(exception_ptr_error_code(receiver.error)) + "\n" +
                                    (receiver.error ? exception_ptr_message(receiver.error) : "");
            if (write(fds[1], out.data(), out.size()) < 0)
                _exit(3);
            // _exit skips the exit handlers and stream buffers inherited from the parent, and
            // keeps the child from going on with the test program. The status tells the cases
            // apart: 2 for a failed switch of user, 3 for a failed write, 0 for a report sent.
            _exit(0);
        }
        // The parent's copy of the write end has to be closed, or the read loop below would not
        // see the end of the data after the child exits.
        close(fds[1]);
        std::string out;
        char buffer[4096];
        ssize_t n;
        // Reads to the end before waiting for the child, so a child with a full pipe is not left
        // blocked while the parent waits for its exit.
        while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
            out.append(buffer, n);
        close(fds[0]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        const std::string code = out.substr(0, out.find('\n'));
        const std::string text = out.substr(out.find('\n') + 1);
        EXPECT_EQ(code, std::to_string(kx::EC_PERMISSION_DENIED)) << text;
        const std::string tail = ". Make sure that user " + std::string(c.user_text) + " has access to directory " +
                                 source.string();
        // Guards the subtraction below: the sizes are unsigned, so a text shorter than the tail
        // would wrap around to a huge start position and substr would throw.
        ASSERT_GE(text.size(), tail.size()) << text;
        EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
        EXPECT_NE(text.find("Permission denied"), std::string::npos) << text;
    }
}

// ---- mirror -----------------------------------------------------------------

// How the configuration spells the zones' mirror directories.
struct mirror_case_t {
    const char* name;
    const char* suffix;  // after each offline directory's name
};

class UpdateRunMirrorTest : public UpdateRunTest, public ::testing::WithParamInterface<mirror_case_t> {};

TEST_P(UpdateRunMirrorTest, downloads_in_place_and_removes_only_outdated_files_and_links) {
    serve_from_nginx();
    for (const char* kind : {"BASE", "KXS", "ANTISPAM"}) {
        // The suffix goes into the configuration alone; the paths checked below are built without
        // it. This has to happen before make_store() hands the configuration to the stores.
        const std::string dir = inst_.offline_dir(kind) + GetParam().suffix;
        if (kind == std::string("BASE"))
            config_.set_base_offline_dir(dir);
        else if (kind == std::string("KXS"))
            config_.set_kxs_offline_dir(dir);
        else
            config_.set_antispam_offline_dir(dir);
    }
    const fs::path target = dir_ / "mirror";
    const fs::path bases = target / inst_.offline_dir("BASE");
    // Same bytes as on the server, so the run should report b.avc as up to date. a.avc is absent
    // and has to be downloaded.
    tavik_test::write_bytes(bases / "b.avc", "beta");        // current
    tavik_test::write_bytes(bases / "old.avc", "stale");     // matches the list's pattern, not listed
    tavik_test::write_bytes(bases / "notes.txt", "mine");    // no pattern: left alone
    const fs::path outside = tavik_test::write_bytes(dir_ / "outside.avc", "precious");
    fs::create_symlink(outside, bases / "link.avc");         // a planted link
    fs::create_directories(bases / "dir.avc");               // not a regular file
    tavik_test::write_bytes(bases / "dir.avc" / "inner.avc", "inner");

    make_store();
    // A second double for whoever asked for the mirror. Download reports go to it, and since the
    // files are written in place, neither double may receive an installation request.
    installer_double_t client;
    ASSERT_FALSE(on_main([&] { return store_->start_mirror_update(target, &client); }));
    const ended_t end = wait_end();
    EXPECT_EQ(end.code, kx::EC_OK) << end.text;
    EXPECT_TRUE(configd_.requests().empty());
    EXPECT_TRUE(client.requests().empty());
    EXPECT_FALSE(client.downloads().empty());

    EXPECT_EQ(tavik_test::read_file(bases / "a.avc"), "alpha");
    EXPECT_EQ(tavik_test::read_file(bases / "b.avc"), "beta");
    EXPECT_FALSE(fs::exists(bases / "old.avc"));
    EXPECT_EQ(tavik_test::read_file(bases / "notes.txt"), "mine");
    // symlink_status looks at the link without following it, so a link left behind would be
    // noticed even if its target were gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(bases / "link.avc")));  // the link itself goes
    EXPECT_EQ(tavik_test::read_file(outside), "precious");  // never its target
    // The directory's name matches "*.avc" too, but it is not a regular file, so it stays together
    // with its content.
    EXPECT_EQ(tavik_test::read_file(bases / "dir.avc" / "inner.avc"), "inner");
    EXPECT_EQ(tavik_test::read_file(target / inst_.offline_dir("KXS") / "k.kdc"), "kappa");

    EXPECT_EQ(log_->count("Notice: Removing outdated file: \"old.avc\""), 1u);
    EXPECT_EQ(log_->count("Notice: File \"b.avc\" is up to date"), 1u);
    EXPECT_EQ(log_->count("Info: Update started [mirror]"), 1u);
    for (const std::string& line : log_->lines())
        EXPECT_EQ(line.find("inner.avc"), std::string::npos) << "never recurses: " << line;
    // The planted link matches the pattern and is removed like a stray file.
    EXPECT_EQ(log_->count("Notice: Removing outdated file: \"link.avc\""), 1u);
    EXPECT_EQ(log_->count("Warning: Failed to remove outdated file: \"link.avc\": Not a regular file"), 0u);
}

// Every entry below `root` with its bytes (links as their target's text).
std::map<std::string, std::string> tree_of(const fs::path& root) {
    // Keys are relative to `root`, so root /m with /m/x/a.avc gives "x/a.avc". Two snapshots can
    // be compared with ==, and a leftover temporary file appears as an extra key.
    std::map<std::string, std::string> tree;
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
        const fs::path& p = it->path();
        const std::string rel = p.lexically_relative(root).string();
        // Links are tested first because is_regular_file follows them and would record the
        // target's bytes in place of the link.
        if (fs::is_symlink(fs::symlink_status(p)))
            tree[rel] = "-> " + fs::read_symlink(p).string();
        else if (fs::is_regular_file(p))
            tree[rel] = tavik_test::read_file(p);
        else
            tree[rel] = "<dir>";
    }
    return tree;
}

TEST_F(UpdateRunTest, a_mirror_run_that_fails_part_way_leaves_the_mirror_as_it_was_and_usable_offline) {
    serve_from_nginx();
    const fs::path target = dir_ / "mirror";
    make_store();
    installer_double_t client;
    ASSERT_FALSE(on_main([&] { return store_->start_mirror_update(target, &client); }));
    ASSERT_EQ(wait_end().code, kx::EC_OK);
    // The state after a complete run, against which the failed run is compared. at() throws if
    // a.avc is not there, so an empty mirror cannot pass as a match.
    const auto before = tree_of(target);
    ASSERT_EQ(before.at(inst_.offline_dir("BASE") + "/a.avc"), "alpha");

    // The server moves on, but the last of its new files cannot be had: the
    // files before it arrive, and the run ends on the missing one.
    const tavik_test::fixture_zone_t next{
        "BASE", 8, {{"a.avc", "alpha 2", true}, {"b.avc", "beta 2"}, {"c.avc", "gamma"}}, {"*.avc"}};
    tavik_test::write_server_root(server_root_, next);
    // The stock keeps a file under its hash, in a directory named by the hash's first two digits.
    // This copy and the one under "bases" both have to go, or the file could still be fetched from
    // the other place.
    const std::string gamma = tavik_test::hex_sha256("gamma");
    fs::remove(server_root_ / "stock" / gamma.substr(0, 2) / gamma);
    fs::remove(server_root_ / "bases" / "c.avc");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ended_.clear();
    }
    ASSERT_FALSE(on_main([&] { return store_->start_mirror_update(target, &client); }));
    const ended_t failed = wait_end();
    ASSERT_NE(failed.code, kx::EC_OK);
    // The log still holds the first run's lines, but there b.avc was "beta", 4 bytes. "beta 2" has
    // 6, so this line can come from the second run alone.
    EXPECT_EQ(log_->count("Notice: Downloaded b.avc (6 bytes)"), 1u) << "the failure came after fetched files";
    EXPECT_EQ(tree_of(target), before) << "files, list and no temporary left";

    // An offline update from the mirror still finds what its list describes.
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ended_.clear();
    }
    on_main([&] { zones_.update_zones(); });
    // If the failed run had mixed new files with the old list, the mirror would no longer fit its
    // own list and this run would fail.
    ASSERT_FALSE(on_main([&] { return store_->start_offline_update(target.string()); }));
    const ended_t offline = wait_end();
    EXPECT_EQ(offline.code, kx::EC_OK) << offline.text;
}

INSTANTIATE_TEST_SUITE_P(Directories, UpdateRunMirrorTest,
                         ::testing::Values(mirror_case_t{"plain", ""}, mirror_case_t{"trailing_slash", "/"}),
                         [](const ::testing::TestParamInfo<mirror_case_t>& info) { return info.param.name; });

// ---- stress -----------------------------------------------------------------

TEST_F(UpdateRunTest, two_hundred_runs_cancelled_at_random_moments_all_end_once) {
    serve_from_nginx();
    make_store();
    std::atomic<bool> done{false};
    // on_main waits without a limit, so a main loop that hangs would block the test thread past
    // the reach of its own time-outs. The watchdog aborts the program after 240 s instead.
    std::thread watchdog([&] {
        tavik_test::poll_until([&] { return done.load(); }, [](bool d) { return d; }, 240s);
        if (!done) {
            std::fprintf(stderr, "watchdog: the runs hang\n");
            std::abort();
        }
    });
    // A fixed seed gives the same series of delays every time, from 0 to 20 ms, which spreads the
    // cancels from just after the start to late in a run.
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> delay_us(0, 20000);
    int cancelled = 0;
    for (int i = 0; i < 200; ++i) {
        ASSERT_FALSE(start()) << "run " << i;
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        // Two outcomes are allowed: the cancel is accepted and counted, or refused with
        // EC_NOT_READY, in which case the run goes on to its installation.
        const boost::system::error_code ec = cancel();
        if (!ec)
            ++cancelled;
        else
            ASSERT_EQ(ec, kx::make_error_code(kx::EC_NOT_READY));
        // A run that handed over its installation ends on its own.
        ASSERT_TRUE(poll_until([&] { return ended().size() == static_cast<std::size_t>(i + 1); }, 30s)) << i;
        on_main([] {});
    }
    // Has to be set before the join, which would otherwise last until the watchdog aborts the
    // program.
    done = true;
    watchdog.join();
    on_main([] {});
    // Counted again after one more round, so that a late second end of some run would show as 201.
    EXPECT_EQ(ended().size(), 200u);
    EXPECT_GT(cancelled, 0);
    // Ties the two counts together: a cancelled run asks for no installation and any other for
    // exactly one, so 150 accepted cancels must leave 50 requests.
    EXPECT_EQ(static_cast<int>(configd_.requests().size()), 200 - cancelled);
    std::printf("[ stress   ] 200 runs, %d cancelled, %zu installed\n", cancelled, configd_.requests().size());
}

}  // namespace
