// Writes the seed corpora of the targets that read what peers send into
// <dir>/<target>: responses as servers and squid send them, URLs of every form
// the client meets, 407 challenges, op scripts of the IPC link, and the
// messages ConfigD and a control client send.
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>

#include <boost/filesystem.hpp>

#include "schemas/configd_update_ipc.pb.h"
#include "schemas/update_ctl_ipc.pb.h"

namespace {

// Creates the directory on demand, so callers only join path parts. Binary mode keeps CR LF pairs
// and NUL bytes as given, and truncation lets a second run replace a seed instead of adding to it.
// A stream that failed to open is still failed after the write, so one check covers both cases.
void write_seed(const boost::filesystem::path& dir, const std::string& name, const std::string& bytes) {
    boost::filesystem::create_directories(dir);
    std::ofstream out((dir / name).string(), std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out)
        throw std::runtime_error("cannot write " + (dir / name).string());
}

// Takes numbers because a literal with a NUL in it would be cut there on its way into std::string.
// Each value keeps only its low 8 bits, so a count such as int(hello.size()) must stay below 256.
std::string bytes(std::initializer_list<int> values) {
    std::string text;
    for (int v : values)
        text += static_cast<char>(v);
    return text;
}

void parser_seeds(const boost::filesystem::path& dir) {
    // Byte 0: cutting mode (bits 0-1), 0xFF repeats (bit 2); byte 1: seed.
    write_seed(dir, "ok", bytes({1, 7}) + "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nServer: nginx\r\n\r\nhello");
    write_seed(dir, "blanks", bytes({0, 0}) + " \r\n http/1.0 407 Proxy Authentication Required\r\n"
                                              "Proxy-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=\"auth\"\r\n"
                                              "Proxy-Authenticate: Basic realm=\"r\"\r\n\r\n");
    write_seed(dir, "no_reason", bytes({3, 66}) + "HTTP/1.1 204\r\n\r\n");
    // The ":" line has neither name nor value, the "X:" line a name only.
    write_seed(dir, "trimmed", bytes({2, 5}) + "HTTP/1.1  301   Moved  \r\n  Location :  http://x/  \r\n:\r\nX:\r\n\r\n");
    std::string many = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 100; ++i)
        many += "H" + std::to_string(i) + ": v\r\n";
    // Each header line brings its own CR LF, so this last pair is the empty line that closes the
    // block of 100 headers, H0 to H99.
    write_seed(dir, "many_headers", bytes({2, 9}) + many + "\r\n");
    // Leading zeros make the numbers long without making them large; 2147483647 is the top of a
    // signed 32-bit integer.
    write_seed(dir, "numbers", bytes({1, 3}) + "HTTP/00000000001.2147483647 00000000200 X\r\n\r\n");
    // 5 is binary 101: cutting mode 1 with bit 2 set, so the 0xFF bytes in the text ask for
    // repeats. The next seed sets the same bit with mode 0.
    write_seed(dir, "long_line", bytes({5, 1}) + "HTTP/1.1 200 OK\r\nX: a" + bytes({0xFF, 255, 0xFF, 1}) + "\r\n\r\n");
    write_seed(dir, "long_reason", bytes({4, 2}) + "HTTP/1.1 200 a" + bytes({0xFF, 200}) + "\r\n\r\n");
}

void url_seeds(const boost::filesystem::path& dir) {
    write_seed(dir, "plain", "http://update.example/dir/file");
    write_seed(dir, "port_query", "https://Update.Example:8443/a/b?x=1&y=2#f");
    write_seed(dir, "host_port", "host:81");
    write_seed(dir, "join", "http://h/dir\nfile");
    // The base ends in a slash and the relative text starts with one, so the joined path holds
    // "//". 99999 lies above the highest TCP port, 65535.
    write_seed(dir, "join_slash", "http://h:99999/dir/\n/stock/ab/cd");
    write_seed(dir, "odd", "://:x/a://b");
}

