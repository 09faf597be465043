// tavik-update end to end where its environment is careless or hostile: an
// installed list over 1 MiB across a run and a restart, and offline sources
// with FIFOs, devices and files far larger than a copy takes to be stopped.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "tests/fixtures/lst_builder.hpp"
#include "tests/service_test_context.hpp"
#include "tests/support/lzma_fixture.hpp"
#include "tools/configd_peer.hpp"

namespace {

using namespace tavik_test;
namespace fs = boost::filesystem;
using tavik_tools::configd_peer_t;
using tavik_tools::service_process_t;

// The largest size a list can give a file.
constexpr std::uint32_t largest_listed = 4294967295u;

class ServiceLimitsTest : public ::testing::Test {
protected:
    void start_ready(service_world_t& world) {
        configd_.reset();
        service_ = std::make_unique<service_process_t>(service_options());
        tavik_tools::configd_settings_t settings;
        settings.config = world.config();
        configd_ = std::make_unique<configd_peer_t>(*service_, settings);
        ASSERT_TRUE(configd_->wait_ready(20s)) << log();
    }
    // The service goes first: a peer that holds a connection open waits for it to close.
    void TearDown() override {
        configd_.reset();
        service_.reset();
    }
    std::string log() { return service_->stderr_text(); }
    std::optional<from_service_t> wait_for(from_service_t::MessageTag tag, std::chrono::milliseconds limit) {
        return configd_->serve_until([tag](const from_service_t& m) { return m.tag() == tag; }, limit);
    }

    std::unique_ptr<service_process_t> service_;
    std::unique_ptr<configd_peer_t> configd_;
};

TEST_F(ServiceLimitsTest, a_list_over_one_mebibyte_is_installed_and_read_back_at_the_next_start) {
    fixture_zone_t zone = make_zone("BASE", 4);
    zone.patterns = {"*.avc", "never-" + std::string(1100000, 'z')};  // pads the list past 1 MiB
    service_world_t world({zone});
    start_ready(world);
    auto outcome = configd_->run_update(std::nullopt, 60s);
    ASSERT_TRUE(outcome.started && outcome.ended) << log();
    EXPECT_FALSE(outcome.error) << outcome.error->what() << "\n" << log();
    EXPECT_EQ(world.missing_files(), std::vector<std::string>{});
    EXPECT_GT(fs::file_size(world.inst().lst_path("BASE")), 1048576u) << "the new list was installed";
    service_->send_signal(SIGTERM);
    EXPECT_EQ(exit_status(*service_), kx::EC_APP_TERMINATED);
    // Neither the rebuild after the run nor the next start refuses it.
    EXPECT_EQ(log().find("Cannot load LST file"), std::string::npos) << log();
    start_ready(world);
    outcome = configd_->run_update(std::nullopt, 60s);
    ASSERT_TRUE(outcome.started && outcome.ended) << log();
    EXPECT_FALSE(outcome.error) << outcome.error->what() << "\n" << log();
    // The installed list is current: nothing is fetched again.
    if (outcome.install) {
        EXPECT_TRUE(outcome.install->placed.empty());
    }
    EXPECT_EQ(log().find("Cannot load LST file"), std::string::npos) << log();
}

// A source file that is no regular file fails the run at once, naming it
// (opened blocking, the FIFO would wait for a writer and /dev/zero never end);
// one longer than listed fails as a server's body over the listed size does.
struct refused_case_t {
    const char* name;
    const char* file;  // in the zone's source directory
    std::function<void(const fs::path&)> plant;
    kx::ErrorCode code;
    std::function<std::string(const fs::path&)> what;  // of the planted path
};

TEST_F(ServiceLimitsTest, a_source_file_that_is_no_regular_file_or_too_long_fails_the_offline_run_at_once) {
    const auto fifo = [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); };
    const auto copy_refused = [](const fs::path& p) {
        return "copy: Not a regular file [kx.Error:33]: \"" + p.filename().string() + "\"";
    };
    const std::vector<refused_case_t> cases = {
        {"fifo as a listed file", "f1.avc", fifo, kx::EC_NOT_A_REGULAR_FILE, copy_refused},
        {"link to /dev/zero as a listed file", "f2.avc", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
         kx::EC_NOT_A_REGULAR_FILE, copy_refused},
        {"fifo as the packed list", "version2.lst.lzma", fifo, kx::EC_NOT_A_REGULAR_FILE,
         [](const fs::path& p) { return "open: Not a regular file [kx.Error:33]: \"" + p.string() + "\""; }},
        {"a listed file longer than listed", "f1.avc",
         [](const fs::path& p) { write_bytes(p, std::string(64 * 1024, 'l')); }, kx::EC_LINK_DISCONNECTED,
         [](const fs::path&) { return std::string("Invalid data size"); }},
    };
    for (const refused_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        // Each on an installation of its own: no file of an earlier case is already downloaded.
        service_world_t world({make_zone("BASE", 3)}, false);
        start_ready(world);
        const fs::path source = world.dir() / "source";
        const fs::path zone_dir = write_offline_tree(source, installation_t::offline_dir("BASE"), world.zones()[0]);
        fs::remove(zone_dir / c.file);
        c.plant(zone_dir / c.file);
        const auto outcome = configd_->run_update(source.string(), 20s);
        ASSERT_TRUE(outcome.started && outcome.ended) << log();
        ASSERT_TRUE(outcome.error) << log();
        EXPECT_EQ(outcome.error->code(), c.code);
        EXPECT_EQ(outcome.error->what(), c.what(zone_dir / c.file));
        EXPECT_FALSE(outcome.install);
        TearDown();
    }
}

