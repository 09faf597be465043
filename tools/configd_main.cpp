// tavik_configd: runs one update of tavik-update by hand. Plays ConfigD (or,
// with --mirror, the control client), shows the progress, installs the result
// and prints a summary. Single-threaded apart from the capture of the
// service's standard error.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/program_options.hpp>
#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/text_format.h>

#include "tools/config_check.hpp"
#include "tools/configd_peer.hpp"
#include "tools/progress_view.hpp"
#include "tools/run_log.hpp"

namespace fs = boost::filesystem;
namespace po = boost::program_options;
using namespace tavik_tools;

namespace {

// The runner's own exit statuses.
enum runner_status_t {
    run_succeeded = 0,
    run_failed = 1,
    bad_usage = 2,
    service_broke = 3,
    // The run ended well but no zone took part: nothing was checked, and a
    // script must not take that for an up-to-date installation.
    no_zone_took_part = 4,
    interrupted = 130,
};

// Set by SIGINT and SIGTERM; the run is stopped at the next tick.
volatile std::sig_atomic_t stop_signal = 0;

void on_stop_signal(int signal) {
    stop_signal = signal;
}

// Thrown at a tick after Ctrl-C: ends the exchange like a time-out.
struct interrupted_t {};

const char* usage_text =
    "Usage: tavik_configd [options] CONFIG\n"
    "Starts tavik-update, plays ConfigD's side for one update run with the kx.UpdateConfig\n"
    "in protobuf text format in CONFIG, installs the result and prints a summary.\n";

struct settings_t {
    std::string config_file;
    std::string program;
    std::string offline;
    std::string mirror;
    std::string log_level;
    std::string progress = "auto";
    std::string system_uuid = "8f0c1b8e-0d3a-4c55-9a57-3d1b2c4e5f60";
    unsigned timeout = 600;
    // The threshold of the service's lines shown on our standard error; the
    // service itself logs everything when its log comes to us.
    kx::LogLevel shown_level = kx::LOG_LEVEL_DEBUG;
    bool log_to_us = false;
};

// std::exit does not unwind the callers, so this may be called only while no service runs. main
// and read_config call it before a session_t exists.
[[noreturn]] void fail_usage(const std::string& text) {
    std::cerr << "tavik_configd: " << text << "\n" << "Try 'tavik_configd --help'.\n";
    std::exit(bad_usage);
}

// The service to start: --program, then $TAVIK_UPDATE_PROGRAM, then the one
// installed beside this program, then the one of the build tree.
std::string find_program(const std::string& given) {
    if (!given.empty())
        return given;
    if (const char* env = std::getenv("TAVIK_UPDATE_PROGRAM"))
        return env;
    // With the error_code form a link that cannot be read does not throw, and the search goes on
    // to the next candidate.
    boost::system::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && fs::exists(self.parent_path() / "tavik-update"))
        return (self.parent_path() / "tavik-update").string();
#ifdef TAVIK_UPDATE_BUILD_PROGRAM
    return TAVIK_UPDATE_BUILD_PROGRAM;
#else
    return "tavik-update";
#endif
}