void proxy_seeds(const boost::filesystem::path& dir) {
    // user, password, target, then one Proxy-Authenticate value per line.
    write_seed(dir, "digest_auth", "user\npass\nhttp://origin:8080/path?q=1\n"
                                   "Digest realm=\"Squid proxy-caching web server\", nonce=\"Rk7QZAAAAACg2XQQ\", "
                                   "qop=\"auth\", stale=false\nBasic realm=\"Squid\"");
    // Without "://" the target is taken as that of a CONNECT, and without qop the answer has no
    // cnonce or nc.
    write_seed(dir, "digest_connect", "u\np\norigin:443\nDigest realm=\"r\", nonce=\"abc\"");
    write_seed(dir, "basic", "a-long-user-name-for-the-proxy\nand-an-even-longer-password-here\nhttp://o/\n"
                             "BASIC REALM=\"x y\"");
    // Only an empty qop or exactly "auth" is answered, so this list must end in a refusal.
    write_seed(dir, "qop_list", "u\np\nhttp://o/f\nDigest realm=\"r\", nonce=\"n\", qop=\"auth,auth-int\"");
    write_seed(dir, "other", "u\np\nhttp://o/f\nNegotiate\n!Basic realm=\"w\"\nBasic");
    // Reading stops at realm="" because a quoted value needs at least one character. Only the
    // Digest word is read, and everything from that realm on, the later one included, counts as
    // unread.
    write_seed(dir, "unparsed", "u\np\nhttp://o/f\nDigest realm=\"\", nonce=a-b, realm=\"later\"");
}

// One frame of the link's wire form.
std::string frame(const std::string& body) {
    // Least significant byte first: "hello" becomes 05 00 00 00 and then its five letters. As n is
    // unsigned, the shift by 24 leaves just the top byte and needs no mask.
    const auto n = static_cast<std::uint32_t>(body.size());
    return bytes({int(n & 0xFF), int(n >> 8 & 0xFF), int(n >> 16 & 0xFF), int(n >> 24)}) + body;
}

void ipc_seeds(const boost::filesystem::path& dir) {
    // Byte 0: maximum size (index) and close on error; then op bytes (op % 9):
    // 0 raw (count, bytes), 1 length (selector), 2 body (count, 0 the rest),
    // 3 send (selector), 4 take (count, 0 all), 5 write fails, 6 peer closes,
    // 7 link closes, 8 close on the next message.
    const std::string hello = frame("\x40\x01x") + frame("hello");
    // The two frames take 4 + 3 and 4 + 5 bytes, so the raw op's count is 16.
    write_seed(dir, "two_frames", bytes({10, 0, int(hello.size())}) + hello + bytes({6}));
    write_seed(dir, "at_limit", bytes({10, 1, 3, 2, 0, 1, 4, 6}));
    // Cuts the 16 bytes into 2, 5 and 9: the first piece stops inside the length field, the second
    // ends exactly where the first frame does.
    write_seed(dir, "split", bytes({7, 0, 2}) + hello.substr(0, 2) + bytes({0, 5}) + hello.substr(2, 5) +
                                 bytes({0, int(hello.size() - 7)}) + hello.substr(7));
    // Three sends come before the first take, which asks for 3 bytes; the takes after it have
    // count 0 and ask for all.
    write_seed(dir, "coalesced_sends", bytes({10, 3, 9, 20, 0, 3, 3, 3, 2, 4, 3, 4, 0, 4, 0, 3, 4}));
    write_seed(dir, "write_fails", bytes({26, 3, 3, 4, 5, 5, 3, 3}));
    write_seed(dir, "big", bytes({15, 1, 3, 2, 0, 3, 3, 4, 0, 1, 4}));
    // Op 8 has to precede the raw bytes, since it acts on the next message.
    write_seed(dir, "close_on_message", bytes({10, 8, 0, int(hello.size())}) + hello);
    write_seed(dir, "zero_length", bytes({10, 1, 0, 0, 9}) + frame("late"));
}

// The link targets' form: each body behind its 16-bit little-endian length.
std::string bodies(std::initializer_list<std::string> list) {
    // Two length bytes limit a body to 65535 bytes; higher bits would be dropped and the bodies
    // after it misread. An empty body is written as 00 00.
    std::string text;
    for (const std::string& body : list)
        text += bytes({int(body.size() & 0xFF), int(body.size() >> 8)}) + body;
    return text;
}

// Partial serialization skips the check for required fields, which lets a message such as
// bad_appinfo be written although it is incomplete.
template <class Message>
std::string body(const Message& message) {
    return message.SerializePartialAsString();
}

