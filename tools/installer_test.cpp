/*
 * Runs the installer on real files in a scratch directory and compares both its report and the
 * disk afterwards with what is expected. The fixture lays out an update directory and one
 * configured directory and names two single files; a test stages files, builds a request and
 * passes it to an installer made from the current configuration, so configuration changes must
 * come before that. Refusals are told apart by the error's code and a piece of its text. Several
 * tests plant symbolic links whose targets must stay untouched.
 */
#include "tools/installer.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace fs = boost::filesystem;
using tavik_tools::installer_t;

class InstallerTest : public ::testing::Test {
protected:
    InstallerTest() {
        config_.set_update_dir((tmp_ / "update").string());
        config_.set_virus_base_dir((tmp_ / "bases").string());
        config_.set_base_lst_path((tmp_ / "etc" / "version2.lst").string());
        config_.set_core_engine_path((tmp_ / "lib" / "tavik32.dll").string());
        // Only these two directories exist up front. "etc" does not, so placing version2.lst also
        // makes the installer create the missing parent of a single configured file.
        fs::create_directories(tmp_ / "update");
        fs::create_directories(tmp_ / "bases");
    }

    // Builds a request with one item to place; tests append further items or removals to the
    // message it returns.
    kx::InstallRequest place(const std::string& source, const std::string& destination) {
        kx::InstallRequest request;
        auto* item = request.add_to_place();
        item->set_source(source);
        item->set_destination(destination);
        return request;
    }

    // Writes to the same path on each call, so a test that needs two different sources at once has
    // to write the second one itself.
    std::string staged(const std::string& bytes = "new") {
        return tmp_.write("update/bases/staged.avc", bytes).string();
    }

    tavik_test::temp_dir_t tmp_;
    kx::UpdateConfig config_;
};

TEST_F(InstallerTest, places_removes_and_lists_up_to_date_files) {
    tmp_.write("bases/old.avc", "old");
    auto request = place(staged("fresh"), (tmp_ / "bases" / "sub" / "a.avc").string());
    // This destination is allowed because its full path is configured, not because it lies below a
    // configured directory.
    auto* lst = request.add_to_place();
    lst->set_source(tmp_.write("update/version2.lst.BASE", "list").string());
    lst->set_destination(config_.base_lst_path());
    request.add_to_remove((tmp_ / "bases" / "old.avc").string());
    // gone.avc was never written: removing an absent path is no error, but it must not be listed
    // as removed either, hence the single entry expected below.
    request.add_to_remove((tmp_ / "bases" / "gone.avc").string());
    request.add_up_to_date((tmp_ / "bases" / "b.avc").string());

    auto report = installer_t(config_).install(request);

    EXPECT_FALSE(report.error) << report.error->what();
    EXPECT_EQ(tavik_test::read_file(tmp_ / "bases" / "sub" / "a.avc"), "fresh");
    EXPECT_EQ(tavik_test::read_file(config_.base_lst_path()), "list");
    // Placing is a move, so the staged file has to be gone from the update directory.
    EXPECT_FALSE(fs::exists(tmp_ / "update" / "bases" / "staged.avc"));
    EXPECT_FALSE(fs::exists(tmp_ / "bases" / "old.avc"));
    EXPECT_EQ(report.placed.size(), 2u);
    EXPECT_EQ(report.removed, std::vector<std::string>{(tmp_ / "bases" / "old.avc").string()});
    EXPECT_EQ(report.up_to_date.size(), 1u);
}

