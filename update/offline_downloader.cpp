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
#include "utils/synchronizer.hpp"

namespace upd {

namespace fs = boost::filesystem;

namespace {

const char packed_lst_name[] = "version2.lst.lzma";
const char plain_lst_name[] = "version2.lst";

using interrupted_t = utils::synchronizer_t::thread_interrupted_t;

boost::system::error_code last_error() {
    return boost::system::error_code(errno, boost::system::system_category());
}

std::vector<char> load_file(const fs::path& path) {
    fd_holder_t fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        throw fs::filesystem_error("open", path, last_error());
    struct stat st;
    if (::fstat(fd.get(), &st) != 0)
        throw fs::filesystem_error("fstat", path, last_error());
    std::vector<char> data(static_cast<std::size_t>(st.st_size));
    boost::system::error_code ec;
    read_all_nothrow(fd.get(), data.data(), data.size(), ec);
    if (ec)
        throw fs::filesystem_error("read", path, ec);
    return data;
}

std::vector<char> load_logged(const fs::path& path) {
    auto data = load_file(path);
    if (log_threshold <= cf_log_t::debug) {
        std::ostringstream os;
        os << "Loaded " << path << " (" << data.size() << " bytes)";
        log_write(cf_log_t::debug, os.str());
    }
    return data;
}

}  // namespace

offline_downloader_t::offline_downloader_t(fs::path dir) : dir(std::move(dir)) {}

lst_file_t offline_downloader_t::get_lst() {
    std::vector<char> text;
    try {
        try {
            text = lzma_unpack_buffer(load_logged(dir / packed_lst_name));
        } catch (const interrupted_t&) {
            throw;
        } catch (const std::exception& e) {
            const auto code = exception_error_code(e);
            if (code != kx::EC_NO_SUCH_ENTRY && code != kx::EC_PERMISSION_DENIED && code != kx::EC_BAD_LZMA_FILE)
                throw;
            text = load_logged(dir / plain_lst_name);
        }
    } catch (const interrupted_t&) {
        throw;
    } catch (const std::exception& e) {
        const auto ec = to_error_code(e);
        if (log_threshold <= cf_log_t::debug)
            log_write(cf_log_t::debug, std::string("Load LST: ") + exception_message(e) + " " + ec.category().name() +
                                           ":" + std::to_string(ec.value()));
        if (to_proto_error(ec) == kx::EC_NO_SUCH_ENTRY)
            throw cf_proto_exception_t(kx::EC_NO_ZONE_ON_DISK, exception_message(e));
        throw;
    }

    lst_file_t lst;
    try {
        lst.parse(text);
    } catch (const cf_proto_exception_t& e) {
        std::ostringstream os;
        os << "Cannot parse LST file in " << dir << ": " << e.what();
        throw cf_proto_exception_t(e.code(), os.str());
    }
    return lst;
}

void offline_downloader_t::get_file(const std::string& name, const std::string& /*sha256*/, std::uint64_t /*size*/,
                                    const fs::path& destination) {
    check_file_name(name);
    const fs::path source = dir / name;
    // Without options the copy creates the destination exclusively, so a
    // symbolic link planted there is refused rather than written through;
    // removing it takes the link away, not its target.
    boost::system::error_code ec;
    fs::copy(source, destination, ec);
    if (!ec)
        return;
    if (to_proto_error(ec) != kx::EC_FILE_EXISTS)
        throw fs::filesystem_error("copy", fs::path(name), ec);
    fs::remove(destination, ec);
    if (ec)
        throw fs::filesystem_error("remove", destination, ec);
    fs::copy(source, destination, ec);
    if (ec)
        throw fs::filesystem_error("copy", destination, ec);
}

}  // namespace upd
