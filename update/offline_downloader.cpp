/*
 * Reads a zone's list and copies its files out of one local directory. get_lst loads the packed
 * list, turns to the plain one for a few chosen failures, and parses whichever text it got.
 * get_file copies one named file into a replacement that takes over the destination at commit.
 * Both report failure by exception, and they share nothing but the directory path, so neither has
 * to be called before the other.
 */
#include "update/offline_downloader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <utility>
#include <vector>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>

#include "framework/errors.hpp"
#include "framework/file_utils.hpp"
#include "framework/log.hpp"
#include "update/lzma_unpack.hpp"
#include "update/replacement_file.hpp"
#include "utils/synchronizer.hpp"

namespace upd {

namespace fs = boost::filesystem;

namespace {

using interrupted_t = utils::synchronizer_t::thread_interrupted_t;

constexpr std::size_t copy_block = 256 * 1024;

// The size comes from fstat on the open descriptor, so it belongs to the file being read even if
// the path is replaced meanwhile. Failures carry the path and the system error, which get_lst
// sorts by code.
std::vector<char> load_file(const fs::path& path) {
    fd_holder_t fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        throw fs::filesystem_error("open", path, errno_error_code());
    struct stat st;
    if (::fstat(fd.get(), &st) != 0)
        throw fs::filesystem_error("fstat", path, errno_error_code());
    std::vector<char> data(static_cast<std::size_t>(st.st_size));
    boost::system::error_code ec;
    read_all_nothrow(fd.get(), data.data(), data.size(), ec);
    if (ec)
        throw fs::filesystem_error("read", path, ec);
    return data;
}

std::vector<char> load_logged(const fs::path& path) {
    auto data = load_file(path);
    std::ostringstream os;
    // Built after the load, so a list that could not be read leaves no such line.
    os << "Loaded " << path << " (" << data.size() << " bytes)";
    log_at(cf_log_t::debug, os.str());
    return data;
}

}  // namespace

offline_downloader_t::offline_downloader_t(fs::path dir) : dir_(std::move(dir)) {}

lst_file_t offline_downloader_t::get_lst() {
    std::vector<char> text;
    try {
        try {
            text = lzma_unpack_buffer(load_logged(dir_ / packed_lst_name));
        } catch (const interrupted_t&) {
            // Caught ahead of the general handler, so that a cancelled run is not taken for a bad
            // list and sent on to the plain one.
            throw;
        } catch (const std::exception& e) {
            const auto code = exception_error_code(e);
            // A missing, unreadable or undecodable packed list leads to the plain one. Any other
            // failure, such as a directory in its place, leaves without trying it.
            if (code != kx::EC_NO_SUCH_ENTRY && code != kx::EC_PERMISSION_DENIED && code != kx::EC_BAD_LZMA_FILE)
                throw;
            text = load_logged(dir_ / plain_lst_name);
        }
    } catch (const interrupted_t&) {
        throw;
    } catch (const std::exception& e) {
        const auto ec = to_error_code(e);
        log_at(cf_log_t::debug, std::string("Load LST: ") + exception_message(e) + " " + ec.category().name() + ":" +
                                    std::to_string(ec.value()));
        // With both lists absent, the plain list's open error arrives here and becomes "no zone on
        // disk".
        if (to_proto_error(ec) == kx::EC_NO_SUCH_ENTRY)
            throw cf_proto_exception_t(kx::EC_NO_ZONE_ON_DISK, exception_message(e));
        throw;
    }

    lst_file_t lst;
    try {
        lst.parse(text);
    } catch (const cf_proto_exception_t& e) {
        // An error text, not a Debug line: the directory as a plain string.
        throw cf_proto_exception_t(e.code(), "Cannot parse LST file in " + dir_.string() + ": " + e.what());
    }
    return lst;
}

void offline_downloader_t::get_file(const std::string& name, const std::string& /*sha256*/, std::uint64_t /*size*/,
                                    const fs::path& destination) {
    // Must come before the name is joined to the directory: "../outside" would otherwise be opened
    // outside it.
    check_file_name(name);
    fd_holder_t source(::open((dir_ / name).c_str(), O_RDONLY | O_CLOEXEC));
    if (source.get() < 0)
        throw fs::filesystem_error("copy", fs::path(name), errno_error_code());

    // Whatever stands at the destination (a file, a planted link) is replaced
    // by the rename, never written through; a directory there fails it. Every
    // failure of the copy names the file, as a failed copy would.
    try {
        replacement_file_t copy(destination);
        std::vector<char> buffer(copy_block);
        for (;;) {
            const ssize_t n = read_some(source.get(), buffer.data(), buffer.size());
            if (n < 0)
                throw fs::filesystem_error("copy", fs::path(name), errno_error_code());
            if (n == 0)
                break;
            copy.write(buffer.data(), static_cast<std::size_t>(n));
        }
        copy.commit();
    } catch (const fs::filesystem_error& e) {
        // Errors raised above already carry the bare name; those of the replacement file get it
        // here and keep their code.
        if (e.path1() == fs::path(name))
            throw;
        throw fs::filesystem_error("copy", fs::path(name), e.code());
    }
}

}  // namespace upd
