// The manual pages: they render without a warning, the service's page names
// every exit status the program can give, and `cmake --install` puts the
// programs and the pages under the prefix.
#include <string>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "schemas/error.pb.h"
#include "schemas/annotation.pb.h"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = boost::filesystem;
using tavik_test::run_child;

namespace {

// Checks the manual pages as source text, as rendered output and as installed files. The first two
// tests work on the source tree through source_path, running groff over both pages and searching
// the service page for fixed strings and for one entry per ErrorCode value. The last one installs
// into a temporary prefix and has man read the page from there. The external programs go through
// run_child, whose exit status and captured output are what the tests judge.
std::string source_path(const std::string& relative) { return std::string(TAVIK_SOURCE_DIR) + "/" + relative; }

}  // namespace

class ManualPageTest : public ::testing::Test {};

TEST_F(ManualPageTest, both_pages_render_without_a_warning) {
    for (const char* page : {"man/tavik-update.1", "man/tavik_configd.1"}) {
        // The -z flag drops the formatted output and -ww turns on all warnings. A warning alone
        // does not make groff fail, so the empty error output is checked beside the exit status.
        auto result = run_child("/usr/bin/groff", {"-man", "-ww", "-z", source_path(page)});
        EXPECT_EQ(result.exit_status, 0) << page;
        EXPECT_EQ(result.err, "") << page;
    }
}

TEST_F(ManualPageTest, the_service_page_has_its_sections_and_every_exit_status_with_its_text) {
    auto page = tavik_test::read_file(source_path("man/tavik-update.1"));
    for (const char* text : {".SH NAME", ".SH SYNOPSIS", ".SH \"WAYS OF STARTING\"", ".SH OPTIONS",
                             ".SH ENVIRONMENT", ".SH SIGNALS", ".SH FILES", ".SH \"EXIT STATUS\"",
                             "COM_TAVIK_MONITOR", "COM_TAVIK_CLIENT_FD", "COM_TAVIK_ADD_LOG_PIPE", "SIGHUP",
                             "SIGTERM", "SIGINT", "tavik-update.cache",
                             "Cannot run standalone. See tavik-update(1) for details."})
        EXPECT_NE(page.find(text), std::string::npos) << text;

    const auto* codes = kx::ErrorCode_descriptor();
    // The loop below passes on an empty enum, so this guard makes sure there is something to
    // compare.
    ASSERT_GT(codes->value_count(), 50);
    for (int i = 0; i < codes->value_count(); ++i) {
        const auto* value = codes->value(i);
        // The match covers two source lines: the bold number, then the lex option's text and the
        // value's name in parentheses. Editing either in the .proto means editing the page too.
        std::string entry = ".B " + std::to_string(value->number()) + "\n" +
                            value->options().GetExtension(kx::lex) + " (" + value->name() + ")";
        EXPECT_NE(page.find(entry), std::string::npos) << entry;
    }
}

TEST_F(ManualPageTest, install_puts_the_programs_and_the_pages_under_the_prefix) {
    tavik_test::temp_dir_t prefix;
    auto result = run_child("/usr/bin/cmake", {"--install", std::getenv("TAVIK_BINARY_DIR"), "--prefix", prefix.str()},
                            {{}, "", {}, std::chrono::seconds(120)});
    ASSERT_EQ(result.exit_status, 0) << result.out << result.err;
    for (const char* path : {"bin/tavik-update", "bin/tavik_configd", "share/man/man1/tavik-update.1",
                             "share/man/man1/tavik_configd.1"})
        EXPECT_TRUE(fs::exists(prefix / path)) << path;

    // With -l, man reads the given file instead of searching its path, so an installed system copy
    // cannot stand in. The cat pagers keep it from waiting for a keypress.
    auto rendered = run_child("/usr/bin/man", {"-l", (prefix / "share/man/man1/tavik-update.1").string()},
                              {{{"MANPAGER", std::string("cat")}, {"PAGER", std::string("cat")}}, "", {},
                               std::chrono::seconds(60)});
    EXPECT_EQ(rendered.exit_status, 0) << rendered.err;
    EXPECT_NE(rendered.out.find("tavik-update - update service"), std::string::npos) << rendered.out;
}
