// tavik_fake_service: a scripted stand-in for tavik-update that speaks both
// protocols the way the service does, so the peers and the runner can be
// tested without the real service. Test-only, single-threaded, blocking.
// FAKE_SERVICE_SCRIPT: "success" (default), "fail" (the run fails with code
// 94), "refuse" (START_UPDATE_RESPONSE with EC_ALREADY_IN_PROGRESS), "crash"
// (exit 1 during the run), "outside" (asks to place a file outside the
// configured directories), "no-statistics" (logs the run's end, as the service
// does, and sends no statistics after it), "hang" (the run never ends). A
// configuration that names base_lst_path gets the zone's list placed too; a
// mirror run logs one removal and two up-to-date files at Notice, as the
// service does.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "schemas/configd_update_ipc.pb.h"
#include "schemas/update_ctl_ipc.pb.h"

namespace {

// The one connection to the peer, shared by read_exact and send. main sets it before either
// protocol starts.
int fd = -1;
volatile sig_atomic_t terminated = 0;
// The SIGTERM handler writes a byte here, and every read waits on it too: a
// signal that lands just before a read would otherwise leave the read
// blocking for ever.
int wake_pipe[2] = {-1, -1};

// Sets the flag before writing the byte, so a poll woken by the pipe finds it set. The pipe is
// non-blocking, so the handler cannot hang on a full one, and a full pipe wakes poll anyway.
void on_sigterm(int) {
    terminated = 1;
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(wake_pipe[1], &byte, 1);
}

// Collects exactly n bytes over as many reads as it takes: 10 bytes may come as 4 and then 6.
// Returns false on end of file, an error or SIGTERM, and the caller looks at terminated to tell
// the last one apart.
bool read_exact(char* data, std::size_t n) {
    while (n) {
        // Rebuilt for each round so that revents starts at zero. After an interrupted poll the
        // test below then sees nothing to read and waits again.
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            return false;
        if (terminated)
            return false;
        if (fds[0].revents == 0)
            continue;
        ssize_t r = ::read(fd, data, n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        data += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// A frame is a 4-byte length in the machine's own byte order, followed by the serialized message.
// False means the stream ended or SIGTERM came; a bad length or an unparsable body ends the
// process instead.
template <class Message>
bool receive(Message& message) {
    std::uint32_t length;
    if (!read_exact(reinterpret_cast<char*>(&length), sizeof(length)))
        return false;
    if (length == 0 || length > 64u * 1024 * 1024) {
        std::cerr << "Error: bad frame length\n";
        std::exit(1);
    }
    std::string body(length, '\0');
    if (!read_exact(body.data(), length))
        return false;
    if (!message.ParseFromString(body)) {
        std::cerr << "Error: Invalid IPC message format\n";
        std::exit(1);
    }
    return true;
}

// Puts the length and the body in one buffer, so 5 bytes of body make a frame of 9, and loops
// because write may take less than it was given. With SIGPIPE ignored in main, a closed peer shows
// up as a failed write and exits with 1.
template <class Message>
void send(const Message& message) {
    std::string body = message.SerializeAsString();
    auto length = static_cast<std::uint32_t>(body.size());
    std::string bytes(reinterpret_cast<const char*>(&length), sizeof(length));
    bytes += body;
    const char* p = bytes.data();
    std::size_t n = bytes.size();
    while (n) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            std::exit(1);
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

using out_t = kx::Update2ConfigdMessage;
using in_t = kx::Configd2UpdateMessage;

out_t tagged(out_t::MessageTag tag) {
    out_t m;
    m.set_tag(tag);
    return m;
}

// Waits for one kind of message and drops application notifications on the way, since monitor
// subscribes to them and they may arrive at any point. Other kinds exit with 11. An idle service
// waits here too, so this is where SIGTERM normally becomes status 107 and a closed connection
// status 1.
in_t expect(in_t::MessageTag tag) {
    in_t m;
    for (;;) {
        if (!receive(m)) {
            std::cerr << (terminated ? "Notice: Exit with status 107 (Process terminated by signal)\n"
                                     : "Error: Monitor IPC error: End of file\n");
            std::exit(terminated ? 107 : 1);
        }
        if (m.tag() == tag)
            return m;
        if (m.tag() != in_t::APPINFO_NOTIFICATION) {
            std::cerr << "Error: unexpected message " << m.tag() << "\n";
            std::exit(11);
        }
    }
}

// Counts 1000 bytes for each file, so one of two files done reads as 1000 of 2000 bytes.
void progress(kx::UpdateDownloadProgress* download, unsigned files, unsigned done) {
    download->set_files_to_process(files);
    download->set_files_processed(done);
    download->set_bytes_to_process(files * 1000);
    download->set_bytes_processed(done * 1000);
}

int monitor(const std::string& script) {
    send(tagged(out_t::SUBSCRIBE_TO_APPINFO));
    send(tagged(out_t::GET_CONFIG_REQUEST));
    send(tagged(out_t::GET_SYSTEM_UUID_REQUEST));
    // The two answers may come in either order: each kind is matched alone.
    in_t config;
    bool have_config = false, have_uuid = false;
    while (!have_config || !have_uuid) {
        in_t m;
        if (!receive(m))
            return 1;
        if (m.tag() == in_t::GET_CONFIG_RESPONSE) {
            config = m;
            have_config = true;
        } else if (m.tag() == in_t::GET_SYSTEM_UUID_RESPONSE) {
            have_uuid = true;
        }
    }
    std::cerr << "Notice: Update 1.0.0.1\n";
    out_t info = tagged(out_t::MY_INFO_NOTIFICATION);
    info.mutable_info();
    info.set_config_revision(config.config_revision());
    send(info);

    for (;;) {
        in_t start = expect(in_t::START_UPDATE_REQUEST);
        out_t response = tagged(out_t::START_UPDATE_RESPONSE);
        if (script == "refuse") {
            response.mutable_error()->set_code(kx::EC_ALREADY_IN_PROGRESS);
            send(response);
            continue;
        }
        send(response);
        out_t check = tagged(out_t::UPDATE_PROGRESS_NOTIFICATION);
        check.mutable_check()->set_bytes_to_check(4000);
        check.mutable_check()->set_bytes_checked(4000);
        send(check);
        if (script == "hang") {
            ::pause();
            return 0;
        }
        if (script == "crash") {
            std::cerr << "Error: the fake service crashes\n";
            return 1;
        }
        for (unsigned done = 0; done <= 2; ++done) {
            out_t download = tagged(out_t::UPDATE_PROGRESS_NOTIFICATION);
            progress(download.mutable_download(), 2, done);
            send(download);
            ::usleep(50000);
        }
        const auto& c = config.config();
        std::string staged = c.update_dir() + "/staged.avc";
        std::ofstream(staged) << "fresh bytes\n";
        out_t install = tagged(out_t::INSTALL_UPDATES_REQUEST);
        auto* item = install.mutable_install()->add_to_place();
        item->set_source(staged);
        item->set_destination(script == "outside" ? c.update_dir() + "/../elsewhere.avc"
                                                  : c.virus_base_dir() + "/placed.avc");
        if (!c.base_lst_path().empty()) {
            const std::string list = c.update_dir() + "/version2.lst.BASE";
            std::ofstream(list) << "signed list\n";
            auto* lst = install.mutable_install()->add_to_place();
            lst->set_source(list);
            lst->set_destination(c.base_lst_path());
        }
        install.mutable_install()->add_to_remove(c.virus_base_dir() + "/old.avc");
        install.mutable_install()->add_up_to_date(c.virus_base_dir() + "/current.avc");
        send(install);
        in_t answer = expect(in_t::INSTALL_UPDATES_RESPONSE);
        if (answer.has_error() || script == "fail") {
            out_t error = tagged(out_t::UPDATE_ERROR_NOTIFICATION);
            error.mutable_error()->set_code(answer.has_error() ? answer.error().code() : kx::EC_NO_UPDATE_SERVERS);
            error.mutable_error()->set_what(answer.has_error()
                                                ? "cannot install updates: " + answer.error().what()
                                                : "No update servers available [kx.Error:94]");
            send(error);
        }
        if (script == "no-statistics") {
            std::cerr << "Info: Update finished successfully" << std::endl;
            continue;
        }
        out_t stat = tagged(out_t::MY_STAT_NOTIFICATION);
        stat.mutable_stat()->set_bytes_sent(100);
        stat.mutable_stat()->set_bytes_received(2000);
        stat.mutable_stat()->set_requests_out(1);
        send(stat);
    }
}

int client() {
    upd::Ctl2UpdateMessage request;
    if (!receive(request))
        return 1;
    upd::Update2CtlMessage download;
    download.set_tag(upd::Update2CtlMessage::DOWNLOAD_PROGRESS);
    progress(download.mutable_download_progress(), 3, 3);
    send(download);
    const auto& c = request.config();
    if (!c.has_log_level() || c.log_level() <= kx::LOG_LEVEL_NOTICE)
        std::cerr << "Notice: File \"a.avc\" is up to date\nNotice: File \"b.avc\" is up to date\n"
                     "Notice: Removing outdated file: \"old.avc\"\n";
    upd::Update2CtlMessage finished;
    finished.set_tag(upd::Update2CtlMessage::FINISHED);
    finished.mutable_error()->set_code(kx::EC_OK);
    finished.mutable_error()->set_what("Success");
    send(finished);
    return 0;
}

}  // namespace

int main() {
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    // The pipe has to exist before the handler is installed, or an early SIGTERM would write to
    // descriptor -1 and wake nobody.
    if (::pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::cerr << "Error: pipe: " << std::strerror(errno) << "\n";
        return 1;
    }
    action.sa_handler = on_sigterm;
    ::sigaction(SIGTERM, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    const char* script = std::getenv("FAKE_SERVICE_SCRIPT");
    // The monitor role is taken if both variables are set. With neither, there is no peer to talk
    // to and the result is 1.
    if (const char* monitor_fd = std::getenv("COM_TAVIK_MONITOR")) {
        fd = std::atoi(monitor_fd);
        return monitor(script ? script : "success");
    }
    if (const char* client_fd = std::getenv("COM_TAVIK_CLIENT_FD")) {
        fd = std::atoi(client_fd);
        return client();
    }
    return 1;
}