kx::UpdateConfig read_config(settings_t& settings) {
    if (auto fault = config_check_t::check_file(settings.config_file))
        fail_usage(*fault);
    std::ifstream in(settings.config_file);
    if (!in)
        fail_usage("cannot read " + settings.config_file);
    std::stringstream text;
    text << in.rdbuf();

    struct collector_t : google::protobuf::io::ErrorCollector {
        std::string errors;
        void AddError(int line, int column, const std::string& message) override {
            // A fault of the whole message (a required field left out) has no position.
            if (line < 0)
                errors += message + "\n";
            else
                errors += "line " + std::to_string(line + 1) + ", column " + std::to_string(column + 1) + ": " +
                          message + "\n";
        }
    } collector;
    google::protobuf::TextFormat::Parser parser;
    parser.RecordErrorsTo(&collector);
    kx::UpdateConfig config;
    if (!parser.ParseFromString(text.str(), &config))
        fail_usage(settings.config_file + " is not a valid kx.UpdateConfig:\n" + collector.errors);
    if (auto fault = config_check_t::check(config, settings.config_file))
        fail_usage(*fault);

    if (!settings.log_level.empty()) {
        kx::LogLevel level;
        std::string name = settings.log_level;
        for (auto& c : name)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (!kx::LogLevel_Parse("LOG_LEVEL_" + name, &level))
            fail_usage("unknown log level " + settings.log_level +
                       " (debug, info, notice, warning or error)");
        config.set_log_level(level);
    }
    if (config.has_log_level())
        settings.shown_level = config.log_level();
    // One run, started by us: no schedule of the service's own.
    config.set_update_interval(0);
    kx::Log stderr_log;
    stderr_log.set_type(kx::Log::STDERR);
    if (!config.has_actual_log())
        *config.mutable_actual_log() = stderr_log;
    if (!config.has_log())
        *config.mutable_log() = stderr_log;
    if (!config.has_run_as_user())
        config.mutable_run_as_user()->set_uid(static_cast<std::int64_t>(::geteuid()));
    // What each zone and server did is told only at Debug: with the log on
    // our standard error we take it all and show the chosen level.
    const auto& log = settings.mirror.empty() ? config.actual_log() : config.log();
    settings.log_to_us = log.type() == kx::Log::STDERR;
    if (settings.log_to_us)
        config.set_log_level(kx::LOG_LEVEL_DEBUG);
    if (auto fault = config_check_t::check_directories(config, !settings.mirror.empty()))
        fail_usage(*fault);
    return config;
}

// Standard output is a terminal, or a pipe (into tee or a pager) from a run
// started at one: the bar then reaches a person who watches it.
bool output_reaches_terminal() {
    if (::isatty(STDOUT_FILENO) == 1)
        return true;
    struct stat out {};
    return ::fstat(STDOUT_FILENO, &out) == 0 && S_ISFIFO(out.st_mode) && ::isatty(STDERR_FILENO) == 1;
}

// Where the progress goes: standard output, or nowhere with --progress none.
std::FILE* progress_stream(const settings_t& settings) {
    if (settings.progress != "none")
        return stdout;
    // Opened once and held until the program ends. The view needs some stream, so a failed open
    // falls back to standard output.
    static std::FILE* null_stream = std::fopen("/dev/null", "w");
    return null_stream ? null_stream : stdout;
}

// Prefers the error's own text: code 94 with the text "No update servers available" starts with
// that text, followed by the code and the code's general text in brackets. Without a text of its
// own the general one stands in both places.
std::string plain_error(const kx::Error& error) {
    std::string text = error.has_what() && !error.what().empty() ? error.what() : error_code_text(error.code());
    return text + " (code " + std::to_string(error.code()) + ": " + error_code_text(error.code()) + ")";
}

std::string exit_text(const exit_status_t& status) {
    if (status.signal)
        return std::string("killed by signal ") + ::strsignal(status.signal);
    return "exit status " + std::to_string(status.status) + " (" + error_code_text(status.status) + ")";
}

// The level of one of the service's lines, from its "<Level>: " prefix;
// 0 for a line without one (shown always).
int line_level(const std::string& line) {
    static const char* const names[] = {"Debug: ", "Info: ", "Notice: ", "Warning: ", "Error: "};
    for (int level = kx::LOG_LEVEL_DEBUG; level <= kx::LOG_LEVEL_ERROR; ++level) {
        const std::string prefix = names[level - kx::LOG_LEVEL_DEBUG];
        if (line.compare(0, prefix.size(), prefix) == 0)
            return level;
    }
    return 0;
}

