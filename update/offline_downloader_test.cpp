// The offline downloader over a temporary source directory: packed and plain
// lists, what makes it fall back to the plain list, a zone missing on disk,
// file copies over existing files and planted links, and a hostile source:
// FIFOs, devices, files longer than listed, lists over the caps, cancels.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "framework/errors.hpp"
#include "framework/log.hpp"
#include "tests/fixtures/lst_builder.hpp"
#include "tests/net_test_context.hpp"
#include "tests/support/failure.hpp"
#include "tests/support/lzma_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "update/offline_downloader.hpp"
#include "update/replacement_file.hpp"
#include "utils/hash.hpp"

namespace {

namespace fs = boost::filesystem;

using tavik_test::failure_of;
using tavik_test::failure_t;

// Boost streams a path in double quotes with & as the escape character, so src "&" dir comes out
// as "src &"&&&" dir".
std::string quoted(const fs::path& path) {
    std::ostringstream os;
    os << path;
    return os.str();
}

// The level is part of the captured line, so callers pass only what follows "Debug: ".
std::vector<std::string> debug_lines(const std::string& prefix = "") {
    return tavik_test::log_capture_t::instance().starting_with("Debug: " + prefix);
}

std::string list_text() {
    return tavik_test::lst_builder_t(11).file("a.bin", "alpha").text();
}

// The log capture is one shared instance that outlives a test, so the constructor clears it.
// `sync` is a member because the downloader keeps only a pointer to it. source() just builds a
// path; a test that writes nothing there has to create the directory itself.
class OfflineDownloaderTest : public ::testing::Test {
protected:
    OfflineDownloaderTest() { tavik_test::log_capture_t::instance().clear(); }

    // A source directory whose name needs quoting in log lines.
    fs::path source() const { return dir / "src \"&\" dir"; }

