// What a user installs and reads: the manual pages render without a warning and
// have their sections, `cmake --install` lays out the programs, pages, schemas
// and sample configuration by component, every program and page carries the
// version of project(), and the sample configuration is one the runner accepts.
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "schemas/annotation.pb.h"
#include "schemas/error.pb.h"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = boost::filesystem;
using tavik_test::run_child;

namespace {

// The path is built on the source tree named at compile time, so it reaches files as they are
// checked in, while built_page reaches the configured ones.
std::string source_path(const std::string& relative) {
    return std::string(TAVIK_SOURCE_DIR) + "/" + relative;
}

// The pages as configured into the build tree, version filled in.
std::string built_page(const std::string& name) {
    return tavik_test::built_program("man/" + name);
}

// Installs the finished build into the given prefix. Whatever is in `extra` goes to the end of the
// command line, for example {"--component", "runner"}; left empty, every component is installed.
// The result is returned unchecked, so each caller must assert the exit status before looking at
// files.
tavik_test::child_result_t install(const std::string& prefix, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"--install", std::getenv("TAVIK_BINARY_DIR"), "--prefix", prefix};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_child("/usr/bin/cmake", args, {{}, "", {}, std::chrono::seconds(120)});
}

// lstat looks at the link itself, so a link whose target is absent still counts as one. For a path
// that does not exist lstat fails, and the && keeps the unfilled st from being read.
bool is_link(const fs::path& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

class ManualPageTest : public ::testing::Test {};

TEST_F(ManualPageTest, both_pages_render_without_a_warning_and_with_every_placeholder_filled) {
    for (const char* page : {"tavik-update.8", "tavik_configd.1"}) {
        // With -z groff formats the page but prints nothing, and -ww turns every warning on. A
        // warning need not change the exit status, so the error output has to be empty as well.
        auto result = run_child("/usr/bin/groff", {"-man", "-ww", "-z", built_page(page)});
        EXPECT_EQ(result.exit_status, 0) << page;
        EXPECT_EQ(result.err, "") << page;
        auto text = tavik_test::read_file(built_page(page));
        // Placeholders have the form @NAME@. The test rejects a single @ anywhere, so the pages
        // cannot use that character in their own text either.
        EXPECT_EQ(text.find('@'), std::string::npos) << page;
    }
}

TEST_F(ManualPageTest, the_service_page_has_its_sections_and_every_exit_status_with_its_text) {
    auto page = tavik_test::read_file(built_page("tavik-update.8"));
    // The search runs over the roff source, not the rendered page, which is why the headings
    // appear with their macros and quotes.
    for (const char* text :
         {".TH TAVIK-UPDATE 8 ", ".SH NAME", ".SH SYNOPSIS", ".SH \"WAYS OF STARTING\"", ".SH OPTIONS",
          ".SH ENVIRONMENT", ".SH SIGNALS", ".SH FILES", ".SH \"EXIT STATUS\"", ".SH EXAMPLES", "COM_TAVIK_MONITOR",
          "COM_TAVIK_CLIENT_FD", "COM_TAVIK_ADD_LOG_PIPE", "SIGHUP", "SIGTERM", "SIGINT", "tavik-update.cache",
          "Cannot run standalone. See tavik-update(1) for details."})
        EXPECT_NE(page.find(text), std::string::npos) << text;

    // The list of statuses comes from the schema, so a code added there fails this test until the
    // page describes it.
    const auto* codes = kx::ErrorCode_descriptor();
    // Without a lower bound, an empty or badly shortened enum would let the loop below pass having
    // checked almost nothing.
    ASSERT_GT(codes->value_count(), 50);
    for (int i = 0; i < codes->value_count(); ++i) {
        const auto* value = codes->value(i);
        // A value numbered 7, named EC_X, with the text "Some text" must appear as the line ".B 7"
        // followed by the line "Some text (EC_X)". The line break right after the number keeps 7
        // from matching inside the entry for 70.
        std::string entry = ".B " + std::to_string(value->number()) + "\n" + value->options().GetExtension(kx::lex) +
                            " (" + value->name() + ")";
        EXPECT_NE(page.find(entry), std::string::npos) << entry;
    }
}

// A person writing a first configuration finds in the runner's page what it
// must hold, what each rule means and where the files are.
TEST_F(ManualPageTest, the_runner_page_says_how_to_write_a_configuration) {
    auto page = tavik_test::read_file(built_page("tavik_configd.1"));
    for (const char* text :
         {".SH CONFIGURATION", ".SH ENVIRONMENT", ".SH FILES", ".SH SIGNALS", ".SH EXAMPLES", "\\-\\-version",
          // the required fields and the rule of the zones
          "update_dir", "_installed", "_update_enabled", "_zsl_path", "_zone_ini_path", "_lst_path", "virus_base_dir",
          "core_engine_path", "version_dir", "kxs_dir", "antispam_dir", "antispam_core_path", "network_timeout",
          "_offline_dir", ".SS \"Which zones take part\"",
          // use_https and its default
          ".SS use_https", "UHM_ALWAYS", "UHM_RESLISTONLY", "UHM_NEVER", "an unset \" use_https \" reads as it",
          // paths, logging, servers
          ".SS Paths", "Write every path absolute", ".SS Logging", "type: FILE", "type: SYSLOG", "type: STDERR",
          ".SS \"Where the servers come from\"", "The configuration names no server",
          // where things are
          "TAVIK_UPDATE_PROGRAM", "SSL_CERT_FILE", "/examples/update.conf", "/schemas", "SIGINT", "SIGPIPE"})
        EXPECT_NE(page.find(text), std::string::npos) << text;
}

class InstallRulesTest : public ::testing::Test {};

TEST_F(InstallRulesTest, install_puts_the_service_outside_the_path_and_the_runner_beside_it) {
    tavik_test::temp_dir_t prefix;
    auto result = install(prefix.str());
    ASSERT_EQ(result.exit_status, 0) << result.out << result.err;
    for (const char* path :
         {"libexec/tavik/tavik-update", "libexec/tavik/tavik_configd", "share/man/man8/tavik-update.8",
          "share/man/man1/tavik_configd.1", "share/doc/tavik-update/examples/update.conf",
          "share/tavik-update/schemas/update_config.proto", "share/tavik-update/schemas/log.proto"})
        EXPECT_TRUE(fs::is_regular_file(prefix / path)) << path;
    EXPECT_FALSE(fs::exists(prefix / "bin/tavik-update"));
    // The runner starts the service beside its own real path, so the command is a link.
    ASSERT_TRUE(is_link(prefix / "bin/tavik_configd"));
    // canonical resolves every link and throws when the target is missing, so a dangling link
    // fails here. Resolving both sides also keeps the comparison true when the temporary directory
    // itself lies behind a link.
    EXPECT_EQ(fs::canonical(prefix / "bin/tavik_configd"), fs::canonical(prefix / "libexec/tavik/tavik_configd"));
    // The service's refusal to run by hand names tavik-update(1).
    ASSERT_TRUE(is_link(prefix / "share/man/man1/tavik-update.1"));
    EXPECT_EQ(fs::canonical(prefix / "share/man/man1/tavik-update.1"),
              fs::canonical(prefix / "share/man/man8/tavik-update.8"));

    // -l makes man render this very file instead of searching the system's pages, and cat as the
    // pager passes the text straight through without waiting for a key.
    auto rendered = run_child(
        "/usr/bin/man", {"-l", (prefix / "share/man/man8/tavik-update.8").string()},
        {{{"MANPAGER", std::string("cat")}, {"PAGER", std::string("cat")}}, "", {}, std::chrono::seconds(60)});
    EXPECT_EQ(rendered.exit_status, 0) << rendered.err;
    EXPECT_NE(rendered.out.find("tavik-update - update service"), std::string::npos) << rendered.out;
}

TEST_F(InstallRulesTest, each_component_installs_only_its_own_files) {
    struct component_case_t {
        const char* component;
        std::vector<const char*> present;
        std::vector<const char*> absent;
    };
    const std::vector<component_case_t> cases = {
        {"service",
         {"libexec/tavik/tavik-update", "share/man/man8/tavik-update.8", "share/man/man1/tavik-update.1",
          "share/doc/tavik-update/examples/update.conf", "share/tavik-update/schemas/update_config.proto"},
         {"libexec/tavik/tavik_configd", "bin/tavik_configd", "share/man/man1/tavik_configd.1"}},
        {"runner",
         {"libexec/tavik/tavik_configd", "bin/tavik_configd", "share/man/man1/tavik_configd.1"},
         {"libexec/tavik/tavik-update", "share/man/man8/tavik-update.8", "share/tavik-update"}},
    };
    for (const auto& c : cases) {
        // Each case gets an empty prefix of its own; in a shared one, the files of the first
        // component would break the absent list of the second.
        tavik_test::temp_dir_t prefix;
        auto result = install(prefix.str(), {"--component", c.component});
        ASSERT_EQ(result.exit_status, 0) << c.component << result.out << result.err;
        for (const char* path : c.present)
            EXPECT_TRUE(fs::exists(prefix / path) || is_link(prefix / path)) << c.component << ": " << path;
        // exists follows links and is false for a dangling one, so is_link is needed to notice a
        // stray link installed without its target.
        for (const char* path : c.absent)
            EXPECT_FALSE(fs::exists(prefix / path) || is_link(prefix / path)) << c.component << ": " << path;
    }
}

class VersionTest : public ::testing::Test {};

TEST_F(VersionTest, the_runner_the_pages_and_the_changelog_carry_the_version_of_project) {
    const std::string version = TAVIK_PROJECT_VERSION;
    auto runner = run_child(tavik_test::built_program("tools/tavik_configd"), {"--version"});
    EXPECT_EQ(runner.exit_status, 0) << runner.err;
    EXPECT_EQ(runner.out, "tavik_configd (tavik-update) " + version + "\n");

    for (const char* page : {"tavik-update.8", "tavik_configd.1"}) {
        // The page needs a named variable that outlives the match, because smatch holds iterators
        // into the searched string.
        auto text = tavik_test::read_file(built_page(page));
        std::smatch th;
        ASSERT_TRUE(std::regex_search(text, th, std::regex(R"re(\.TH \S+ \d "[^"]*" "tavik-update ([^"]*)")re")))
            << page;
        EXPECT_EQ(th[1].str(), version) << page;
    }

    auto changelog = tavik_test::read_file(source_path("debian/changelog"));
    // rfind from position 0 can match only at the very start, so the version must be that of the
    // topmost entry. The closing bracket keeps 1.2.3 from matching 1.2.30.
    EXPECT_EQ(changelog.rfind("tavik-update (" + version + ") ", 0), 0u) << changelog.substr(0, 80);
}

