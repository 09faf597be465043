/*
 * Feeds progress views with hand-made check and download reports and compares the text they write.
 * Most tests draw into a memory stream, so the expectations see the exact characters, carriage
 * returns and erase codes included. The time is an argument of each report, so minutes of progress
 * are tested without sleeping. Two tests need real devices: one draws on pseudo-terminals of
 * several widths, the other forks a child whose standard streams are rearranged before it asks for
 * the width.
 */
#include "tools/progress_view.hpp"

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using tavik_tools::progress_view_t;
using namespace std::chrono_literals;

namespace {

// The texts that "\r" draws, each up to the "\033[K" that ends it.
std::vector<std::string> redraws(const std::string& out) {
    std::vector<std::string> rows;
    for (std::size_t at = out.find('\r'); at != std::string::npos; at = out.find('\r', at + 1)) {
        std::size_t end = out.find("\033[K", at);
        // Without a closing erase code the rest is an unfinished redraw, and no later one can be
        // complete either.
        if (end == std::string::npos)
            break;
        // For a bare "\r\033[K" end is at + 1: the line was only cleared, and no row is recorded.
        if (end > at + 1)
            rows.push_back(out.substr(at + 1, end - at - 1));
    }
    return rows;
}

}  // namespace

class ProgressViewTest : public ::testing::Test {
protected:
    // The stream's buffer belongs to us once the stream is closed.
    ~ProgressViewTest() override {
        if (out_)
            std::fclose(out_);
        std::free(buffer_);
    }

    // A memory stream brings buffer_ and size_ up to date only when flushed or closed, so the
    // flush has to come before they are read.
    std::string text() {
        std::fflush(out_);
        return std::string(buffer_, size_);
    }

    // The totals are fixed at 10 files and 10 MiB, so 1024 * 1024 bytes done is a tenth of the
    // work.
    static kx::UpdateDownloadProgress download(unsigned files_done, unsigned bytes_done) {
        kx::UpdateDownloadProgress p;
        p.set_files_to_process(10);
        p.set_files_processed(files_done);
        p.set_bytes_to_process(10 * 1024 * 1024);
        p.set_bytes_processed(bytes_done);
        return p;
    }

    // buffer_ and size_ stand before out_ because members are initialised in order of declaration:
    // open_memstream gets their addresses, and initialising them later would wipe what it stored.
    char* buffer_ = nullptr;
    std::size_t size_ = 0;
    std::FILE* out_ = open_memstream(&buffer_, &size_);
    progress_view_t::clock_type::time_point t0_ = progress_view_t::clock_type::now();
};

TEST_F(ProgressViewTest, plain_output_has_a_line_per_stage_and_at_most_one_status_line_a_second) {
    progress_view_t view(out_, false);
    kx::UpdateCheckProgress check;
    check.set_bytes_to_check(100);
    check.set_bytes_checked(100);
    view.check(check, t0_);
    // The stage begins with the report at 100 ms and the last comes at 3000 ms. For i = 30 that
    // one says 30 / 3 = 10 files and 9,000,000 bytes, which is 8.58 MiB and prints as 8.6.
    for (int i = 1; i <= 30; ++i) {
        auto now = t0_ + i * 100ms;
        view.download(download(i / 3, i * 300000), now);
        view.tick(now);
    }
    view.finish();

    EXPECT_EQ(text().find('\r'), std::string::npos);
    // The two stage lines are 13 and 16 characters long, 29 together, so a check that is complete
    // in its first report adds no status line between them.
    EXPECT_EQ(text().substr(0, 29), "stage: check\nstage: download\n");
    // The space in "download " keeps the stage line out of the count, since there a newline
    // follows the word.
    std::size_t status_lines = 0;
    for (std::size_t at = text().find("download "); at != std::string::npos; at = text().find("download ", at + 1))
        ++status_lines;
    // 2.9 s of download: a line at 1 s and 2 s after the stage began, and the last state at the end.
    EXPECT_EQ(status_lines, 3u) << text();
    EXPECT_NE(text().find("10/10 files, 8.6 MiB of 10.0 MiB"), std::string::npos) << text();
    // About 1.49 million bytes remain while the reports grow by 3 million a second: less than half
    // a second, hence 0:00.
    EXPECT_NE(text().find("MiB/s, 0:00 left\n"), std::string::npos) << text();
}