    tavik_test::temp_dir_t dir;
    upd::utils::synchronizer_t sync;
};

// The plain list beside it holds text without a.bin, so the result must come from the packed one.
// The exact match on all debug lines also shows that no second file was loaded.
TEST_F(OfflineDownloaderTest, packed_list_is_loaded_and_unpacked) {
    const std::string packed = tavik_test::lzma_pack(list_text());
    dir.write("src \"&\" dir/version2.lst.lzma", packed);
    dir.write("src \"&\" dir/version2.lst", "not read");
    upd::offline_downloader_t downloader(source(), &sync);
    const auto lst = downloader.get_lst();
    EXPECT_EQ(11, lst.timestamp);
    EXPECT_TRUE(lst.contains("a.bin"));
    EXPECT_EQ(std::vector<std::string>{"Debug: Loaded \"" + dir.str() + "/src &\"&&&\" dir/version2.lst.lzma\" (" +
                                       std::to_string(packed.size()) + " bytes)"},
              debug_lines());
}

// A missing, unreadable or undecodable packed list makes get_lst() turn to the plain one; the
// unreadable case has its own test below. "garbage" (7 bytes) and the empty file are refused by
// lzma_unpack_buffer() for their length, as neither is longer than the 13-byte header.
TEST_F(OfflineDownloaderTest, plain_list_when_the_packed_one_is_missing_or_broken) {
    struct case_t {
        const char* name;
        const char* packed;  // nullptr: no packed file
    };
    const std::vector<case_t> cases = {{"missing", nullptr}, {"not lzma", "garbage"}, {"empty", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tavik_test::log_capture_t::instance().clear();
        tavik_test::temp_dir_t src;
        if (c.packed)
            src.write("version2.lst.lzma", c.packed);
        const std::string text = list_text();
        src.write("version2.lst", text);
        upd::offline_downloader_t downloader(src.path(), &sync);
        EXPECT_TRUE(downloader.get_lst().contains("a.bin"));
        std::vector<std::string> expected;
        // A packed file is logged as loaded before its unpacking fails, so these cases expect two
        // lines and the missing one expects one.
        if (c.packed)
            expected.push_back("Debug: Loaded " + quoted(src / "version2.lst.lzma") + " (" +
                               std::to_string(std::string(c.packed).size()) + " bytes)");
        expected.push_back("Debug: Loaded " + quoted(src / "version2.lst") + " (" + std::to_string(text.size()) +
                           " bytes)");
        EXPECT_EQ(expected, debug_lines("Loaded "));
        EXPECT_TRUE(debug_lines("Load LST").empty());
    }
}

TEST_F(OfflineDownloaderTest, no_list_on_disk_is_no_zone_on_disk) {
    fs::create_directories(source());
    upd::offline_downloader_t downloader(source(), &sync);
    const auto f = failure_of([&] { downloader.get_lst(); });
    EXPECT_EQ(kx::EC_NO_ZONE_ON_DISK, f.code);
    // Boost's own text quotes the path without escapes.
    const std::string open_failure =
        "open: No such file or directory [system:2]: \"" + (source() / "version2.lst").string() + "\"";
    EXPECT_EQ(open_failure, f.text);
    EXPECT_EQ("Debug: Load LST: " + open_failure + " system:2", debug_lines().back());
}

// EISDIR (21) is not among the codes that lead to the plain list, so the good list beside the
// directory must stay unused. The exception is rethrown as it is, with its type, code and path.
TEST_F(OfflineDownloaderTest, other_failures_of_the_packed_list_pass_on_unchanged) {
    // A directory in place of the packed list opens but does not read.
    fs::create_directories(source() / "version2.lst.lzma");
    dir.write("src \"&\" dir/version2.lst", list_text());
    upd::offline_downloader_t downloader(source(), &sync);
    try {
        downloader.get_lst();
        FAIL() << "no failure";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(boost::system::errc::is_a_directory, e.code());
        EXPECT_EQ(source() / "version2.lst.lzma", e.path1());
        EXPECT_EQ("Debug: Load LST: " + std::string(exception_message(e)) + " system:21", debug_lines().back());
    }
}

// No packed list exists, so the plain one is loaded and then fails in parse(). get_lst() puts the
// directory in front of the parser's own message and keeps the code.
TEST_F(OfflineDownloaderTest, list_that_does_not_parse_names_the_directory) {
    dir.write("src \"&\" dir/version2.lst", "no list\r\n");
    upd::offline_downloader_t downloader(source(), &sync);
    const auto f = failure_of([&] { downloader.get_lst(); });
    EXPECT_EQ(kx::EC_BAD_LST_FILE, f.code);
    // An error text: the directory stands as a plain string, unquoted and unescaped.
    EXPECT_EQ("Cannot parse LST file in " + source().string() + ": Invalid LST-file structure", f.text);
}

// Root reads every file, so the check runs in a child that has dropped to nobody.
TEST_F(OfflineDownloaderTest, unreadable_packed_list_falls_back_to_the_plain_list) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to switch to an unprivileged user";
    tavik_test::temp_dir_t src;
    ::chmod(src.path().c_str(), 0755);
    // With 0600 here and 0644 on the plain list, the child can read only the plain one, so a
    // result proves the fallback on a denied read.
    src.write("version2.lst.lzma", tavik_test::lzma_pack(list_text()));
    ::chmod((src / "version2.lst.lzma").c_str(), 0600);
    src.write("version2.lst", list_text());
    ::chmod((src / "version2.lst").c_str(), 0644);
    // Nobody must be able to pass through each parent directory. Under a 0700 parent both lists
    // would be out of reach and the test would fail for the wrong reason.
    for (fs::path p = src.path().parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path()) {
        struct stat st;
        if (::stat(p.c_str(), &st) == 0 && (st.st_mode & S_IXOTH) == 0)
            GTEST_SKIP() << "temporary directory is not reachable for nobody";
    }

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group goes first: once the user is no longer root, setgid() would be refused.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(10);
        // The child must leave through _exit(), or it would go on with the remaining tests and
        // remove the directory the parent still uses. Its codes: 0 list found, 10 user not
        // switched, 11 file not in the list, 12 an exception.
        try {
            upd::offline_downloader_t downloader(src.path(), &sync);
            const auto lst = downloader.get_lst();
            ::_exit(lst.contains("a.bin") ? 0 : 11);
        } catch (const std::exception&) {
            ::_exit(12);
        }
    }
    int status = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
}

