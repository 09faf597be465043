#include "update/downloader.hpp"

#include <sstream>

#include "framework/cf_proto_exception.hpp"
#include "update/replacement_file.hpp"

namespace upd {

bool is_bad_list_error(const std::exception_ptr& failure) {
    try {
        if (failure)
            std::rethrow_exception(failure);
    } catch (const bad_list_error_t&) {
        return true;
    } catch (...) {
    }
    return false;
}

const char downloader_t::packed_lst_name[] = "version2.lst.lzma";
const char downloader_t::plain_lst_name[] = "version2.lst";

void downloader_t::get_file(const std::string& name, const std::string& sha256, std::uint64_t size,
                            const boost::filesystem::path& destination) {
    replacement_file_t file(destination);
    get_file(name, sha256, size, file.sink());
    file.commit();
}

void downloader_t::check_file_name(const std::string& name) {
    // A std::string may hold a NUL byte, where a C path would end: "a\0b" would open "a".
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        std::ostringstream os;
        os << "Invalid file name in LST: " << boost::filesystem::path(name);
        throw cf_proto_exception_t(kx::EC_BAD_LST_FILE, os.str());
    }
}

}  // namespace upd