TEST_F(ProgressViewTest, the_terminal_line_is_redrawn_at_most_every_50_ms_and_ends_with_a_newline) {
    progress_view_t view(out_, true);
    // The hundred reports span only 99 ms, so nearly all of them fall inside the 50 ms pause after
    // a draw.
    for (int i = 0; i < 100; ++i)
        view.download(download(0, i * 1000), t0_ + i * 1ms);
    view.tick(t0_ + 200ms);
    view.finish();
    // A repeated finish has to write nothing: a second newline would break the check on the
    // newline's position below.
    view.finish();

    std::string out = text();
    std::size_t redraws = 0;
    for (char c : out)
        redraws += c == '\r';
    EXPECT_GE(redraws, 2u);
    EXPECT_LE(redraws, 5u) << out;
    EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line, one newline at the end";
    // The last report is 99 * 1000 = 99000 bytes, or 96.7 KiB. It must be shown although it came
    // within the pause, and it is too little to fill a cell of the bar.
    EXPECT_NE(out.rfind("\rdownload [........................] 0/10 files, 96.7 KiB of 10.0 MiB"),
              std::string::npos)
        << out;
}

TEST_F(ProgressViewTest, the_terminal_line_stays_within_the_terminal_width) {
    const unsigned columns = 40;
    progress_view_t view(out_, true, columns);
    view.download(download(1, 1024 * 1024), t0_);
    view.download(download(5, 5 * 1024 * 1024), t0_ + 1s);
    view.finish();

    std::string out = text();
    auto rows = redraws(out);
    // Strictly less, so that the last column stays free. If a row wrapped, "\r" would return only
    // to the start of its second line and leave the first one standing.
    for (const auto& row : rows)
        EXPECT_LT(row.size(), columns) << row;
    ASSERT_GE(rows.size(), 2u) << out;
    EXPECT_EQ(rows.front().find("download [##"), 0u) << "room for a bar before the rate is known";
    // 5 MiB one second after the stage began is 5.0 MiB/s, with the first report's bytes counted
    // in. The other 5 MiB then need one more second, 0:01.
    EXPECT_EQ(rows.back(), "download 5/10, 5.0 MiB/s, 0:01 left") << "the bar makes room for rate and time left";
}

TEST_F(ProgressViewTest, sizes_and_durations_read_as_people_write_them) {
    EXPECT_EQ(progress_view_t::bytes_text(999), "999 B");
    EXPECT_EQ(progress_view_t::bytes_text(1536), "1.5 KiB");
    // The ull suffix makes the product 64 bits wide; 5 GiB would overflow a 32-bit int.
    EXPECT_EQ(progress_view_t::bytes_text(5ull * 1024 * 1024 * 1024), "5.0 GiB");
    EXPECT_EQ(progress_view_t::duration_text(0.4), "0:00");
    EXPECT_EQ(progress_view_t::duration_text(125), "2:05");
    // 3725 is 3600 + 2 * 60 + 5. Minutes get a leading zero only behind an hour, as 125 seconds
    // above gives 2:05.
    EXPECT_EQ(progress_view_t::duration_text(3725), "1:02:05");
}

TEST_F(ProgressViewTest, a_stage_with_nothing_to_do_shows_no_full_bar) {
    struct case_t {
        bool terminal;
        bool download;
        std::string text;
    };
    for (const auto& c :
         {case_t{true, false, "check    nothing to check"}, case_t{true, true, "download no files to download"},
          case_t{false, false, "check    nothing to check\n"},
          case_t{false, true, "download no files to download\n"}}) {
        char* buffer = nullptr;
        std::size_t size = 0;
        std::FILE* out = open_memstream(&buffer, &size);
        {
            progress_view_t view(out, c.terminal, 80);
            // No totals are set here or on the download report below, which is what makes these
            // stages empty.
            kx::UpdateCheckProgress check;
            view.check(check, t0_);
            if (c.download)
                view.download(kx::UpdateDownloadProgress(), t0_ + 2s);
            view.tick(t0_ + 3s);
            view.finish();
        }
        // Closing writes the final buffer and size, so the copy is taken after it and before the
        // buffer is freed.
        std::fclose(out);
        const std::string text(buffer, size);
        std::free(buffer);
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
        EXPECT_EQ(text.find('#'), std::string::npos) << "a full bar claims work that never was: " << text;
    }
}

