// What a person sees of a run: on a terminal one line redrawn in place with
// "\r" (stage, bar, files and bytes done of the total, rate, time left), else
// a line when the stage changes and one plain line a second. Fed by the
// runner's thread from the progress messages, the statistics and its ticks.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "schemas/update.pb.h"

namespace tavik_tools {

class progress_view_t {
public:
    using clock_type = std::chrono::steady_clock;
    // The width the redrawn line keeps within, asked at each draw (a terminal
    // may be resized during a run); 0 sets no limit.
    using width_source_t = std::function<unsigned ()>;

    // `terminal`: redraw in place; otherwise plain lines. Writes to `out`.
    // `columns`: a fixed width, 0 for no limit.
    progress_view_t(std::FILE* out, bool terminal, unsigned columns = 0);
    progress_view_t(std::FILE* out, bool terminal, width_source_t columns);

    void prepare(const kx::UpdatePrepareProgress& progress, clock_type::time_point now = clock_type::now());
    void check(const kx::UpdateCheckProgress& progress, clock_type::time_point now = clock_type::now());
    void download(const kx::UpdateDownloadProgress& progress, clock_type::time_point now = clock_type::now());
    // Bytes the service received from the network in the last second.
    void received(std::uint64_t bytes) { network_bytes_ += bytes; }
    // Plain mode writes its once-a-second line from here.
    void tick(clock_type::time_point now = clock_type::now());

    // Removes the bar so other text (the service's log) can be written, and
    // draws it again afterwards.
    void suspend();
    void resume();
    // Ends the bar's line with a newline (once).
    void finish();

    std::uint64_t network_bytes() const { return network_bytes_; }
    const kx::UpdateDownloadProgress& last_download() const { return download_; }
    bool downloaded() const { return has_download_; }

    // Texts, exposed for tests: "1.5 MiB", "2:05".
    static std::string bytes_text(std::uint64_t bytes);
    static std::string duration_text(double seconds);

    // The width of the terminal that `out` reaches: its own, else that of
    // standard error, standard input or /dev/tty (output piped into tee still
    // ends on the controlling terminal), else COLUMNS; 0 when none says.
    static unsigned terminal_columns(std::FILE* out);

private:
    enum class stage_t { none, prepare, check, download };

    void enter(stage_t stage, clock_type::time_point now);
    // The fullest line that fits in `columns` (0: no limit): the bar shrinks
    // and goes first, then the counts shorten; rate and time left stay.
    std::string status_line(unsigned columns = 0) const;
    // Redraws at most every 50 ms unless forced: a download reports far more
    // often than a person can read.
    void draw(clock_type::time_point now, bool force = false);

    // A line as wide as the terminal wraps, and "\r" then redraws only its last row.
    static std::string fitted(std::string line, unsigned columns);

    std::FILE* out_;
    bool terminal_;
    width_source_t columns_;
    stage_t stage_ = stage_t::none;
    clock_type::time_point stage_start_;
    clock_type::time_point last_report_;   // the rate counts up to the latest report
    clock_type::time_point last_plain_;
    bool drawn_ = false;          // a bar line is on the screen
    clock_type::time_point last_draw_;
    bool stale_ = false;          // news not drawn yet
    bool plain_pending_ = false;  // news since the last plain line
    std::string skipped_;
    kx::UpdateCheckProgress check_;
    kx::UpdateDownloadProgress download_;
    bool has_download_ = false;
    std::uint64_t network_bytes_ = 0;
};

}  // namespace tavik_tools