// The first byte of a seed says how many requests are open before the bodies arrive. In "answers",
// 0x25 is binary 10 01 01: one configuration, one UUID and two installation requests, the last two
// matched by install and installed.
void configd_seeds(const boost::filesystem::path& dir) {
    using in_t = kx::Configd2UpdateMessage;
    in_t config;
    config.set_tag(in_t::GET_CONFIG_RESPONSE);
    // Calling the mutable accessor is enough to mark the field as present, though the
    // configuration inside stays empty.
    config.mutable_config();
    config.set_config_revision(3);
    in_t uuid;
    uuid.set_tag(in_t::GET_SYSTEM_UUID_RESPONSE);
    uuid.set_system_uuid("6f1c2d3e-0000-4000-8000-00000000cafe");
    in_t install;
    install.set_tag(in_t::INSTALL_UPDATES_RESPONSE);
    install.mutable_error()->set_code(kx::ErrorCode(24));
    in_t installed;
    installed.set_tag(in_t::INSTALL_UPDATES_RESPONSE);
    in_t stop;
    stop.set_tag(in_t::STOP_UPDATE_REQUEST);
    in_t start;
    start.set_tag(in_t::START_UPDATE_REQUEST);
    in_t offline = start;
    offline.set_from("/var/db/offline");
    in_t appinfo;
    appinfo.set_tag(in_t::APPINFO_NOTIFICATION);
    kx::AppInfo* record = appinfo.add_appinfo();
    record->set_app(kx::APP_SCAND);
    record->set_pid(42);
    in_t bad_appinfo;
    bad_appinfo.set_tag(in_t::APPINFO_NOTIFICATION);
    bad_appinfo.add_appinfo();  // its required fields missing: the body does not parse
    in_t meshd;
    meshd.set_tag(in_t::GET_MESHD_RESPONSE);
    // Byte 0: open configuration (bits 0-1), UUID (2-3) and installation (4-5) requests.
    write_seed(dir, "answers", bytes({0x25}) + bodies({body(config), body(uuid), body(install), body(installed),
                                                       body(stop), body(start), body(offline)}));
    // No request is open here, so the UUID answer comes unasked.
    write_seed(dir, "unexpected", bytes({0}) + bodies({body(stop), body(uuid)}));
    in_t revision_0 = config;
    revision_0.set_config_revision(0);
    write_seed(dir, "revision_0", bytes({1}) + bodies({body(revision_0)}));
    // 3 opens three configuration requests, of which only one gets an answer.
    write_seed(dir, "appinfo", bytes({3}) + bodies({body(config), body(appinfo), body(bad_appinfo)}));
    write_seed(dir, "meshd", bytes({0}) + bodies({body(meshd)}));
    write_seed(dir, "empty_frame", bytes({1}) + bodies({body(config), ""}));
}

void ctl_seeds(const boost::filesystem::path& dir) {
    upd::Ctl2UpdateMessage request;
    request.set_tag(upd::Ctl2UpdateMessage::CREATE_MIRROR_REQUEST);
    request.set_path("/var/mirror");
    request.set_system_uuid("6f1c2d3e-0000-4000-8000-00000000cafe");
    request.mutable_config();
    // Copied before the UUID is cleared, so request keeps its own and the two differ in that field
    // alone.
    upd::Ctl2UpdateMessage partial = request;
    partial.clear_system_uuid();
    write_seed(dir, "request", bodies({body(request)}));
    write_seed(dir, "two_requests", bodies({body(request), body(request)}));
    write_seed(dir, "no_uuid", bodies({body(partial)}));
    // Unlike the ConfigD seeds, these start with the first body's length, with no control byte
    // ahead of it.
    write_seed(dir, "garbage", bodies({"\x08\x07", ""}));
}

}  // namespace

// Returns 2 for wrong usage and 1 at the first seed that cannot be written; seeds written before
// that stay on disk.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " DIR\n";
        return 2;
    }
    const boost::filesystem::path root = argv[1];
    try {
        parser_seeds(root / "http_response_parser_fuzz");
        url_seeds(root / "url_fuzz");
        proxy_seeds(root / "proxy_authorization_fuzz");
        ipc_seeds(root / "ipc_link_fuzz");
        configd_seeds(root / "configd_link_fuzz");
        ctl_seeds(root / "ctl_link_fuzz");
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 0;
}