// The listed size, 11, is the exact length of "new content". The existing file is longer, so bytes
// left over from it would show in the comparison.
TEST_F(OfflineDownloaderTest, copy_creates_or_replaces_the_destination) {
    dir.write("src \"&\" dir/a.bin", "new content");
    upd::offline_downloader_t downloader(source(), &sync);
    const auto fresh = dir / "fresh";
    downloader.get_file("a.bin", "", 11, fresh);
    EXPECT_EQ("new content", tavik_test::read_file(fresh));

    const auto existing = dir.write("existing", "old and longer content");
    downloader.get_file("a.bin", "", 11, existing);
    EXPECT_EQ("new content", tavik_test::read_file(existing));
}

// Into an open file, as the updater copies: what an earlier attempt wrote is
// gone, and the digest returned is that of the source's bytes.
TEST_F(OfflineDownloaderTest, a_copy_into_an_open_file_returns_the_digest_of_what_it_holds) {
    // More than one 256 KiB block: 262,144 bytes and then 37,856, followed by a read that finds
    // the end.
    const std::string content(300000, 'c');
    dir.write("src \"&\" dir/big.bin", content);
    dir.write("src \"&\" dir/a.bin", "new content");
    upd::offline_downloader_t downloader(source(), &sync);
    struct case_t {
        const char* name;
        std::string file;
        std::string content;
        std::string before;  // already in the open file
    };
    const std::vector<case_t> cases = {
        {"small", "a.bin", "new content", ""},
        {"small over an earlier attempt", "a.bin", "new content", "an earlier, longer attempt's bytes"},
        {"in several blocks", "big.bin", content, "x"},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        upd::replacement_file_t file(dir / ("open-" + std::to_string(round++)));
        // Plays the earlier attempt. copy() first calls restart() on the sink, so these bytes must
        // count neither in the content nor in the digest or size.
        file.sink().write(c.before.data(), c.before.size());
        const std::string digest = downloader.get_file(c.file, "", c.content.size(), file.sink());
        EXPECT_EQ(sha256_digest(c.content.data(), c.content.size()), digest);
        EXPECT_EQ(c.content.size(), file.sink().size());
        file.commit();
        // Compared inside EXPECT_TRUE so that a failure does not print 300,000 characters.
        EXPECT_TRUE(tavik_test::read_file(file.target()) == c.content);
    }
}

// Writing through the first link would change the victim; through the second, it would create the
// file "nowhere".
TEST_F(OfflineDownloaderTest, planted_link_at_the_destination_is_replaced_not_written_through) {
    dir.write("src \"&\" dir/a.bin", "new content");
    const auto victim = dir.write("victim", "precious");
    const auto destination = dir / "dest";
    fs::create_symlink(victim, destination);
    const auto dangling = dir / "dangling";
    fs::create_symlink(dir / "nowhere", dangling);

    upd::offline_downloader_t downloader(source(), &sync);
    downloader.get_file("a.bin", "", 11, destination);
    downloader.get_file("a.bin", "", 11, dangling);
    EXPECT_EQ("precious", tavik_test::read_file(victim));
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
    for (const auto& p : {destination, dangling}) {
        // symlink_status() does not follow links, so a regular file here means that the link
        // itself is gone.
        EXPECT_EQ(fs::regular_file, fs::symlink_status(p).type());
        EXPECT_EQ("new content", tavik_test::read_file(p));
    }
}

