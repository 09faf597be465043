#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child_process.hpp"

namespace {

struct scenario_t {
    std::vector<std::string> args;
    int status;
    std::string err;
    std::string out;
    std::map<std::string, std::optional<std::string>> env = {};
};

class ExitTest : public ::testing::Test {
protected:
    static tavik_test::child_result_t run(const std::vector<std::string>& args,
                                          const std::map<std::string, std::optional<std::string>>& env) {
        tavik_test::child_options_t options;
        options.env = {{"COM_TAVIK_ADD_LOG_PIPE", std::nullopt}};
        for (auto& [name, value] : env)
            options.env[name] = value;
        options.timeout = std::chrono::seconds(20);
        return tavik_test::run_child(tavik_test::built_program("tests/tavik_child_helper"), args, options);
    }

    static void check(const scenario_t& s) {
        auto r = run(s.args, s.env);
        std::string name = s.args.front() + (s.args.size() > 1 ? " " + s.args[1] : "");
        EXPECT_FALSE(r.timed_out) << name;
        EXPECT_EQ(r.term_signal, 0) << name;
        EXPECT_EQ(r.exit_status, s.status) << name;
        EXPECT_EQ(r.err, s.err) << name;
        EXPECT_EQ(r.out, s.out) << name;
    }
};

TEST_F(ExitTest, exit_with_status_logs_notice_and_runs_destructors) {
    const scenario_t rows[] = {
        {{"exit", "0"}, 0, "Notice: Exit with status 0 (Success)\n", "destructors ran\n"},
        {{"exit", "107"}, 107, "Notice: Exit with status 107 (Process terminated by signal)\n", "destructors ran\n"},
        {{"exit", "39"}, 39, "Notice: Exit with status 39 (39)\n", "destructors ran\n"},
        // Records queued before the console fall-back is installed pass through the Notice threshold.
        {{"exit-queued", "3"},
         3,
         "Warning: queued warning\nError: queued error\nNotice: Exit with status 3 (Operation is in pending state)\n",
         "destructors ran\n"},
        {{"exit-quiet", "5"}, 5, "", "destructors ran\n"},
        // Running out of memory while the queue is flushed at exit is reported; the exit
        // goes on with its own status instead of ending in the terminate handler.
        {{"flush-at-exit-oom", "0"}, 4, "Error: Not enough memory\n", "destructors ran\n"},
        // A start without argv[0] is still a start by hand without options.
        {{"command-line-without-argv0"}, 1, "", "Cannot run standalone. See tavik-update(1) for details.\ndestructors ran\n"},
    };
    for (const auto& row : rows)
        check(row);
}

TEST_F(ExitTest, terminate_handler_logs_and_exits_without_clean_up) {
    const scenario_t rows[] = {
        {{"terminate-thread"}, 125, "Error: queued before the failure\nError: worker failed\n", ""},
        {{"terminate-proto"}, 102, "Error: Invalid settings\n", ""},
        {{"terminate-error-code"}, 125, "Error: Unexpected exception\n", ""},
        {{"terminate-none"}, 125, "Error: Unexpected exception\n", ""},
        {{"terminate-filesystem"},
         23,
         "Error: file_size: No such file or directory [system:2]: \"/nonexistent-tavik-dir/file\"\n",
         ""},
        {{"terminate-installed"}, 125, "Error: logic failure\n", ""},
        {{"terminate-oom"}, 21, "Error: Not enough memory\n", ""},
        // Copying a record to the extra log descriptor must not leave the log mutex
        // held when memory runs out there; the handler would wait on it for ever.
        {{"terminate-after-extra-log"},
         125,
         "Debug: Log Factory: Additional log - 2\nError: copied under the log mutex\nError: worker failed\n",
         "",
         {{"COM_TAVIK_ADD_LOG_PIPE", "2"}}},
    };
    for (const auto& row : rows)
        check(row);
}

}  // namespace