// Writes what the service logged since the last call to our stderr, whole
// lines at or above the shown level, with the bar out of the way; everything
// also goes to the run's log reader.
class log_relay_t {
public:
    log_relay_t(service_process_t& service, progress_view_t& view, run_log_t& log, int shown_level)
        : service_(service), view_(view), log_(log), shown_level_(shown_level) {}
    // `all` at the end: a last line without its line feed is shown too.
    void relay(bool all = false) {
        const std::string text = service_.stderr_text(read_);
        read_ += text.size();
        log_.feed(text);
        pending_ += text;
        std::string shown;
        std::size_t start = 0;
        for (;;) {
            auto end = pending_.find('\n', start);
            if (end == std::string::npos)
                break;
            shown += shown_line(pending_.substr(start, end - start + 1));
            start = end + 1;
        }
        pending_.erase(0, start);
        // At the end a last line without its line feed is shown too.
        if (all && !pending_.empty()) {
            shown += shown_line(pending_ + "\n");
            pending_.clear();
        }
        if (shown.empty())
            return;
        view_.suspend();
        std::fwrite(shown.data(), 1, shown.size(), stderr);
        std::fflush(stderr);
        view_.resume();
    }

private:
    std::string shown_line(const std::string& line) const {
        const int level = line_level(line);
        return level == 0 || level >= shown_level_ ? line : std::string();
    }

    service_process_t& service_;
    progress_view_t& view_;
    run_log_t& log_;
    int shown_level_;
    std::size_t read_ = 0;
    std::string pending_;  // the start of a line not yet complete
};

// What a run changed, as far as the runner can know it; an empty field is
// not known and not printed as a number.
struct changes_t {
    std::optional<std::string> placed;
    std::optional<std::size_t> removed;
    std::optional<std::size_t> up_to_date;
};

std::string counted(std::size_t n, const std::string& thing) {
    return std::to_string(n) + " " + thing + (n == 1 ? "" : "s");
}

// "12 (9 files and 3 lists)": a run places the zones' lists (and, after a
// fall-back, their server lists) beside the downloaded files, so the count
// says so to read right against "Downloaded".
std::string placed_text(const std::vector<kx::InstallItem>& placed, const kx::UpdateConfig& config) {
    std::set<fs::path> lists, server_lists;
    const auto* descriptor = config.GetDescriptor();
    for (int i = 0; i < descriptor->field_count(); ++i) {
        const auto* field = descriptor->field(i);
        if (field->type() != google::protobuf::FieldDescriptor::TYPE_STRING || field->is_repeated())
            continue;
        const std::string path = config.GetReflection()->GetString(config, field);
        const auto ends = [&](const std::string& end) {
            return field->name().size() > end.size() &&
                   field->name().compare(field->name().size() - end.size(), end.size(), end) == 0;
        };
        if (path.empty())
            continue;
        if (ends("_lst_path"))
            lists.insert(fs::path(path).lexically_normal());
        else if (ends("_zsl_path") || ends("_zone_ini_path"))
            server_lists.insert(fs::path(path).lexically_normal());
    }
    std::size_t list_count = 0, server_list_count = 0;
    for (const auto& item : placed) {
        const fs::path destination = fs::path(item.destination()).lexically_normal();
        list_count += lists.count(destination);
        server_list_count += server_lists.count(destination);
    }
    if (list_count + server_list_count == 0)
        return std::to_string(placed.size());
    std::vector<std::string> parts{counted(placed.size() - list_count - server_list_count, "file")};
    if (list_count)
        parts.push_back(counted(list_count, "list"));
    if (server_list_count)
        parts.push_back(counted(server_list_count, "server list"));
    std::string text = std::to_string(placed.size()) + " (";
    for (std::size_t i = 0; i < parts.size(); ++i)
        text += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
    return text + ")";
}