// A rename treats the two differently: a symbolic link is replaced whatever it points to, while a
// real directory cannot give way to a file, and the call fails.
TEST_F(OfflineDownloaderTest, a_link_to_a_directory_is_replaced_and_a_directory_is_an_error_neither_written_into) {
    dir.write("src \"&\" dir/a.bin", "new content");
    const auto target_dir = dir / "target dir";
    fs::create_directories(target_dir);
    const auto link = dir / "link to dir";
    fs::create_symlink(target_dir, link);
    const auto plain_dir = dir / "plain dir";
    fs::create_directories(plain_dir);

    upd::offline_downloader_t downloader(source(), &sync);
    downloader.get_file("a.bin", "", 11, link);
    EXPECT_EQ(fs::regular_file, fs::symlink_status(link).type());
    EXPECT_EQ("new content", tavik_test::read_file(link));

    const failure_t failure = failure_of([&] { downloader.get_file("a.bin", "", 11, plain_dir); });
    EXPECT_NE(kx::EC_OK, failure.code);
    EXPECT_NE(std::string::npos, failure.text.find("Is a directory")) << failure.text;
    EXPECT_EQ(fs::directory_file, fs::symlink_status(plain_dir).type());

    EXPECT_TRUE(fs::is_empty(target_dir));
    EXPECT_TRUE(fs::is_empty(plain_dir));
    // Nothing of the attempts is left beside the destinations.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        names.push_back(entry.path().filename().string());
    // Directory order is unspecified, so the names are sorted before the exact comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{"link to dir", "plain dir", "src \"&\" dir", "target dir"}), names);
}

// The errors start out with full paths; as_copy_failure() turns them into "copy" with the bare
// listed name. The second case gets past the source checks, since 7 is the length of "content",
// and fails on the destination side.
TEST_F(OfflineDownloaderTest, copy_failures_name_the_file) {
    dir.write("src \"&\" dir/present.bin", "content");
    upd::offline_downloader_t downloader(source(), &sync);
    struct case_t {
        const char* what;
        std::string name;
        fs::path destination;
    };
    // A missing source file, and a destination whose directory is missing.
    for (const case_t& c : {case_t{"source", "missing.bin", dir / "out"},
                            case_t{"destination", "present.bin", dir / "no such dir" / "out"}}) {
        SCOPED_TRACE(c.what);
        try {
            downloader.get_file(c.name, "", 7, c.destination);
            ADD_FAILURE() << "no failure";
        } catch (const fs::filesystem_error& e) {
            EXPECT_EQ(kx::EC_NO_SUCH_ENTRY, exception_error_code(e));
            EXPECT_EQ(fs::path(c.name), e.path1());
            EXPECT_EQ("copy: No such file or directory [system:2]: \"" + c.name + "\"",
                      std::string(exception_message(e)));
        }
        EXPECT_FALSE(fs::exists(c.destination));
    }
}

// check_file_name() runs before any path is opened. The file outside exists and has the listed 6
// bytes, so "../outside" would be copied if it got through.
TEST_F(OfflineDownloaderTest, name_that_would_leave_the_directory_is_refused) {
    fs::create_directories(source());
    dir.write("outside", "secret");
    upd::offline_downloader_t downloader(source(), &sync);
    for (const std::string name : {"../outside", "..", ".", "sub/../../outside", ""}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(kx::EC_BAD_LST_FILE, failure_of([&] { downloader.get_file(name, "", 6, dir / "out"); }).code);
    }
    EXPECT_FALSE(fs::exists(dir / "out"));
}

// The names in `dir` other than `keep`: what an attempt left behind.
std::vector<std::string> leftovers(const fs::path& dir, const std::vector<std::string>& keep) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (std::find(keep.begin(), keep.end(), name) == keep.end())
            names.push_back(name);
    }
    return names;
}