// The source lists a file of 4 GiB (sparse): its copy is still under way when
// the service is asked to stop, and every block of it checks for the cancel.
struct interrupt_case_t {
    const char* name;
    bool stop;  // STOP_UPDATE_REQUEST, else SIGTERM
};

class ServiceLargeCopyTest : public ServiceLimitsTest, public ::testing::WithParamInterface<interrupt_case_t> {};

TEST_P(ServiceLargeCopyTest, an_offline_copy_under_way_stops_within_a_second) {
    const fixture_zone_t zone = make_zone("BASE", 2);
    service_world_t world({zone}, false);
    const fs::path source = world.dir() / "source";
    const fs::path zone_dir = source / installation_t::offline_dir("BASE");
    lst_builder_t list(zone.timestamp);
    for (const auto& file : zone.files)
        list.file(file.name, file.content);
    list.entry("big.avc", raw_sha256("never read whole"), largest_listed);
    write_bytes(zone_dir / "version2.lst.lzma", lzma_pack(list.text()));
    fs::resize_file(write_bytes(zone_dir / "big.avc", ""), largest_listed);

    start_ready(world);
    configd_->start_update(source.string());
    const auto response = wait_for(from_service_t::START_UPDATE_RESPONSE, 10s);
    ASSERT_TRUE(response && !response->has_error()) << log();
    // Some blocks of the copy have been written.
    const fs::path download_dir = world.inst().update_dir() / "bases";
    const auto copying = [&] {
        boost::system::error_code ec;
        for (fs::directory_iterator it(download_dir, ec), end; !ec && it != end; it.increment(ec))
            if (fs::file_size(it->path(), ec) >= (1u << 20) && !ec)
                return true;
        return false;
    };
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!copying() && std::chrono::steady_clock::now() < give_up)
        try {
            configd_->serve_one(10ms);
        } catch (const tavik_tools::peer_timeout_t&) {
        }
    ASSERT_TRUE(copying()) << log();

    const auto asked = std::chrono::steady_clock::now();
    if (GetParam().stop) {
        configd_->stop_update();
        std::optional<from_service_t> stopped;
        try {
            stopped = wait_for(from_service_t::STOP_UPDATE_RESPONSE, 1s);
        } catch (const tavik_tools::peer_timeout_t&) {
        }
        ASSERT_TRUE(stopped) << "STOP was not answered within 1 s\n" << log();
        std::printf("[ stop     ] answered after %.2f ms\n",
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count());
        EXPECT_FALSE(stopped->has_error());
        EXPECT_TRUE(service_->wait_stderr("Info: Update canceled", 10s)) << log();
    } else {
        service_->send_signal(SIGTERM);
        EXPECT_TRUE(service_->wait_exit(1s)) << "SIGTERM did not end the service within 1 s\n" << log();
        std::printf("[ sigterm  ] exit after %.2f ms\n",
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count());
        EXPECT_EQ(exit_status(*service_), kx::EC_APP_TERMINATED);
    }
    // The partial copy went with the run.
    for (fs::directory_iterator it(download_dir), end; it != end; ++it)
        EXPECT_NE(it->path().filename().string().front(), '.') << it->path();
}

INSTANTIATE_TEST_SUITE_P(Requests, ServiceLargeCopyTest,
                         ::testing::Values(interrupt_case_t{"stop", true}, interrupt_case_t{"sigterm", false}),
                         [](const ::testing::TestParamInfo<interrupt_case_t>& info) { return info.param.name; });

}  // namespace