// A mirror run removes outdated files itself and tells no one but its log:
// its Notice lines are counted when the log reaches our standard error.
changes_t mirror_changes(const kx::UpdateConfig& config, const std::string& log) {
    changes_t changes;
    if (config.log().type() != kx::Log::STDERR || (config.has_log_level() && config.log_level() > kx::LOG_LEVEL_NOTICE))
        return changes;  // the service's log goes elsewhere
    std::size_t removing = 0, failed = 0, up_to_date = 0;
    std::istringstream lines(log);
    const auto starts = [](const std::string& line, const std::string& start) { return line.rfind(start, 0) == 0; };
    for (std::string line; std::getline(lines, line);) {
        const std::string current_end = " is up to date";
        if (starts(line, "Notice: File ") && line.size() > current_end.size() &&
            line.compare(line.size() - current_end.size(), current_end.size(), current_end) == 0)
            ++up_to_date;
        else if (starts(line, "Notice: Removing outdated file: "))
            ++removing;
        else if (starts(line, "Warning: Failed to remove outdated file: "))
            ++failed;
    }
    changes.removed = removing - std::min(failed, removing);
    changes.up_to_date = up_to_date;
    return changes;
}

// The control protocol carries no statistics, so a mirror run has no network line.
void print_summary(const std::string& result, const changes_t& changes, const progress_view_t& view, double seconds,
                   bool with_statistics = true) {
    std::printf("Result: %s\n", result.c_str());
    if (changes.placed)
        std::printf("Placed: %s\n", changes.placed->c_str());
    if (changes.removed && changes.up_to_date)
        std::printf("Removed: %zu\nUp to date: %zu\n", *changes.removed, *changes.up_to_date);
    else
        std::printf("Removed, up to date: not known (a mirror run names them only in its own log)\n");
    const auto& download = view.last_download();
    std::printf("Downloaded: %u files, %u bytes\n", view.downloaded() ? download.files_processed() : 0u,
                view.downloaded() ? download.bytes_processed() : 0u);
    if (with_statistics)
        std::printf("Network: %llu bytes received\n", static_cast<unsigned long long>(view.network_bytes()));
    std::printf("Time: %.1f s\n", seconds);
    std::fflush(stdout);
}

// Ends the service that we started and reports how it went.
std::optional<exit_status_t> stop_service(service_process_t& service, log_relay_t& relay) {
    service.send_signal(SIGTERM);
    auto status = service.wait_exit(std::chrono::seconds(15));
    if (!status) {
        service.send_signal(SIGKILL);
        status = service.wait_exit(std::chrono::seconds(5));
    }
    service.wait_stderr_end(std::chrono::seconds(2));
    relay.relay(true);
    return status;
}

// One started service, the view of its progress and the relay of its log.
struct session_t {
    session_t(const settings_t& settings, const kx::UpdateConfig& config, start_role_t role, bool terminal)
        : service(service_options(settings, role)),
          view(progress_stream(settings), terminal,
               [stream = progress_stream(settings)] { return progress_view_t::terminal_columns(stream); }),
          log(config.network_timeout() / 1000.0),
          relay(service, view, log, settings.shown_level) {}

    static service_options_t service_options(const settings_t& settings, start_role_t role) {
        service_options_t options;
        options.program = find_program(settings.program);
        options.role = role;
        return options;
    }

    void show(const kx::UpdatePrepareProgress* prepare, const kx::UpdateCheckProgress* check,
              const kx::UpdateDownloadProgress* download) {
        relay.relay();
        if (prepare)
            view.prepare(*prepare);
        if (check)
            view.check(*check);
        if (download)
            view.download(*download);
        view.tick();
    }
    void tick() {
        relay.relay();
        view.tick();
        if (stop_signal)
            throw interrupted_t();
    }
    int service_ended(const char* when) {
        view.finish();
        auto status = service.wait_exit(std::chrono::seconds(10));
        // The reader may not yet have the service's last lines when its exit
        // is seen: they are what says why it ended.
        service.wait_stderr_end(std::chrono::seconds(2));
        relay.relay(true);
        if (stop_signal)
            return report_interrupted();
        std::string why = log.last_error().empty() ? "" : ": " + log.last_error();
        std::printf("Result: the service ended %s: %s%s\n", when,
                    status ? exit_text(*status).c_str() : "it closed the socket", why.c_str());
        return service_broke;
    }
    int report_interrupted() {
        std::printf("Result: interrupted by %s; the service was stopped\n",
                    stop_signal == SIGINT ? "Ctrl-C" : ::strsignal(stop_signal));
        std::fflush(stdout);
        return interrupted;
    }

