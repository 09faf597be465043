// Every script under scripts/ answers --help with its usage and does nothing
// else: the tools a script would run to do its work (cmake, apt-get, ...) are
// stand-ins here that record each call and fail.
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = boost::filesystem;

class ScriptHelpTest : public ::testing::Test {
protected:
    // The scripts: every file of scripts/ that starts with "#!".
    static std::vector<fs::path> scripts() {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(fs::path(TAVIK_SOURCE_DIR) / "scripts"))
            if (fs::is_regular_file(entry.path()) && tavik_test::read_file(entry.path()).rfind("#!", 0) == 0)
                found.push_back(entry.path());
        return found;
    }

    void SetUp() override {
        for (const char* tool : {"cmake", "ctest", "ninja", "dpkg-query", "apt-get", "dpkg-buildpackage", "lintian",
                                 "git", "nginx", "clang", "clang++"}) {
            auto shim =
                tools_.write(tool, "#!/bin/sh\necho " + std::string(tool) + " >> '" + calls_.string() + "'\nexit 1\n");
            fs::permissions(shim, fs::owner_all);
        }
    }

    tavik_test::temp_dir_t tools_;
    fs::path calls_ = tools_ / "calls.txt";
};

TEST_F(ScriptHelpTest, every_script_prints_its_usage_and_runs_no_tool) {
    const auto found = scripts();
    ASSERT_GE(found.size(), 6u);
    const std::string path = tools_.str() + ":" + std::getenv("PATH");
    for (const auto& script : found) {
        for (const char* option : {"--help", "-h"}) {
            const std::string name = script.filename().string();
            auto result = tavik_test::run_child("/bin/bash", {script.string(), option},
                                                {{{"PATH", path}}, "", {}, std::chrono::seconds(30)});
            EXPECT_EQ(result.exit_status, 0) << name << " " << option << ": " << result.err;
            EXPECT_EQ(result.out.rfind("Usage: scripts/" + name + " [--help]", 0), 0u)
                << name << " " << option << ": " << result.out;
            EXPECT_EQ(result.err, "") << name << " " << option;
            EXPECT_FALSE(fs::exists(calls_)) << name << " " << option << " ran " << tavik_test::read_file(calls_);
            fs::remove(calls_);
        }
    }
}
