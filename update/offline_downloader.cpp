#include "update/offline_downloader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>
#include <utility>
#include <vector>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>

#include "framework/errors.hpp"
#include "framework/file_utils.hpp"
#include "framework/log.hpp"
#include "net/file_sink.hpp"
#include "net/url_fetcher.hpp"
#include "update/lzma_unpack.hpp"
#include "update/replacement_file.hpp"
#include "utils/synchronizer.hpp"

namespace upd {

namespace fs = boost::filesystem;

namespace {

using interrupted_t = utils::synchronizer_t::thread_interrupted_t;

constexpr std::size_t copy_block = 256 * 1024;

// What a server's body over its limit gives, so that a source and a server
// that send too much fail alike.
[[noreturn]] void invalid_data_size(const fs::path& path, std::uint64_t size, std::uint64_t limit) {
    std::ostringstream os;
    os << "Refused " << path << ": " << size << " bytes, at most " << limit << " allowed";
    log_at(cf_log_t::debug, os.str());
    throw cf_exception_t(kx::make_error_code(kx::EC_LINK_DISCONNECTED), "Invalid data size");
}

// One file of the source, opened once. O_NONBLOCK: opening a FIFO never waits
// for a writer. Only a regular file is read: a FIFO or a socket would hold the
// worker for as long as its writer likes, a device (a link to /dev/zero) would
// never end. A directory keeps the error its read gives.
class source_file_t {
public:
    explicit source_file_t(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {
        // ENXIO: a socket, or a device without its driver.
        if (fd_.get() < 0 && errno == ENXIO)
            not_regular(path);
        if (fd_.get() < 0)
            throw fs::filesystem_error("open", path, errno_error_code());
        struct stat st;
        if (::fstat(fd_.get(), &st) != 0)
            throw fs::filesystem_error("fstat", path, errno_error_code());
        if (S_ISDIR(st.st_mode))
            throw fs::filesystem_error("read", path, errno_error_code(EISDIR));
        if (!S_ISREG(st.st_mode))
            not_regular(path);
        size_ = static_cast<std::uint64_t>(st.st_size);
    }

    int fd() const { return fd_.get(); }
    std::uint64_t size() const { return size_; }

private:
    [[noreturn]] static void not_regular(const fs::path& path) {
        throw fs::filesystem_error("open", path, kx::make_error_code(kx::EC_NOT_A_REGULAR_FILE));
    }

    fd_holder_t fd_;
    std::uint64_t size_ = 0;
};

// A source file no larger than listed, refused before anything is created.
source_file_t listed_source(const fs::path& path, std::uint64_t size) {
    source_file_t source(path);
    if (source.size() > size)
        invalid_data_size(path, source.size(), size);
    return source;
}

// Every failure of a copy names the file, as a failed copy would.
template <typename copy_t>
std::string as_copy_failure(const std::string& name, const copy_t& copy) {
    try {
        return copy();
    } catch (const fs::filesystem_error& e) {
        if (e.path1() == fs::path(name))
            throw;
        throw fs::filesystem_error("copy", fs::path(name), e.code());
    }
}

}  // namespace

offline_downloader_t::offline_downloader_t(fs::path dir, utils::synchronizer_t* synchronizer)
    : dir_(std::move(dir)), synchronizer_(synchronizer) {}

// The whole file, refused before anything is allocated when it is over `limit`.
std::vector<char> offline_downloader_t::load_file(const fs::path& path, std::size_t limit) {
    source_file_t source(path);
    if (source.size() > limit)
        invalid_data_size(path, source.size(), limit);
    std::vector<char> data(static_cast<std::size_t>(source.size()));
    for (std::size_t done = 0; done < data.size();) {
        synchronizer_->throw_if_interrupted();
        const std::size_t n = std::min(copy_block, data.size() - done);
        boost::system::error_code ec;
        read_all_nothrow(source.fd(), data.data() + done, n, ec);
        if (ec)
            throw fs::filesystem_error("read", path, ec);
        done += n;
    }
    std::ostringstream os;
    os << "Loaded " << path << " (" << data.size() << " bytes)";
    log_at(cf_log_t::debug, os.str());
    return data;
}

lst_file_t offline_downloader_t::get_lst() {
    // The caps of a list from a server: the packed body as the fetcher holds
    // it, the text as it may unpack.
    std::vector<char> text;
    try {
        try {
            text = lzma_unpack_buffer(load_file(dir_ / packed_lst_name, url_fetcher_t::max_buffer_size));
        } catch (const interrupted_t&) {
            throw;
        } catch (const std::exception& e) {
            const auto code = exception_error_code(e);
            if (code != kx::EC_NO_SUCH_ENTRY && code != kx::EC_PERMISSION_DENIED && code != kx::EC_BAD_LZMA_FILE)
                throw;
            text = load_file(dir_ / plain_lst_name, lzma_max_unpacked_size);
        }
    } catch (const interrupted_t&) {
        throw;
    } catch (const std::exception& e) {
        const auto ec = to_error_code(e);
        log_at(cf_log_t::debug, std::string("Load LST: ") + exception_message(e) + " " + ec.category().name() + ":" +
                                    std::to_string(ec.value()));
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

std::string offline_downloader_t::get_file(const std::string& name, const std::string& /*sha256*/, std::uint64_t size,
                                           file_sink_t& output) {
    check_file_name(name);
    return as_copy_failure(name, [&] {
        const source_file_t source = listed_source(dir_ / name, size);
        copy(name, source.fd(), size, output);
        return output.sha256();
    });
}

void offline_downloader_t::get_file(const std::string& name, const std::string& /*sha256*/, std::uint64_t size,
                                    const fs::path& destination) {
    // Whatever stands at the destination (a file, a planted link) is replaced
    // by the rename, never written through; a directory there fails it.
    check_file_name(name);
    as_copy_failure(name, [&] {
        const source_file_t source = listed_source(dir_ / name, size);
        replacement_file_t file(destination);
        copy(name, source.fd(), size, file.sink());
        file.commit();
        return std::string();
    });
}

void offline_downloader_t::copy(const std::string& name, int source, std::uint64_t size, file_sink_t& output) {
    output.restart();
    std::vector<char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(copy_block, size + 1)));
    // One byte past the listed size tells a source that grew (or reads
    // more than its size says) from one that ends where the list says.
    std::uint64_t copied = 0;
    for (;;) {
        synchronizer_->throw_if_interrupted();
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - copied + 1));
        const ssize_t n = read_some(source, buffer.data(), want);
        if (n < 0)
            throw fs::filesystem_error("copy", fs::path(name), errno_error_code());
        if (n == 0)
            return;
        copied += static_cast<std::uint64_t>(n);
        if (copied > size)
            invalid_data_size(dir_ / name, copied, size);
        try {
            output.write(buffer.data(), static_cast<std::size_t>(n));
        } catch (const boost::system::system_error& e) {
            throw fs::filesystem_error("copy", fs::path(name), e.code());
        }
    }
}

}  // namespace upd