    service_process_t service;
    progress_view_t view;
    run_log_t log;
    log_relay_t relay;
};

// Runs one run's exchange; a run that does not end in time and a service that
// breaks the protocol end here, with the service stopped.
int guarded(session_t& session, const settings_t& settings, const std::function<int ()>& body) {
    try {
        return body();
    } catch (const interrupted_t&) {
        session.view.finish();
        stop_service(session.service, session.relay);
        return session.report_interrupted();
    } catch (const peer_timeout_t&) {
        session.view.finish();
        stop_service(session.service, session.relay);
        std::printf("Result: no end of the run within %u s\n", settings.timeout);
        return run_failed;
    } catch (const std::exception& e) {
        session.view.finish();
        stop_service(session.service, session.relay);
        std::printf("Result: the service broke the protocol: %s\n", e.what());
        return service_broke;
    }
}

double seconds_since(std::chrono::steady_clock::time_point start,
                     std::chrono::steady_clock::time_point end = std::chrono::steady_clock::now()) {
    return std::chrono::duration<double>(end - start).count();
}

struct zone_report_t {
    std::vector<std::string> took_part;
    std::vector<std::pair<std::string, std::string>> skipped;  // zone, why
};

// Zones the configuration leaves out never reach the service's log; the
// service tells the others.
zone_report_t zone_report(const kx::UpdateConfig& config, const run_log_t& log, bool mirror) {
    zone_report_t report;
    if (!mirror)
        for (const char* kind : {"BASE", "VERSION", "KXS", "ANTISPAM"})
            if (auto why = config_check_t::zone_left_out(config, kind))
                report.skipped.emplace_back(kind, *why);
    for (const auto& zone : log.zones())
        report.took_part.push_back(zone.name);
    for (const auto& skipped : log.skipped())
        report.skipped.push_back(skipped);
    return report;
}

// Which zones took part and, after a failure, what each failed zone's servers did.
void print_zones(const zone_report_t& report, const run_log_t& log, bool failed, const kx::UpdateConfig& config) {
    std::string names;
    for (const auto& name : report.took_part)
        names += (names.empty() ? "" : ", ") + name;
    std::printf("Zones: %s\n", names.empty() ? "none took part" : names.c_str());
    for (const auto& [zone, why] : report.skipped)
        std::printf("Skipped %s: %s\n", zone.c_str(), why.c_str());
    if (!failed)
        return;
    std::string proxy;
    if (config.has_proxy() && config.proxy().type() == kx::Proxy::PROXY_TYPE_HTTP)
        proxy = " through proxy " + config.proxy().host() + ":" + std::to_string(config.proxy().port());
    for (const auto& zone : log.zones()) {
        if (!zone.failed)
            continue;
        if (zone.attempts.empty()) {
            std::printf("Zone %s failed (its servers are in the service's Debug log)\n", zone.name.c_str());
            continue;
        }
        std::printf("Zone %s failed; servers tried%s:\n", zone.name.c_str(), proxy.c_str());
        for (const auto& attempt : zone.attempts)
            std::printf("  %s: %s\n", attempt.url.c_str(), attempt.cause.c_str());
    }
    std::fflush(stdout);
}

