/*
 * Feeds progress_view_t hand-made progress messages at chosen times and checks the text it wrote.
 * The fixture gives the view a stream that writes to memory, and text() returns what has arrived
 * there so far. Report times are offsets from one base point, so no test sleeps, and the limits on
 * how often a line appears are checked by counting lines or carriage returns.
 */
#include "tools/progress_view.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

using tavik_tools::progress_view_t;
using namespace std::chrono_literals;

class ProgressViewTest : public ::testing::Test {
protected:
    // The stream's buffer belongs to us once the stream is closed.
    ~ProgressViewTest() override {
        if (out_)
            std::fclose(out_);
        std::free(buffer_);
    }

    // The flush brings buffer_ and size_ up to date; without it they can lag behind the view's
    // writes. The result is a copy, because further output may move the buffer.
    std::string text() {
        std::fflush(out_);
        return std::string(buffer_, size_);
    }

    static kx::UpdateDownloadProgress download(unsigned files_done, unsigned bytes_done) {
        kx::UpdateDownloadProgress p;
        p.set_files_to_process(10);
        p.set_files_processed(files_done);
        p.set_bytes_to_process(10 * 1024 * 1024);
        p.set_bytes_processed(bytes_done);
        return p;
    }

    // These two must stay declared before out_: members are initialised in this order and
    // open_memstream stores into both, so later initialisers would overwrite what it stored.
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
    // Reports run from 100 ms to 3000 ms. The last carries 30 / 3 = 10 files and 30 * 300000 =
    // 9000000 bytes, which is 8.6 MiB.
    for (int i = 1; i <= 30; ++i) {
        auto now = t0_ + i * 100ms;
        view.download(download(i / 3, i * 300000), now);
        view.tick(now);
    }
    view.finish();

    EXPECT_EQ(text().find('\r'), std::string::npos);
    EXPECT_EQ(text().substr(0, 29), "stage: check\nstage: download\n");
    std::size_t status_lines = 0;
    // The trailing space keeps the line "stage: download" out of the count.
    for (std::size_t at = text().find("download "); at != std::string::npos; at = text().find("download ", at + 1))
        ++status_lines;
    // 2.9 s of download: a line at 1 s and 2 s after the stage began, and the last state at the end.
    EXPECT_EQ(status_lines, 3u) << text();
    EXPECT_NE(text().find("10/10 files, 8.6 MiB of 10.0 MiB"), std::string::npos) << text();
    EXPECT_NE(text().find("MiB/s, 0:00 left\n"), std::string::npos) << text();
}

TEST_F(ProgressViewTest, the_terminal_line_is_redrawn_at_most_every_50_ms_and_ends_with_a_newline) {
    progress_view_t view(out_, true);
    for (int i = 0; i < 100; ++i)
        view.download(download(0, i * 1000), t0_ + i * 1ms);
    // More than 50 ms after the last report, so its 99 * 1000 bytes, 96.7 KiB, can be drawn even
    // if the limit held them back.
    view.tick(t0_ + 200ms);
    view.finish();
    view.finish();

    std::string out = text();
    std::size_t redraws = 0;
    for (char c : out)
        redraws += c == '\r';
    EXPECT_GE(redraws, 2u);
    EXPECT_LE(redraws, 5u) << out;
    EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line, one newline at the end";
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
    std::size_t rows = 0;
    for (std::size_t at = out.find('\r'); at != std::string::npos; at = out.find('\r', at + 1)) {
        std::size_t end = out.find("\033[K", at);
        ASSERT_NE(end, std::string::npos) << out;
        // Strictly less: with 40 columns a row may hold 39 characters, since a full row can wrap.
        EXPECT_LT(end - at - 1, columns) << out.substr(at + 1, end - at - 1);
        ++rows;
    }
    EXPECT_GE(rows, 2u) << out;
    EXPECT_NE(out.find("\rdownload [####"), std::string::npos) << out;
}

TEST_F(ProgressViewTest, sizes_and_durations_read_as_people_write_them) {
    EXPECT_EQ(progress_view_t::bytes_text(999), "999 B");
    EXPECT_EQ(progress_view_t::bytes_text(1536), "1.5 KiB");
    EXPECT_EQ(progress_view_t::bytes_text(5ull * 1024 * 1024 * 1024), "5.0 GiB");
    EXPECT_EQ(progress_view_t::duration_text(0.4), "0:00");
    EXPECT_EQ(progress_view_t::duration_text(125), "2:05");
    // 3725 = 1 * 3600 + 2 * 60 + 5; minutes take a leading zero once hours are shown.
    EXPECT_EQ(progress_view_t::duration_text(3725), "1:02:05");
}