TEST_F(InstallerTest, refuses_destinations_outside_the_configured_places_and_changes_nothing) {
    fs::create_directories(tmp_ / "elsewhere");
    fs::create_symlink(tmp_ / "elsewhere", tmp_ / "bases" / "link");
    // Each entry would get past a weaker check. For example "bases/../elsewhere/a.avc" starts with
    // the configured directory as text yet names a file beside it, and "bases/link/a.avc" has no
    // ".." but ends up in "elsewhere".
    const std::vector<std::string> outside = {
        (tmp_ / "elsewhere" / "a.avc").string(),
        (tmp_ / "bases" / ".." / "elsewhere" / "a.avc").string(),
        (tmp_ / "bases" / "link" / "a.avc").string(),  // a planted link out of the directory
        (tmp_ / "bases").string(),                     // the directory itself
        "bases/a.avc",                                 // relative
        (tmp_ / "etc" / "other.lst").string(),         // beside a configured file
    };
    for (const auto& destination : outside) {
        // The source exists and lies in the update directory, so only the destination can cause
        // the refusal.
        std::string source = staged();
        // The valid item comes first on purpose: an installer that checked each item just before
        // placing it would have moved first.avc by the time it met the bad one.
        auto request = place(source, (tmp_ / "bases" / "first.avc").string());
        auto* item = request.add_to_place();
        item->set_source(source);
        item->set_destination(destination);

        auto report = installer_t(config_).install(request);

        ASSERT_TRUE(report.error) << destination;
        EXPECT_EQ(report.error->code(), kx::EC_PERMISSION_DENIED) << destination;
        EXPECT_NE(report.error->what().find("destination outside the configured directories"), std::string::npos);
        EXPECT_FALSE(fs::exists(tmp_ / "bases" / "first.avc")) << "nothing placed before the refusal";
        EXPECT_TRUE(report.placed.empty());
    }
}

TEST_F(InstallerTest, refuses_removals_outside_and_sources_outside_the_update_directory) {
    auto keep = tmp_.write("elsewhere/keep.avc", "keep");
    kx::InstallRequest removal;
    removal.add_to_remove(keep.string());
    auto report = installer_t(config_).install(removal);
    ASSERT_TRUE(report.error);
    EXPECT_EQ(report.error->code(), kx::EC_PERMISSION_DENIED);
    EXPECT_TRUE(fs::exists(keep));

    // Now the destination is allowed and the source exists, which leaves the source's location as
    // the only ground for refusal. The file must also not have been moved away.
    report = installer_t(config_).install(place(keep.string(), (tmp_ / "bases" / "a.avc").string()));
    ASSERT_TRUE(report.error);
    EXPECT_NE(report.error->what().find("source outside the update directory"), std::string::npos);
    EXPECT_TRUE(fs::exists(keep));
}

// Both paths are allowed and only the staged file is absent, so the code must be the I/O error and
// not the permission one, with a text that names the file.
TEST_F(InstallerTest, a_missing_staged_file_is_an_io_error) {
    auto report = installer_t(config_).install(
        place((tmp_ / "update" / "missing.avc").string(), (tmp_ / "bases" / "a.avc").string()));
    ASSERT_TRUE(report.error);
    EXPECT_EQ(report.error->code(), kx::EC_IO_ERROR);
    EXPECT_NE(report.error->what().find("missing.avc"), std::string::npos);
}

TEST_F(InstallerTest, a_planted_link_at_the_destination_is_replaced_not_written_through) {
    auto victim = tmp_.write("elsewhere/victim", "victim");
    fs::create_symlink(victim, tmp_ / "bases" / "a.avc");

    auto report = installer_t(config_).install(place(staged("fresh"), (tmp_ / "bases" / "a.avc").string()));

    EXPECT_FALSE(report.error);
    // The content check below would pass even if the bytes had gone through the link, since
    // reading follows it too. This check and the one on the victim tell replacing from writing
    // through.
    EXPECT_FALSE(fs::is_symlink(tmp_ / "bases" / "a.avc"));
    EXPECT_EQ(tavik_test::read_file(tmp_ / "bases" / "a.avc"), "fresh");
    EXPECT_EQ(tavik_test::read_file(victim), "victim");
}