int run_monitor(const settings_t& settings, const kx::UpdateConfig& config, bool terminal) {
    session_t session(settings, config, start_role_t::monitor, terminal);
    configd_settings_t peer_settings;
    peer_settings.config = config;
    peer_settings.system_uuid = settings.system_uuid;
    configd_peer_t configd(session.service, peer_settings);

    configd_observer_t observer;
    observer.on_message = [&](const from_service_t& m) {
        if (m.tag() == from_service_t::MY_STAT_NOTIFICATION)
            session.view.received(m.stat().bytes_received());
        bool progress = m.tag() == from_service_t::UPDATE_PROGRESS_NOTIFICATION;
        session.show(progress && m.has_prepare() ? &m.prepare() : nullptr,
                     progress && m.has_check() ? &m.check() : nullptr,
                     progress && m.has_download() ? &m.download() : nullptr);
    };
    observer.on_tick = [&] { session.tick(); };
    observer.run_succeeded = [&] {
        session.relay.relay();
        return session.log.run_ended();
    };

    return guarded(session, settings, [&]() -> int {
        auto ready = configd.serve_until(
            [](const from_service_t& m) { return m.tag() == from_service_t::MY_INFO_NOTIFICATION; },
            std::chrono::seconds(60), observer);
        if (!ready)
            return session.service_ended("before it was ready");
        auto start = std::chrono::steady_clock::now();
        auto outcome = configd.run_update(
            settings.offline.empty() ? std::nullopt : std::optional<std::string>(settings.offline),
            std::chrono::seconds(settings.timeout), observer);
        if (!outcome.ended)
            return session.service_ended("during the run");
        session.view.finish();
        double seconds = seconds_since(start, outcome.installed_at.value_or(std::chrono::steady_clock::now()));
        changes_t changes{std::string("0"), 0, 0};
        const bool changed = outcome.install && !(outcome.install->placed.empty() &&
                                                  outcome.install->removed.empty() &&
                                                  outcome.install->up_to_date.empty());
        if (outcome.install) {
            changes.placed = placed_text(outcome.install->placed, config);
            changes.removed = outcome.install->removed.size();
            changes.up_to_date = outcome.install->up_to_date.size();
        }
        stop_service(session.service, session.relay);
        // The run may end before the statistics of its last second arrive.
        if (session.log.network_received() > session.view.network_bytes())
            session.view.received(session.log.network_received() - session.view.network_bytes());
        const zone_report_t zones = zone_report(config, session.log, false);
        std::string result = "success";
        int status = run_succeeded;
        if (outcome.error) {
            result = (outcome.started ? "update failed: " : "update did not start: ") + plain_error(*outcome.error);
            status = run_failed;
        } else if (settings.log_to_us && zones.took_part.empty() && !changed) {
            result = "nothing updated: no zone took part";
            status = no_zone_took_part;
        }
        print_summary(result, changes, session.view, seconds);
        if (!zones.took_part.empty() || status == no_zone_took_part)
            print_zones(zones, session.log, outcome.error.has_value(), config);
        return status;
    });
}

