// How tavik-update ends: the exit statuses of its start modes, of failures on either
// link and of a failed start, each with the line it logs, through the real binary.
#include <signal.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "tests/service_test_context.hpp"

namespace {

using namespace tavik_test;
using tavik_tools::service_process_t;
using tavik_tools::start_role_t;

using act_t = std::function<void(service_process_t&, service_world_t&)>;

// A table of endings is played through the real binary: each row starts the service in a role,
// lets an optional script talk to it over its socket, and then compares the exit status and a
// piece of standard error. In the monitor role the script acts as the configuring side and usually
// takes the service's opening messages before it answers; in the client role it sends a mirror
// request or hangs up. The small builders ahead of the table make these messages, and start_with
// wraps a complete answer whose configuration a row can alter. A second test checks that a bad
// descriptor text leaves the socket unused.
struct exit_case_t {
    const char* name;
    start_role_t role;
    // When set, this replaces the descriptor number in the service's environment; when empty, the
    // usual text stays.
    std::optional<std::string> fd_text;
    // Variables put on top of the role's usual environment.
    std::map<std::string, std::optional<std::string>> env;
    // Null means that nothing is sent and the service must end by itself.
    act_t act;
    int status;
    std::string line;  // a line of standard error
};

// The service opens with three messages, each of which may take up to 10 s. Taking them shows that
// it is up before a script goes on.
void take_handshake(service_process_t& service) {
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(service.receive_message<from_service_t>(10s));
}

to_service_t message(to_service_t::MessageTag tag) {
    to_service_t m;
    m.set_tag(tag);
    return m;
}

// The revision has to be above 0 for a valid answer; the row "revision 0" sends this same message
// with 0 to be refused.
to_service_t config_response(const kx::UpdateConfig& config, std::uint32_t revision) {
    to_service_t m = message(to_service_t::GET_CONFIG_RESPONSE);
    *m.mutable_config() = config;
    m.set_config_revision(revision);
    return m;
}

to_service_t uuid_response() {
    to_service_t m = message(to_service_t::GET_SYSTEM_UUID_RESPONSE);
    m.set_system_uuid("0d5e");
    return m;
}

// Answers the handshake with `config`, as ConfigD would.
act_t start_with(std::function<void(kx::UpdateConfig&, service_world_t&)> edit) {
    // edit is captured by copy because the returned function runs long after start_with has ended.
    return [edit](service_process_t& service, service_world_t& world) {
        take_handshake(service);
        kx::UpdateConfig config = world.config();
        // The edit runs before anything is sent, so it can change files in the world as well as
        // the message, and the service sees the result from its first look.
        edit(config, world);
        service.send_message(config_response(config, 1));
        service.send_message(uuid_response());
    };
}

TEST(ServiceExitTest, every_way_of_ending_gives_its_status_and_line) {
    const std::string protocol = "Protocol violation [kx.Error:12]";
    // A descriptor text must be a number from end to end and fit an int: "5 " fails on the blank,
    // and 2147483648 is one more than the largest 32-bit int. These rows end without a script. The
    // zero-length frame is four zero bytes, a length prefix that announces no body.
    const std::vector<exit_case_t> cases = {
        {"monitor descriptor not a number", start_role_t::monitor, "abc", {}, nullptr, 125, "Error: "},
        {"monitor descriptor empty", start_role_t::monitor, "", {}, nullptr, 125, "Error: "},
        {"monitor descriptor with a blank", start_role_t::monitor, "5 ", {}, nullptr, 125, "Error: "},
        {"client descriptor above int", start_role_t::client, "2147483648", {}, nullptr, 125,
         "Notice: Exit with status 125 (Unexpected error)"},
        {"neither variable", start_role_t::none, std::nullopt, {}, nullptr, 1,
         "Cannot run standalone. See tavik-update(1) for details."},
        {"both variables: monitor mode, the client text unread", start_role_t::monitor, std::nullopt,
         {{"COM_TAVIK_CLIENT_FD", "not a number"}},
         [](service_process_t& service, service_world_t&) {
             // Reaching the handshake at all shows that the client variable was not read: its text
             // is no number and would have ended the start with 125.
             take_handshake(service);
             service.close_socket();
         },
         1, "Error: Monitor IPC error: End of file"},
        {"configd closes the socket", start_role_t::monitor, std::nullopt, {},
         [](service_process_t& service, service_world_t&) {
             take_handshake(service);
             // Only the sending direction is closed here, unlike the full close in the row above,
             // yet the service reports the same end of file.
             service.shutdown_write();
         },
         1, "Error: Monitor IPC error: End of file"},
        {"zero-length frame", start_role_t::monitor, std::nullopt, {},
         [](service_process_t& service, service_world_t&) { service.send_bytes(std::string(4, '\0')); }, 1,
         "Error: Monitor IPC error: Invalid IPC message size"},
        {"body that does not parse", start_role_t::monitor, std::nullopt, {},
         [](service_process_t& service, service_world_t&) { service.send_frame("\xff\xff\xff\xff"); }, 1,
         "Error: Invalid IPC message format"},
        {"revision 0", start_role_t::monitor, std::nullopt, {},
         [](service_process_t& service, service_world_t& world) {
             take_handshake(service);
             // The configuration itself is valid, so the revision alone causes the refusal.
             service.send_message(config_response(world.config(), 0));
         },
         12, "Error: GET_CONFIG_RESPONSE: " + protocol},
        {"unexpected response", start_role_t::monitor, std::nullopt, {},
         [](service_process_t& service, service_world_t&) {
             take_handshake(service);
             // The first answer matches a request from the handshake. The second has no request
             // left to answer, and that makes it unexpected.
             service.send_message(uuid_response());
             service.send_message(uuid_response());
         },
         11, "Error: GET_SYSTEM_UUID_RESPONSE: Unexpected IPC message [kx.Error:11]"},
        {"unhandled tag", start_role_t::monitor, std::nullopt, {},
         [](service_process_t& service, service_world_t&) {
             // The opening messages are left unread, because the tag is refused whatever state the
             // handshake is in.
             service.send_message(message(to_service_t::GET_MESHD_RESPONSE));
         },
         11, "Error: GET_MESHD_RESPONSE: Unexpected IPC message [kx.Error:11]"},
        {"empty appinfo", start_role_t::monitor, std::nullopt, {},
         [](service_process_t& service, service_world_t&) {
             // The tag is a known one but its payload is absent, which counts as a protocol
             // violation (12) and not as an unexpected message (11).
             service.send_message(message(to_service_t::APPINFO_NOTIFICATION));
         },
         12, "Error: APPINFO_NOTIFICATION: " + protocol},
        {"unknown user", start_role_t::monitor, std::nullopt, {},
         start_with([](kx::UpdateConfig& c, service_world_t&) {
             // Cleared first so that no other way of naming the user is left over from the world's
             // configuration.
             c.mutable_run_as_user()->Clear();
             c.mutable_run_as_user()->set_name("no-such-user-tavik");
         }),
         125, "Error: getpwnam(\"no-such-user-tavik\"): No such user"},
        {"uid out of range", start_role_t::monitor, std::nullopt, {},
         start_with([](kx::UpdateConfig& c, service_world_t&) { c.mutable_run_as_user()->set_uid(4294967295LL); }),
         60, "Notice: Exit with status 60 (Invalid argument)"},
        {"update directory cannot be made", start_role_t::monitor, std::nullopt, {},
         start_with([](kx::UpdateConfig& c, service_world_t& world) {
             // The parent directory does not exist, and the service is expected to fail rather
             // than create the whole chain.
             c.set_update_dir((world.dir() / "missing" / "update").string());
         }),
         102, "Notice: Exit with status 102 (Invalid configuration)"},
        {"installed list damaged at the first start", start_role_t::monitor, std::nullopt, {},
         start_with([](kx::UpdateConfig&, service_world_t& world) {
             // The list is overwritten before the configuration goes out, so the service's first
             // reading already finds it damaged.
             write_bytes(world.inst().lst_path("BASE"), "not a signed list\n");
         }),
         102, "Notice: Exit with status 102 (Invalid configuration)"},
        {"SIGINT before the configuration", start_role_t::monitor, std::nullopt, {},
         [](service_process_t& service, service_world_t&) {
             take_handshake(service);
             // The signal is sent after the handshake, when the service has asked for its
             // configuration and not yet received one.
             service.send_signal(SIGINT);
         },
         107, "Notice: Termination signal received, exiting..."},
        {"client closes the socket", start_role_t::client, std::nullopt, {},
         [](service_process_t& service, service_world_t&) { service.shutdown_write(); }, 1,
         "Error: Ctl IPC error: End of file"},
        {"mirror directory cannot be made", start_role_t::client, std::nullopt, {},
         [](service_process_t& service, service_world_t& world) {
             // The mirror path lies below a regular file, so no directory can be made there; the
             // error the service ends with is 27.
             const auto file = world.dir().write("a-file", "");
             service.send_message(tavik_tools::ctl_peer_t::mirror_request((file / "mirror").string(), world.config(),
                                                                          "u"));
         },
         27, "Notice: Exit with status 27 (File already exists)"},
        {"mirror request without system_uuid", start_role_t::client, std::nullopt, {},
         [](service_process_t& service, service_world_t& world) {
             auto request = tavik_tools::ctl_peer_t::mirror_request((world.dir() / "mirror").string(), world.config(),
                                                                    "u");
             // The request is otherwise complete, so the missing field is the only possible cause
             // of the failure.
             request.clear_system_uuid();
             service.send_message(request);
         },
         12, "Error: " + protocol},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets a new world and a new process, so a damaged list or an altered
        // configuration does not reach the next one.
        service_world_t world({make_zone("BASE", 1)}, false);
        auto options = service_options(c.role);
        // Both overrides are applied to the role's defaults before the process is made, since the
        // service reads its environment at start.
        options.fd_text = c.fd_text;
        for (const auto& [name, value] : c.env)
            options.env[name] = value;
        service_process_t service(options);
        // An empty std::function is false; calling it would throw.
        if (c.act)
            c.act(service, world);
        // The status is fetched first, so the log is searched once the process has ended and its
        // last line is there.
        EXPECT_EQ(exit_status(service), c.status) << service.stderr_text();
        EXPECT_NE(service.stderr_text().find(c.line), std::string::npos) << service.stderr_text();
        // Nothing but the handshake reached the peer in any of these endings.
        if (c.role == start_role_t::client) {
            // In the client role the service speaks only when asked, so not a single byte may
            // arrive. The monitor role is left out because its opening messages are bytes too.
            EXPECT_EQ(service.receive_bytes(1, 2s), std::nullopt);
        }
    }
}

TEST(ServiceExitTest, a_bad_descriptor_text_never_touches_the_socket) {
    // "7 " would be a usable number without its blank, so it shows that the text is refused as a
    // whole and its leading digits are not taken.
    for (const char* text : {"abc", "", "7 "}) {
        SCOPED_TRACE(text);
        auto options = service_options(start_role_t::monitor);
        options.fd_text = std::string(text);
        // The socket is still set up as usual and only the text naming it is wrong, so the far end
        // can be watched for stray bytes.
        service_process_t service(options);
        EXPECT_EQ(exit_status(service), 125);
        EXPECT_EQ(service.receive_bytes(1, 2s), std::nullopt);  // closed, nothing written
    }
}

}  // namespace