TEST_F(OfflineDownloaderTest, a_source_that_is_no_regular_file_fails_that_file_naming_it) {
    fs::create_directories(source());
    // Opened blocking, the FIFO would wait for a writer and the devices never end.
    ASSERT_EQ(0, ::mkfifo((source() / "fifo.bin").c_str(), 0644));
    // The open follows these links, so the check sees the devices behind them. /dev/null ends at
    // once: without the type check it would pass as an empty copy.
    fs::create_symlink("/dev/zero", source() / "zero.bin");
    fs::create_symlink("/dev/null", source() / "null.bin");
    // A socket file cannot be opened like a file: open() fails with ENXIO, which source_file_t
    // reports like the other kinds.
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    // Zeroed, so the copied path ends in a NUL; the strict length check below keeps room for it.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string sock_path = (source() / "sock.bin").string();
    ASSERT_LT(sock_path.size(), sizeof address.sun_path);
    sock_path.copy(address.sun_path, sock_path.size());
    ASSERT_EQ(0, ::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address));
    ASSERT_EQ(0, ::listen(sock, 1));

    upd::offline_downloader_t downloader(source(), &sync);
    for (const std::string name : {"fifo.bin", "zero.bin", "null.bin", "sock.bin"}) {
        SCOPED_TRACE(name);
        try {
            downloader.get_file(name, "", 3000, dir / "out");
            ADD_FAILURE() << "no failure";
        } catch (const fs::filesystem_error& e) {
            EXPECT_EQ(kx::EC_NOT_A_REGULAR_FILE, exception_error_code(e));
            EXPECT_EQ("copy: Not a regular file [kx.Error:33]: \"" + name + "\"", std::string(exception_message(e)));
        }
        // The source is checked before the replacement file is created, so nothing may appear
        // beside the source directory.
        EXPECT_EQ(std::vector<std::string>{}, leftovers(dir.path(), {"src \"&\" dir"}));
    }
    ::close(sock);
    // A link to a regular file is read as that file.
    fs::create_symlink(dir.write("elsewhere", "linked"), source() / "link.bin");
    downloader.get_file("link.bin", "", 6, dir / "out");
    EXPECT_EQ("linked", tavik_test::read_file(dir / "out"));
}

TEST_F(OfflineDownloaderTest, a_source_longer_than_listed_fails_as_a_server_sending_too_much_and_writes_nothing) {
    dir.write("src \"&\" dir/long.bin", std::string(20, 'l'));
    // Sparse: the list says 12,222 bytes, the file holds 64 MiB.
    {
        const auto sparse = dir.write("src \"&\" dir/sparse.bin", "");
        fs::resize_file(sparse, 64u << 20);
    }
    // Its size says 0; its reads give more than the list allows.
    fs::create_symlink("/proc/self/status", source() / "proc.bin");
    struct case_t {
        const char* name;
        std::uint64_t listed;
    };
    upd::offline_downloader_t downloader(source(), &sync);
    // The first two are refused by their file size before anything is created. The third passes
    // that check and is caught in copy(): with 100 listed it asks for 101 bytes, and getting the
    // 101st causes the refusal before the block is written.
    for (const case_t& c : {case_t{"long.bin", 10}, case_t{"sparse.bin", 12222}, case_t{"proc.bin", 100}}) {
        SCOPED_TRACE(c.name);
        const auto existing = dir.write("out", "old");
        const failure_t f = failure_of([&] { downloader.get_file(c.name, "", c.listed, existing); });
        EXPECT_EQ(kx::EC_LINK_DISCONNECTED, f.code);
        EXPECT_EQ("Invalid data size", f.text);
        EXPECT_EQ("old", tavik_test::read_file(existing));
        // For proc.bin the replacement file already exists when the copy fails, so this also
        // covers its removal.
        EXPECT_EQ(std::vector<std::string>{}, leftovers(dir.path(), {"src \"&\" dir", "out"}));
    }
    // Exactly the listed size is copied.
    downloader.get_file("long.bin", "", 20, dir / "out");
    EXPECT_EQ(std::string(20, 'l'), tavik_test::read_file(dir / "out"));
}