int run_mirror(const settings_t& settings, const kx::UpdateConfig& config, bool terminal) {
    session_t session(settings, config, start_role_t::client, terminal);
    ctl_peer_t client(session.service);

    ctl_observer_t observer;
    observer.on_message = [&](const upd::Update2CtlMessage& m) {
        session.show(m.has_prepare_progress() ? &m.prepare_progress() : nullptr,
                     m.has_check_progress() ? &m.check_progress() : nullptr,
                     m.has_download_progress() ? &m.download_progress() : nullptr);
    };
    observer.on_tick = [&] { session.tick(); };

    boost::system::error_code ec;
    fs::path target = fs::absolute(settings.mirror, ec);
    return guarded(session, settings, [&]() -> int {
        auto start = std::chrono::steady_clock::now();
        auto outcome = client.run_mirror(target.string(), config, settings.system_uuid,
                                         std::chrono::seconds(settings.timeout), observer);
        if (!outcome.finished)
            return session.service_ended("without a result");
        session.view.finish();
        double seconds = seconds_since(start);
        session.service.wait_exit(std::chrono::seconds(15));
        session.service.wait_stderr_end(std::chrono::seconds(2));
        session.relay.relay(true);
        std::size_t files = session.view.downloaded() ? session.view.last_download().files_processed() : 0;
        bool ok = outcome.finished->code() == kx::EC_OK;
        const zone_report_t zones = zone_report(config, session.log, true);
        std::string result =
            ok ? "success, mirror in " + target.string() : "mirror failed: " + plain_error(*outcome.finished);
        int status = ok ? run_succeeded : run_failed;
        if (ok && settings.log_to_us && zones.took_part.empty() && files == 0) {
            result = "nothing mirrored: no zone took part";
            status = no_zone_took_part;
        }
        // The files land straight in the mirror with its lists, uncounted:
        // "Downloaded" says what is known.
        print_summary(result, mirror_changes(config, session.service.stderr_text()), session.view, seconds, false);
        if (!zones.took_part.empty() || status == no_zone_took_part)
            print_zones(zones, session.log, !ok, config);
        return status;
    });
}

}  // namespace

int main(int argc, char** argv) {
    // A reader that went away must not kill us before we reap the service.
    ::signal(SIGPIPE, SIG_IGN);
    // Ctrl-C stops the run, the service and us in order, with one line.
    struct sigaction stop {};
    stop.sa_handler = on_stop_signal;
    sigemptyset(&stop.sa_mask);
    ::sigaction(SIGINT, &stop, nullptr);
    ::sigaction(SIGTERM, &stop, nullptr);
    settings_t settings;
    po::options_description visible("Options");
    visible.add_options()
        ("help,h", "print this text")
        ("version", "print the version and exit")
        ("offline", po::value(&settings.offline)->value_name("DIR"),
         "update from the directory DIR instead of the update servers")
        ("mirror", po::value(&settings.mirror)->value_name("DIR"),
         "play the control client: build a mirror of the updates in DIR")
        ("log-level", po::value(&settings.log_level)->value_name("LEVEL"),
         "the service's log threshold: debug, info, notice, warning or error")
        ("progress", po::value(&settings.progress)->value_name("MODE"),
         "auto (a bar when the output reaches a terminal, also through a pipe), bar, plain or none")
        ("program", po::value(&settings.program)->value_name("PATH"), "the tavik-update to start")
        ("system-uuid", po::value(&settings.system_uuid)->value_name("UUID"), "the UUID to hand out")
        ("timeout", po::value(&settings.timeout)->value_name("SECONDS"),
         "give up on a run after this long (default 600)");
    po::options_description all;
    all.add(visible).add_options()("config", po::value(&settings.config_file));
    po::positional_options_description positional;
    positional.add("config", 1);
    po::variables_map vm;
    try {
        po::store(po::command_line_parser(argc, argv).options(all).positional(positional).run(), vm);
        po::notify(vm);
    } catch (const po::error& e) {
        fail_usage(e.what());
    }
    if (vm.count("help")) {
        std::cout << usage_text << "\n" << visible;
        return 0;
    }
    if (vm.count("version")) {
        std::cout << "tavik_configd (tavik-update) " << TAVIK_PROJECT_VERSION << "\n";
        return 0;
    }
    if (settings.config_file.empty())
        fail_usage("no configuration file given");
    if (!settings.offline.empty() && !settings.mirror.empty())
        fail_usage("--offline and --mirror exclude each other");
    bool terminal;
    if (settings.progress == "auto")
        terminal = output_reaches_terminal();
    else if (settings.progress == "bar")
        terminal = true;
    else if (settings.progress == "plain" || settings.progress == "none")
        terminal = false;
    else
        fail_usage("unknown progress mode " + settings.progress);

    kx::UpdateConfig config = read_config(settings);
    if (!settings.mirror.empty())
        return run_mirror(settings, config, terminal);
    return run_monitor(settings, config, terminal);
}