class SampleConfigTest : public ::testing::Test {};

// The sample names an installation under /var/lib/tavik; moved into a temporary
// directory with its directories made, the runner reads it, checks it and
// starts the service. The stand-in service only records that it was started.
TEST_F(SampleConfigTest, the_runner_accepts_the_sample_configuration_and_starts_the_service) {
    tavik_test::temp_dir_t dir;
    const std::string root = (dir / "installation").string();
    std::string text = tavik_test::read_file(source_path("examples/update.conf"));
    // If the sample stopped using this prefix, the loop and the replacement below would silently
    // do nothing and the runner would be given paths outside the temporary directory.
    ASSERT_NE(text.find("\"/var/lib/tavik/"), std::string::npos);
    std::smatch path;
    std::string rest = text;
    while (std::regex_search(rest, path, std::regex("\"/var/lib/tavik(/[^\"]*)\""))) {
        fs::path moved = root + path[1].str();
        // Directories by their field's name, the others' parent.
        const std::string before = path.prefix().str();
        // A value after "update_dir: " is made as a directory itself; after "core_engine_path: "
        // only its parent is made, and the file stays absent.
        const bool is_dir = std::regex_search(before, std::regex(R"(_dir:\s*$)"));
        fs::create_directories(is_dir ? moved : moved.parent_path());
        // This comes last in the loop because `path` refers into `rest`: once `rest` is
        // overwritten, its prefix and groups can no longer be read.
        rest = path.suffix().str();
    }
    // Matching the opening quote limits the change to quoted values that begin with the prefix.
    text = std::regex_replace(text, std::regex("\"/var/lib/tavik/"), "\"" + root + "/");
    auto config = dir.write("update.conf", text);

    auto marker = dir / "started";
    // The marker appears only if COM_TAVIK_MONITOR is set and not empty, so it shows that the
    // runner passed the variable on as well as that it started the program.
    auto service = dir.write("service", "#!/bin/sh\n[ -n \"$COM_TAVIK_MONITOR\" ] && : > '" + marker.string() + "'\n");
    fs::permissions(service, fs::owner_all);

    auto result = run_child(tavik_test::built_program("tools/tavik_configd"),
                            {"--program", service.string(), "--progress", "none", config.string()},
                            {{{"TAVIK_UPDATE_PROGRAM", std::nullopt}}, "", {}, std::chrono::seconds(60)});
    EXPECT_NE(result.exit_status, 2) << result.out << result.err;
    EXPECT_EQ(result.err.find("not a valid"), std::string::npos) << result.err;
    EXPECT_TRUE(fs::exists(marker)) << result.out << result.err;
}