TEST_F(InstallerTest, a_missing_staged_file_leaves_every_installed_file_as_it_was) {
    tmp_.write("bases/a.avc", "installed");
    auto request = place(staged("fresh"), (tmp_ / "bases" / "a.avc").string());
    // The good item precedes the missing one, so this fails if the presence of sources is checked
    // item by item while placing.
    auto* missing = request.add_to_place();
    missing->set_source((tmp_ / "update" / "missing.avc").string());
    missing->set_destination((tmp_ / "bases" / "b.avc").string());

    auto report = installer_t(config_).install(request);

    ASSERT_TRUE(report.error);
    EXPECT_EQ(report.error->code(), kx::EC_IO_ERROR);
    EXPECT_TRUE(report.placed.empty());
    EXPECT_EQ(tavik_test::read_file(tmp_ / "bases" / "a.avc"), "installed");
    // The staged file has to stay as well, not just the installed one.
    EXPECT_TRUE(fs::exists(tmp_ / "update" / "bases" / "staged.avc"));
}

// The copy made across file systems goes to a fresh temporary, never through a
// link planted under the temporary's name.
TEST_F(InstallerTest, a_copy_across_file_systems_never_writes_through_a_planted_temporary) {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char shm_template[] = "/dev/shm/installer-test-XXXXXX";
    if (!fs::is_directory("/dev/shm") || !::mkdtemp(shm_template))
        GTEST_SKIP() << "no /dev/shm";
    const fs::path update_dir(shm_template);
    // The directory lies outside the fixture's scratch directory, so it needs its own cleanup. A
    // destructor also covers the early returns made by GTEST_SKIP and the ASSERT macros.
    struct remover_t {
        fs::path dir;
        ~remover_t() { fs::remove_all(dir); }
    } remover{update_dir};
    // A rename cannot cross file systems, and that is what forces the copy. With equal device
    // numbers a plain rename would succeed and the test would pass without reaching the copy.
    struct stat shm_stat, tmp_stat;
    if (::stat(update_dir.c_str(), &shm_stat) != 0 || ::stat(tmp_.path().c_str(), &tmp_stat) != 0 ||
        shm_stat.st_dev == tmp_stat.st_dev)
        GTEST_SKIP() << "/dev/shm and the temporary directory share a file system";

    config_.set_update_dir(update_dir.string());
    const fs::path source = update_dir / "staged.avc";
    {
        std::FILE* out = std::fopen(source.c_str(), "w");
        ASSERT_NE(out, nullptr);
        std::fputs("fresh", out);
        std::fclose(out);
    }
    auto victim = tmp_.write("elsewhere/victim", "victim");
    // The link sits next to the destination under a temporary's name for a.avc. Opening that name
    // for writing and following it would overwrite the victim.
    fs::create_symlink(victim, tmp_ / "bases" / ".install-a.avc");

    auto report = installer_t(config_).install(place(source.string(), (tmp_ / "bases" / "a.avc").string()));

    ASSERT_FALSE(report.error) << report.error->what();
    EXPECT_EQ(tavik_test::read_file(tmp_ / "bases" / "a.avc"), "fresh");
    EXPECT_EQ(tavik_test::read_file(victim), "victim");
    // A copy leaves its source behind, so the installer has to delete it to match what a rename
    // does.
    EXPECT_FALSE(fs::exists(source));
    // symlink_status looks at the entry itself, so a leftover link counts whatever it points to.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp_ / "bases" / ".install-a.avc")));
}

TEST_F(InstallerTest, configured_directories_written_with_a_trailing_slash_work) {
    config_.set_update_dir((tmp_ / "update").string() + "/");
    // One slash above and two here: the placed and the removed path below are written with a
    // single slash and must still be found inside this directory.
    config_.set_virus_base_dir((tmp_ / "bases").string() + "//");
    tmp_.write("bases/old.avc", "old");
    auto request = place(staged("fresh"), (tmp_ / "bases" / "sub" / "a.avc").string());
    request.add_to_remove((tmp_ / "bases" / "old.avc").string());

    auto report = installer_t(config_).install(request);

    ASSERT_FALSE(report.error) << report.error->what();
    EXPECT_EQ(tavik_test::read_file(tmp_ / "bases" / "sub" / "a.avc"), "fresh");
    EXPECT_FALSE(fs::exists(tmp_ / "bases" / "old.avc"));
    EXPECT_EQ(report.removed.size(), 1u);
}