// A run of big numbers drawn on a pseudo-terminal of each width, which the
// view asks for its size.
TEST_F(ProgressViewTest, on_a_terminal_of_any_width_each_redraw_keeps_to_one_row) {
    for (unsigned columns : {40u, 60u, 80u, 200u}) {
        int master = -1, slave = -1;
        // Raw mode switches off output processing. Otherwise the terminal would turn "\n" into
        // "\r\n", and redraws would take that "\r" for the start of a row.
        termios raw{};
        ::cfmakeraw(&raw);
        winsize size{};
        size.ws_col = static_cast<unsigned short>(columns);
        size.ws_row = 24;
        ASSERT_EQ(::openpty(&master, &slave, nullptr, &raw, &size), 0);
        // The stream takes over slave, and its fclose closes it; only master needs a close of its
        // own.
        std::FILE* out = ::fdopen(slave, "w");
        ASSERT_NE(out, nullptr);
        {
            progress_view_t view(out, true, [out] { return progress_view_t::terminal_columns(out); });
            kx::UpdateCheckProgress check;
            check.set_bytes_to_check(900u * 1024 * 1024);
            for (int i = 0; i <= 3; ++i) {
                check.set_bytes_checked(i * 300u * 1024 * 1024);
                view.check(check, t0_ + i * 1s);
            }
            kx::UpdateDownloadProgress p;
            p.set_files_to_process(3600);
            p.set_bytes_to_process(2000u * 1024 * 1024);
            for (int i = 0; i <= 4; ++i) {
                p.set_files_processed(i * 100);
                p.set_bytes_processed(i * 10u * 1024 * 1024);
                view.download(p, t0_ + 10s + i * 1s);
            }
            view.finish();
        }
        std::fclose(out);
        std::string text;
        ::fcntl(master, F_SETFL, O_NONBLOCK);
        char block[4096];
        // The loop stops at the first read that yields nothing: O_NONBLOCK keeps it from waiting
        // once the buffered output is used up.
        for (ssize_t n; (n = ::read(master, block, sizeof block)) > 0;)
            text.append(block, static_cast<std::size_t>(n));
        ::close(master);

        auto rows = redraws(text);
        ASSERT_GE(rows.size(), 6u) << columns << ": " << text;
        for (const auto& row : rows)
            EXPECT_LT(row.size(), columns) << columns << ": " << row;
        // The last row of each stage that still had work left.
        std::string check_row, download_row;
        // Later rows overwrite earlier ones, sorted by whether they begin with "check". Rows of
        // the completed check are passed over, because they have no time left to show.
        for (const auto& row : rows)
            if (row.find("100%") == std::string::npos && row.find(" 900.0 MiB of 900.0") == std::string::npos)
                (row.find("check") == 0 ? check_row : download_row) = row;
        EXPECT_EQ(download_row, rows.back());
        for (const auto* row : {&check_row, &download_row}) {
            EXPECT_NE(row->find("/s"), std::string::npos) << columns << ": " << *row;
            EXPECT_NE(row->find(" left"), std::string::npos) << columns << ": " << *row;
        }
        if (columns == 200) {
            // 40 MiB in the 4 s since the stage began is 10.0 MiB/s. The remaining 1960 MiB take
            // 196 s, or 3:16, and 2000 MiB is 1.95 GiB, shown as 2.0.
            EXPECT_EQ(download_row,
                      "download [........................] 400/3600 files, 40.0 MiB of 2.0 GiB, "
                      "10.0 MiB/s, 3:16 left");
        }
        if (columns == 80) {
            EXPECT_NE(download_row.find("download ["), std::string::npos) << "a shorter bar, all the text";
            EXPECT_NE(download_row.find("400/3600 files, 40.0 MiB of 2.0 GiB"), std::string::npos) << download_row;
        }
    }
}

// Run in a child without a controlling terminal, with standard output on a
// pipe as in `tavik_configd ... | tee`.
TEST_F(ProgressViewTest, the_width_comes_from_the_terminal_on_standard_error_else_from_columns) {
    struct case_t {
        bool stderr_terminal;
        const char* columns_env;
        // It travels back as the child's exit status, which keeps only eight bits, so values have
        // to stay below 256.
        int expected;
    };
    // A terminal's 57 columns win over COLUMNS=100. Without one COLUMNS counts, and a word or a
    // missing variable gives 0.
    for (const auto& c : {case_t{true, nullptr, 57}, case_t{true, "100", 57}, case_t{false, "72", 72},
                          case_t{false, "wide", 0}, case_t{false, nullptr, 0}}) {
        int master = -1, slave = -1;
        winsize size{};
        size.ws_col = 57;
        size.ws_row = 24;
        ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &size), 0);
        int pipe_fds[2];
        ASSERT_EQ(::pipe(pipe_fds), 0);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::setsid();
            // Standard input moves to the null device too, so the terminal the tests were started
            // from cannot supply a width.
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, STDIN_FILENO);
            ::dup2(pipe_fds[1], STDOUT_FILENO);
            ::dup2(c.stderr_terminal ? slave : null, STDERR_FILENO);
            if (c.columns_env)
                ::setenv("COLUMNS", c.columns_env, 1);
            else
                ::unsetenv("COLUMNS");
            ::_exit(static_cast<int>(progress_view_t::terminal_columns(stdout)));
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        // The descriptors are closed before the assertion, which leaves the test when it fails and
        // would otherwise leak them.
        for (int fd : {master, slave, pipe_fds[0], pipe_fds[1]})
            ::close(fd);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.expected) << c.stderr_terminal << " " << (c.columns_env ? c.columns_env : "-");
    }
}
