/*
 * Runs the built service without arguments and with two environment variables removed, and expects
 * its refusal on standard output and exit status 1.
 */
#include "tests/support/child_process.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ProgramTest, RefusesToRunStandaloneWithoutArguments) {
    tavik_test::child_options_t options;
    options.env = {{"COM_TAVIK_MONITOR", std::nullopt}, {"COM_TAVIK_CLIENT_FD", std::nullopt}};
    auto r = tavik_test::run_child(tavik_test::built_program("service/tavik-update"), {}, options);
    EXPECT_EQ(r.out, "Cannot run standalone. See tavik-update(1) for details.\n");
    EXPECT_EQ(r.exit_status, 1);
}

}  // namespace
