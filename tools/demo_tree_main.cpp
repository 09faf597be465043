// tavik_demo_tree: the demo's signed update server and installed sides.
//   init DIR PORT [--files N]      server tree (three zones), two installations, their configurations
//   change DIR [--changed K]       K files of every zone get new contents on the server
//   verify DIR INSTALL             the installation's files equal the server's by digest
// Writes with the development key; single-threaded, run by scripts/demo.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <google/protobuf/text_format.h>

#include "schemas/update_config.pb.h"
#include "tests/fixtures/server_tree.hpp"

namespace fs = boost::filesystem;
using tavik_test::fixture_file_t;
using tavik_test::fixture_zone_t;
using tavik_test::installation_t;

namespace {

// file_name treats whatever is not BASE or KXS as the anti-spam zone, so a further kind needs its
// own branch there. The kinds also need different lengths, because file_content mixes the length
// into its seed.
const std::vector<std::string> kinds{"BASE", "KXS", "ANTISPAM"};

// What init chose, kept beside the tree so later commands rebuild the same zones.
struct tree_state_t {
    unsigned files = 120;     // per zone
    // Counted from file 0, so 3 means files 0, 1 and 2. Zero means the tree is still as init wrote
    // it.
    unsigned changed = 0;     // files of each zone changed on the server
    unsigned port = 0;
};

fs::path state_file(const fs::path& dir) { return dir / "tree.state"; }

// One line of three numbers, which load reads back in the same order: a default tree on port 8080
// is saved as "120 0 8080".
void save(const fs::path& dir, const tree_state_t& state) {
    std::ofstream out(state_file(dir).string());
    out << state.files << " " << state.changed << " " << state.port << "\n";
    if (!out)
        throw std::runtime_error("cannot write " + state_file(dir).string());
}

tree_state_t load(const fs::path& dir) {
    tree_state_t state;
    std::ifstream in(state_file(dir).string());
    // A state file that cannot be opened fails this extraction too, so a missing and a damaged
    // file give the same message.
    if (!(in >> state.files >> state.changed >> state.port))
        throw std::runtime_error("no demo tree in " + dir.string() + " (run init first)");
    return state;
}

std::string file_name(const std::string& kind, unsigned i) {
    char text[32];
    if (kind == "BASE")
        std::snprintf(text, sizeof(text), "base%03u.avc", i);
    else if (kind == "KXS")
        std::snprintf(text, sizeof(text), "kxs%03u.dat", i);
    else
        std::snprintf(text, sizeof(text), "rules%03u.kwo", i);  // the anti-spam directory takes *.kwo
    return text;
}

// Text-like, so the packed copies are smaller; 1 to 40 KiB.
std::string file_content(const std::string& kind, unsigned i, unsigned generation) {
    // The generation is left out of the seed on purpose of the result: a changed file keeps its
    // size and its values, and differs from the old one in the generation number on its lines. The
    // length of the kind keeps file i of one zone from matching file i of another.
    unsigned seed = (i + 1) * 2654435761u ^ static_cast<unsigned>(kind.size()) * 40503u;
    // For file 0 of BASE the seed is 2654273901, whose remainder by 39936 is 7533, so the file has
    // 8557 bytes.
    std::size_t size = 1024 + seed % (39 * 1024);
    std::ostringstream text;
    unsigned line = 0;
    while (static_cast<std::size_t>(text.tellp()) < size) {
        seed = seed * 1103515245u + 12345u;
        text << kind << " record " << i << " generation " << generation << " line " << line++ << " value "
             << (seed >> 8) << "\n";
    }
    // The loop stops after the line that reaches the size, so the excess is cut and the last line
    // may be incomplete.
    return text.str().substr(0, size);
}

// Builds the zone from the kind and the saved state alone. This is what lets verify recreate the
// expected contents later without reading the server's files.
fixture_zone_t make_zone(const std::string& kind, const tree_state_t& state) {
    fixture_zone_t zone;
    zone.kind = kind;
    zone.timestamp = state.changed ? 2 : 1;
    for (unsigned i = 0; i < state.files; ++i) {
        // With changed at 3, files 0 to 2 are of generation 2 and the rest stay at 1, while the
        // zone's timestamp above moves from 1 to 2.
        unsigned generation = i < state.changed ? 2 : 1;
        zone.files.push_back({file_name(kind, i), file_content(kind, i, generation), i % 4 == 0});
    }
    return zone;
}

std::string server_url(const tree_state_t& state, const std::string& dir) {
    return "http://127.0.0.1:" + std::to_string(state.port) + "/" + dir + "/";
}

void write_server(const fs::path& dir, const tree_state_t& state) {
    for (const auto& kind : kinds)
        tavik_test::write_server_root(dir / "server", make_zone(kind, state));
}

void write_installation(const fs::path& dir, const std::string& name, const tree_state_t& state) {
    installation_t inst(dir / name);
    for (const auto& kind : kinds) {
        auto zone = make_zone(kind, state);
        std::string url = server_url(state, zone.dir_name());
        std::string fallback = server_url(state, "fallback/" + zone.dir_name());
        // zone.ini's server is a server tree's root, like each URL of update.zsl.
        tavik_test::write_fallback_host(dir / "server", "fallback/" + zone.dir_name(), url, {url});
        inst.write_zone_ini(kind, url, {fallback});
        inst.write_update_zsl(kind, {url});
        fs::create_directories(inst.local_dir(kind));
    }
    fs::create_directories(inst.update_dir());
    fs::create_directories(inst.core_engine_path().parent_path());

    kx::UpdateConfig config;
    inst.fill_config(config);
    config.set_version_installed(false);
    config.set_version_update_enabled(false);
    config.set_network_timeout(10000);
    config.set_installed_applications("tavik demo");
    config.mutable_actual_log()->set_type(kx::Log::STDERR);
    config.mutable_log()->set_type(kx::Log::STDERR);
    config.set_log_level(kx::LOG_LEVEL_NOTICE);
    std::string text;
    google::protobuf::TextFormat::PrintToString(config, &text);
    std::ofstream out((dir / (name + ".conf")).string());
    out << "# kx.UpdateConfig for tavik_configd, written by tavik_demo_tree.\n" << text;
    if (!out)
        throw std::runtime_error("cannot write the configuration of " + name);
}

// Compares against contents rebuilt from tree.state, so after a change an installation that still
// holds the old files fails for the first K files of each zone. Files in the installation that the
// zones do not name are not looked at.
int verify(const fs::path& dir, const std::string& name) {
    tree_state_t state = load(dir);
    installation_t inst(dir / name);
    unsigned good = 0, bad = 0;
    for (const auto& kind : kinds)
        for (const auto& file : make_zone(kind, state).files) {
            fs::path path = inst.local_dir(kind) / file.name;
            std::ifstream in(path.string(), std::ios::binary);
            std::stringstream bytes;
            bytes << in.rdbuf();
            // A missing file leaves the stream failed and is counted as bad, like one with other
            // contents.
            if (in && tavik_test::hex_sha256(bytes.str()) == tavik_test::hex_sha256(file.content)) {
                ++good;
            } else {
                ++bad;
                std::cerr << "differs from the server: " << path << "\n";
            }
        }
    std::cout << "verified " << good << " of " << good + bad << " files in " << (dir / name).string() << "\n";
    return bad ? 1 : 0;
}

[[noreturn]] void usage() {
    std::cerr << "Usage: tavik_demo_tree init DIR PORT [--files N]\n"
                 "       tavik_demo_tree change DIR [--changed K]\n"
                 "       tavik_demo_tree verify DIR INSTALLATION\n";
    std::exit(2);
}

// Accepts 1 to 100000, for the port as well as the counts. Text after the digits, as in "12x",
// leaves end short of the terminator and leads to usage, which exits with 2 and does not return.
unsigned number(const std::string& text) {
    char* end = nullptr;
    unsigned long value = std::strtoul(text.c_str(), &end, 10);
    if (text.empty() || *end || value == 0 || value > 100000)
        usage();
    return static_cast<unsigned>(value);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() < 2)
        usage();
    try {
        const std::string command = args[0];
        const fs::path dir = fs::absolute(args[1]);
        if (command == "init" && (args.size() == 3 || (args.size() == 5 && args[3] == "--files"))) {
            tree_state_t state;
            state.port = number(args[2]);
            if (args.size() == 5)
                state.files = number(args[4]);
            // Running the demo again starts from a clean tree.
            for (const char* part : {"server", "install-1", "install-2", "mirror"})
                fs::remove_all(dir / part);
            fs::create_directories(dir);
            write_server(dir, state);
            write_installation(dir, "install-1", state);
            write_installation(dir, "install-2", state);
            fs::create_directories(dir / "mirror");
            // Saved after everything else, so a first init that fails part way leaves no state,
            // and the later commands then ask for init.
            save(dir, state);
            std::cout << "server tree: " << state.files * kinds.size() << " files in three zones under "
                      << (dir / "server").string() << "\n";
            return 0;
        }
        if (command == "change" && (args.size() == 2 || (args.size() == 4 && args[2] == "--changed"))) {
            tree_state_t state = load(dir);
            // The count replaces the saved one and is not added to it, so the same K given twice
            // builds the same zones. The installations are left alone.
            state.changed = args.size() == 4 ? number(args[3]) : 3;
            // This applies to the default as well: a tree made with --files 2 needs an explicit
            // --changed of 1 or 2.
            if (state.changed > state.files)
                usage();
            write_server(dir, state);
            save(dir, state);
            std::cout << "changed " << state.changed << " files in each zone on the server\n";
            return 0;
        }
        if (command == "verify" && args.size() == 3)
            return verify(dir, args[2]);
    } catch (const std::exception& e) {
        std::cerr << "tavik_demo_tree: " << e.what() << "\n";
        return 1;
    }
    // Reached by an unknown command or a wrong number of arguments, so bad usage exits with 2,
    // while errors and failed verification give 1.
    usage();
}
