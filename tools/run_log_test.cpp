// What the runner makes of a run's Debug lines where the service tried a
// request again: a request that got through in the end is no failure, and one
// that failed every time shows its last cause once.
#include "tools/run_log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tavik_tools::run_log_t;

class RunLogTest : public ::testing::Test {
protected:
    // The causes of the zone's failed requests, "url: cause" in order.
    std::vector<std::string> causes_after(const std::vector<std::string>& lines) {
        run_log_t log(10);
        log.feed("Debug: Update from zone BASE is planned\n");
        for (const auto& line : lines)
            log.feed("Debug: " + line + "\n");
        std::vector<std::string> causes;
        for (const auto& zone : log.zones())
            for (const auto& a : zone.attempts)
                causes.push_back(a.url + ": " + a.cause);
        return causes;
    }

    const std::string x = "http://h:1/bases/stock/a";
    const std::string reset = "Receive: Connection reset by peer: h:1 [127.0.0.1]";
};

TEST_F(RunLogTest, a_retried_request_shows_only_how_it_ended) {
    struct case_t {
        const char* name;
        std::vector<std::string> lines;
        std::vector<std::string> causes;
    };
    const std::vector<case_t> cases = {
        {"503, then served",
         {"Downloading " + x, "HTTP status 503 Service Unavailable",
          "Retrying " + x + " in 1 s after: Server returned HTTP status 503", "HTTP status 200 OK"},
         {}},
        {"a time-out, then served",
         {"Downloading " + x, "Retrying " + x + " in 1 s after: IO: Network operation timed out: h:1 [127.0.0.1]",
          "HTTP status 200 OK"},
         {}},
        {"503 every time",
         {"Downloading " + x, "HTTP status 503 Service Unavailable",
          "Retrying " + x + " in 1 s after: Server returned HTTP status 503", "HTTP status 503 Service Unavailable",
          "Retrying " + x + " in 2 s after: Server returned HTTP status 503", "HTTP status 503 Service Unavailable"},
         {x + ": HTTP 503 Service Unavailable"}},
        {"reset every time, then the name on the same host",
         {"Downloading " + x, "Retrying " + x + " in 1 s after: " + reset, "Retrying " + x + " in 2 s after: " + reset,
          reset, "Downloading http://h:1/bases/a.avc", "All resolved endpoints have been used: h:1"},
         {x + ": connection closed: Connection reset by peer",
          "http://h:1/bases/a.avc: connection closed: Connection reset by peer (earlier in this run)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.causes, causes_after(c.lines));
    }
}

}  // namespace