// 64 MiB is both listed and present, so only the cancel can stop the copy. Both calls check for it
// before their first read, so even the small list is not loaded. get_lst() passes the interruption
// on and does not take it for a reason to try the plain list.
TEST_F(OfflineDownloaderTest, a_cancel_stops_a_copy_and_a_list_read_before_their_next_block) {
    {
        const auto big = dir.write("src \"&\" dir/big.bin", "");
        fs::resize_file(big, 64u << 20);
    }
    dir.write("src \"&\" dir/version2.lst.lzma", tavik_test::lzma_pack(list_text()));
    upd::offline_downloader_t downloader(source(), &sync);
    sync.interrupt();
    EXPECT_TRUE(failure_of([&] { downloader.get_file("big.bin", "", 64u << 20, dir / "out"); }).interrupted);
    EXPECT_TRUE(failure_of([&] { downloader.get_lst(); }).interrupted);
    EXPECT_EQ(std::vector<std::string>{}, leftovers(dir.path(), {"src \"&\" dir"}));
}

// A list over the online caps is refused by its size before it is read; in a
// child under a memory limit, where the old whole-file read failed for memory.
TEST_F(OfflineDownloaderTest, a_list_over_the_online_caps_is_refused_before_anything_is_allocated) {
    struct case_t {
        const char* name;
        const char* file;
        std::uint64_t size;
    };
    // The 8 GiB files could not fit into the child's 256 MiB. Those one byte over would fit, so
    // for them only the reported error tells that the limit holds. The plain cases have no packed
    // list and get there by the fallback; the packed ones end at once, as EC_LINK_DISCONNECTED
    // does not lead to it.
    const std::vector<case_t> cases = {
        {"packed, sparse 8 GiB", "version2.lst.lzma", 8ull << 30},
        {"packed, one byte over 64 MiB", "version2.lst.lzma", (64ull << 20) + 1},
        {"plain, sparse 8 GiB", "version2.lst", 8ull << 30},
        {"plain, one byte over 32 MiB", "version2.lst", (32ull << 20) + 1},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        tavik_test::log_capture_t::instance().clear();
        tavik_test::temp_dir_t src;
        fs::resize_file(src.write(c.file, ""), c.size);
        int fds[2];
        ASSERT_EQ(0, ::pipe(fds));
        // The memory limit would stay with the process and hit later tests, so it is set in a
        // child, whose result comes back through the pipe.
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
            // Left out under the sanitizers, whose own mappings need far more than 256 MiB.
            const rlimit limit{256u << 20, 256u << 20};
            if (::setrlimit(RLIMIT_DATA, &limit) != 0)
                ::_exit(10);
#endif
            upd::offline_downloader_t downloader(src.path(), &sync);
            const failure_t f = failure_of([&] { downloader.get_lst(); });
            const std::string out = std::to_string(f.code) + "\n" + f.text;
            ::_exit(::write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size()) ? 0 : 11);
        }
        ::close(fds[1]);
        // The loop ends when no write end is open any more, which is why the parent has closed its
        // own. Reading to the end before waitpid() also keeps the child from blocking on a full
        // pipe.
        std::string out;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
            out.append(buffer, static_cast<std::size_t>(n));
        ::close(fds[0]);
        int status = 0;
        ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(std::to_string(kx::EC_LINK_DISCONNECTED) + "\nInvalid data size", out);
    }
}

// A blocking open would wait for a writer and hang the test. The good plain list stays unused, as
// this code does not lead to the fallback. Unlike a failed get_file(), a list error keeps "open"
// and the full path.
TEST_F(OfflineDownloaderTest, a_list_that_is_no_regular_file_fails_naming_it_without_waiting) {
    fs::create_directories(source());
    ASSERT_EQ(0, ::mkfifo((source() / "version2.lst.lzma").c_str(), 0644));
    dir.write("src \"&\" dir/version2.lst", list_text());
    upd::offline_downloader_t downloader(source(), &sync);
    const failure_t f = failure_of([&] { downloader.get_lst(); });
    EXPECT_EQ(kx::EC_NOT_A_REGULAR_FILE, f.code);
    EXPECT_EQ("open: Not a regular file [kx.Error:33]: \"" + (source() / "version2.lst.lzma").string() + "\"", f.text);
}

}  // namespace
