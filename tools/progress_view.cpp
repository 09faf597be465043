/*
 * Turns progress messages into one terminal line redrawn in place, or into plain lines. Each
 * message passes through enter, which handles a change of stage, and is then stored; status_line
 * builds the text from that stored state, so it can be drawn again at any time. On a terminal draw
 * writes it, and one skipped for coming too soon is left to tick; in plain mode draw does nothing
 * and tick writes the news. There is no locking, so calls must not overlap.
 */
#include "tools/progress_view.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace tavik_tools {

namespace {

constexpr std::size_t bar_width = 24;
// A narrower bar tells nothing: the line goes without one.
constexpr std::size_t min_bar_width = 6;
// Room for the stage's name and the space after it.
constexpr std::size_t name_width = 9;

// Indexed by the numeric value of stage_t, so the names must keep the order of that enum.
const char* stage_name(int stage) {
    static const char* names[] = {"", "prepare", "check", "download"};
    return names[stage];
}

// Rounds to the nearest cell: 0.52 of 24 cells is 12.48, so 12 are filled. The clamp keeps `full`
// within `width`; otherwise the unsigned subtraction below would wrap.
std::string bar(double fraction, std::size_t width) {
    fraction = std::clamp(fraction, 0.0, 1.0);
    auto full = static_cast<std::size_t>(fraction * static_cast<double>(width) + 0.5);
    return "[" + std::string(full, '#') + std::string(width - full, '.') + "]";
}

double fraction_of(std::uint64_t done, std::uint64_t total) {
    return total ? static_cast<double>(done) / static_cast<double>(total) : 0.0;
}

// Rounded down: "100%" only once everything is done.
std::string percent_text(double fraction) {
    // The cast truncates, so 0.999 gives "99%".
    return std::to_string(static_cast<int>(std::clamp(fraction, 0.0, 1.0) * 100.0)) + "%";
}

// Gives 0 for a bad descriptor, for one that is no terminal and for a terminal that reports no
// width, so callers test a single value.
unsigned columns_of(int fd) {
    winsize size{};
    return fd >= 0 && ::ioctl(fd, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0u;
}

}  // namespace

std::string progress_view_t::bytes_text(std::uint64_t bytes) {
    static const char* units[] = {"B", "KiB", "MiB", "GiB"};
    double value = static_cast<double>(bytes);
    int unit = 0;
    // 1536 bytes become "1.5 KiB". The loop stops at the last unit, so larger amounts just grow in
    // front of "GiB".
    while (value >= 1024.0 && unit < 3) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    if (unit == 0)
        std::snprintf(text, sizeof(text), "%llu B", static_cast<unsigned long long>(bytes));
    else
        std::snprintf(text, sizeof(text), "%.1f %s", value, units[unit]);
    return text;
}

std::string progress_view_t::duration_text(double seconds) {
    // Rounding comes before the split, so 59.6 seconds read "1:00" and not "0:60". 125 gives
    // "2:05" and 3725 gives "1:02:05"; a negative time counts as zero.
    auto total = static_cast<long long>(std::llround(std::max(seconds, 0.0)));
    char text[32];
    if (total >= 3600)
        std::snprintf(text, sizeof(text), "%lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
    else
        std::snprintf(text, sizeof(text), "%lld:%02lld", total / 60, total % 60);
    return text;
}

progress_view_t::progress_view_t(std::FILE* out, bool terminal, unsigned columns)
    : progress_view_t(out, terminal, [columns] { return columns; }) {}

progress_view_t::progress_view_t(std::FILE* out, bool terminal, width_source_t columns)
    : out_(out), terminal_(terminal), columns_(std::move(columns)) {}

unsigned progress_view_t::terminal_columns(std::FILE* out) {
    for (int fd : {out ? ::fileno(out) : -1, STDERR_FILENO, STDIN_FILENO})
        if (unsigned columns = columns_of(fd))
            return columns;
    // O_NOCTTY keeps the open from making this the process's controlling terminal.
    int tty = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (tty >= 0) {
        unsigned columns = columns_of(tty);
        ::close(tty);
        if (columns)
            return columns;
    }
    if (const char* text = std::getenv("COLUMNS")) {
        char* end = nullptr;
        unsigned long columns = std::strtoul(text, &end, 10);
        // The whole text has to be a number, so "80x" is rejected. strtoul turns "-1" into a huge
        // value, which the upper limit catches.
        if (end != text && *end == '\0' && columns > 0 && columns < 100000)
            return static_cast<unsigned>(columns);
    }
    return 0;
}

// Counts bytes, not characters. With 80 columns a line of 79 bytes stays as it is and one of 80 is
// cut to 79; widths 0 and 1 leave the line alone.
std::string progress_view_t::fitted(std::string line, unsigned columns) {
    if (columns < 2 || line.size() < columns)
        return line;
    line.resize(columns - 1);
    // Never end inside a UTF-8 sequence (a zone's reason text).
    std::size_t end = line.size();
    // Continuation bytes have the form 10xxxxxx. Stepping back over them finds the lead byte, and
    // the sequence is then dropped from there on.
    while (end > 0 && (static_cast<unsigned char>(line[end - 1]) & 0xC0) == 0x80)
        --end;
    if (end > 0 && static_cast<unsigned char>(line[end - 1]) >= 0xC0)
        line.resize(end - 1);
    return line;
}

// Has to run before the caller stores its message, because the forced draw below still shows the
// ending stage from the old values. A repeated stage returns at once, so the rate keeps its
// starting time.
void progress_view_t::enter(stage_t stage, clock_type::time_point now) {
    if (stage == stage_)
        return;
    // Reaching the download stage means the check is done, though its last
    // report may have been dropped as too close to the one before.
    if (stage_ == stage_t::check && stage == stage_t::download)
        check_.set_bytes_checked(check_.bytes_to_check());
    if (terminal_ && drawn_)
        draw(now, true);  // the last state of the stage that ends
    stage_ = stage;
    stage_start_ = now;
    last_report_ = now;
    if (!terminal_) {
        std::fprintf(out_, "stage: %s\n", stage_name(static_cast<int>(stage)));
        std::fflush(out_);
        // Counts the heading as a plain line, so the first status line follows at least a second
        // later.
        last_plain_ = now;
    }
}

void progress_view_t::prepare(const kx::UpdatePrepareProgress& progress, clock_type::time_point now) {
    enter(stage_t::prepare, now);
    skipped_.clear();
    for (const auto& zone : progress.skipped_zones()) {
        if (!skipped_.empty())
            skipped_ += ", ";
        skipped_ += zone.zone_name() + " (" + zone.reason().what() + ")";
    }
    if (!terminal_ && !skipped_.empty()) {
        std::fprintf(out_, "skipped zones: %s\n", skipped_.c_str());
        std::fflush(out_);
    }
    draw(now);
}

void progress_view_t::check(const kx::UpdateCheckProgress& progress, clock_type::time_point now) {
    enter(stage_t::check, now);
    // enter sets this only when the stage changes; later reports of the same stage must move it on
    // too.
    last_report_ = now;
    check_ = progress;
    plain_pending_ = true;
    draw(now);
}

void progress_view_t::download(const kx::UpdateDownloadProgress& progress, clock_type::time_point now) {
    enter(stage_t::download, now);
    last_report_ = now;
    download_ = progress;
    // Tells a real report from the empty message that download_ holds at first.
    has_download_ = true;
    plain_pending_ = true;
    draw(now);
}

std::string progress_view_t::status_line(unsigned columns) const {
    std::string name = stage_name(static_cast<int>(stage_));
    name.resize(name_width, ' ');
    if (stage_ == stage_t::prepare)
        return name + (skipped_.empty() ? "zones ready" : "skipped: " + skipped_);

    // The counts, fullest first.
    std::vector<std::string> counts;
    std::uint64_t done = 0, total = 0;
    double fraction = 0;
    if (stage_ == stage_t::check) {
        done = check_.bytes_checked();
        total = check_.bytes_to_check();
        if (total == 0)
            return name + "nothing to check";
        fraction = fraction_of(done, total);
        counts = {bytes_text(done) + " of " + bytes_text(total) + " checked",
                  bytes_text(done) + " of " + bytes_text(total), percent_text(fraction)};
    } else {
        done = download_.bytes_processed();
        total = download_.bytes_to_process();
        const std::uint32_t files_done = download_.files_processed(), files = download_.files_to_process();
        if (files == 0 && total == 0)
            return name + "no files to download";
        // With no byte total the bar follows the files instead: 3 of 12 files fill a quarter.
        fraction = total ? fraction_of(done, total) : fraction_of(files_done, files);
        const std::string file_count = std::to_string(files_done) + "/" + std::to_string(files);
        counts = {file_count + " files, " + bytes_text(done) + " of " + bytes_text(total), file_count + " files",
                  file_count, percent_text(fraction)};
    }

    std::string rate_text, left_text;
    // Measured to the latest report, not to now, so redrawing between reports does not make the
    // rate sink.
    double elapsed = std::chrono::duration<double>(last_report_ - stage_start_).count();
    // Too short a time gives a meaningless rate, and `done` above zero keeps the rate from being
    // zero in the division below. With 10 of 40 MiB done after 5 s, the rate is 2.0 MiB/s and the
    // text "0:15 left".
    if (elapsed > 0.2 && done > 0) {
        double rate = static_cast<double>(done) / elapsed;
        rate_text = bytes_text(static_cast<std::uint64_t>(rate)) + "/s";
        if (total > done)
            left_text = duration_text(static_cast<double>(total - done) / rate) + " left";
    }
    // Puts the separator before each part that exists, so a missing rate or time leaves no stray
    // comma.
    const auto tail = [&](const char* separator) {
        std::string text;
        for (const std::string* part : {&rate_text, &left_text})
            if (!part->empty())
                text += separator + *part;
        return text;
    };

    // A line as wide as the terminal wraps on some terminals: one column stays free.
    const std::size_t room = columns ? columns - 1 : std::string::npos;
    // Candidates from longest to shortest: each count with commas, then the shortest count with
    // spaces only. The first that fits beside the name is taken; if none does, the last one stays
    // and `fitted` cuts it.
    std::vector<std::string> bodies;
    for (const auto& count : counts)
        bodies.push_back(count + tail(", "));
    bodies.push_back(counts.back() + tail(" "));
    std::string body = bodies.back();
    for (const auto& candidate : bodies)
        if (name.size() + candidate.size() <= room) {
            body = candidate;
            break;
        }
    const std::size_t used = name.size() + body.size() + 3;  // the brackets and a space
    // With 79 columns of room, a name of 9 and a body of 40, 52 are used and 27 remain, so the bar
    // gets its full 24. With 55 columns only 3 remain and the bar is left out. Comparing first
    // avoids an unsigned wrap.
    const std::size_t width = room == std::string::npos ? bar_width
                              : room > used             ? std::min(bar_width, room - used)
                                                        : 0;
    if (width < min_bar_width)
        return name + body;
    return name + bar(fraction, width) + " " + body;
}

void progress_view_t::draw(clock_type::time_point now, bool force) {
    if (!terminal_ || stage_ == stage_t::none)
        return;
    // Set before the time check, so a draw that is skipped leaves a mark for tick to pick up.
    stale_ = true;
    if (!force && drawn_ && now - last_draw_ < std::chrono::milliseconds(50))
        return;
    last_draw_ = now;
    stale_ = false;
    // "\033[K" clears what a longer earlier line left behind.
    const unsigned columns = columns_ ? columns_() : 0;
    std::fprintf(out_, "\r%s\033[K", fitted(status_line(columns), columns).c_str());
    std::fflush(out_);
    drawn_ = true;
}

void progress_view_t::tick(clock_type::time_point now) {
    if (terminal_) {
        // Redraws only when something was held back; the 50 ms limit in draw still applies.
        if (drawn_ && stale_)
            draw(now);
        return;
    }
    // The prepare stage has no counts to repeat, and its skipped zones are written when the
    // message arrives.
    if (!plain_pending_ || stage_ == stage_t::none || stage_ == stage_t::prepare)
        return;
    if (now - last_plain_ < std::chrono::seconds(1))
        return;
    std::fprintf(out_, "%s\n", status_line().c_str());
    std::fflush(out_);
    last_plain_ = now;
    plain_pending_ = false;
}

// Leaves drawn_ set, since that is how resume knows there was a line to bring back. A report in
// between may draw the line again.
void progress_view_t::suspend() {
    if (terminal_ && drawn_) {
        std::fputs("\r\033[K", out_);
        std::fflush(out_);
    }
}

void progress_view_t::resume() {
    if (terminal_ && drawn_)
        draw(clock_type::now(), true);
}

void progress_view_t::finish() {
    auto now = clock_type::now();
    if (terminal_) {
        if (drawn_) {
            // Forced, so the line left on the screen shows the latest stored state even if the
            // previous draw was a moment ago.
            draw(now, true);
            std::fputs("\n", out_);
            // A second call then finds nothing drawn and adds no further newline.
            drawn_ = false;
        }
    } else if (plain_pending_ && stage_ != stage_t::none && stage_ != stage_t::prepare) {
        // Writes news that arrived less than a second after the last plain line and would
        // otherwise be lost.
        std::fprintf(out_, "%s\n", status_line().c_str());
        plain_pending_ = false;
    }
    std::fflush(out_);
}

}  // namespace tavik_tools