namespace {

// Every name below `dir` with the bytes of each file.
std::map<std::string, std::string> tree_of(const fs::path& dir) {
    std::map<std::string, std::string> tree;
    for (fs::recursive_directory_iterator it(dir), end; it != end; ++it)
        tree[it->path().string()] = fs::is_regular_file(it->symlink_status()) ? tavik_test::read_file(it->path()) : "";
    return tree;
}

}  // namespace

// The service's user owns the update directory's tree and may write some
// parents: a directory it swaps for a link to one it cannot write must not let
// the installer, which may run as root, write, move or remove anything there.
TEST_F(InstallerTest, a_directory_replaced_by_a_link_on_the_way_is_never_followed) {
    // The paths are relative to a directory made for each case. The last two cases put the link on
    // the source's way only, so a removal never meets it and is left out.
    const struct {
        const char* name;
        std::string update_dir;
        std::string base_dir;
        std::string destination;  // an installed file, placed again and removed
        std::string link;         // the directory replaced by a link
        bool removal;             // whether removing the destination also passes the link
    } cases[] = {
        {"a configured directory inside the update directory", "update", "update/bases", "update/bases/a.avc",
         "update/bases", true},
        {"a parent of a configured directory", "update", "parent/bases", "parent/bases/a.avc", "parent", true},
        {"the directory of a configured file", "update", "bases", "etc/version2.lst", "etc", true},
        {"the update directory", "update", "bases", "bases/a.avc", "update", false},
        {"a parent of the update directory", "up/update", "bases", "bases/a.avc", "up", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own directory, because the swap below leaves a link where the next
        // case may expect a real directory.
        tavik_test::temp_dir_t tmp;
        config_.set_update_dir((tmp.path() / c.update_dir).string());
        config_.set_virus_base_dir((tmp.path() / c.base_dir).string());
        config_.set_base_lst_path((tmp.path() / "etc" / "version2.lst").string());
        // Both files are written before the swap, while the path to them still runs through real
        // directories.
        const fs::path source = tmp.write(c.update_dir + "/staged.avc", "fresh");
        const fs::path destination = tmp.write(c.destination, "installed");
        const fs::path victim = tmp.path() / "root-owned";
        // After the swap the old paths still resolve: with "parent" moved to "root-owned" and
        // linked, "parent/bases/a.avc" reaches "root-owned/bases/a.avc". Nothing but the refusal
        // to follow the link can stop the operation.
        fs::rename(tmp.path() / c.link, victim);
        fs::create_directory_symlink(victim, tmp.path() / c.link);
        // Taken after the swap, so any difference later is the installer's doing.
        const auto before = tree_of(victim);

        std::vector<kx::InstallRequest> requests = {place(source.string(), destination.string())};
        if (c.removal) {
            requests.emplace_back();
            requests.back().add_to_remove(destination.string());
        }
        for (const auto& request : requests) {
            auto report = installer_t(config_).install(request);

            EXPECT_EQ(tree_of(victim), before);
            // The checks below read the error, which must not be done on an empty optional, so a
            // wrong success is recorded and the loop goes on.
            if (!report.error) {
                ADD_FAILURE() << "installed through the link";
                continue;
            }
            EXPECT_EQ(report.error->code(), kx::EC_IO_ERROR);
            EXPECT_NE(report.error->what().find("a symbolic link on the way, not followed"), std::string::npos)
                << report.error->what();
            // The closing quote pins the reported path to the link itself: a text naming
            // "parent/bases" would not match when the link is "parent".
            EXPECT_NE(report.error->what().find((tmp.path() / c.link).string() + "\""), std::string::npos)
                << report.error->what();
        }
    }
}
