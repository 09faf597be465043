/*
 * Creates a uniquely named directory, writes files below it and deletes the whole tree in the
 * destructor.
 */
#include "tests/support/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <boost/filesystem/operations.hpp>

namespace tavik_test {

temp_dir_t::temp_dir_t() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tavik-test-XXXXXX";
    // mkdtemp replaces the six X in place, so tmpl holds the real name only after this call.
    if (!::mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed for " + tmpl);
    path_ = tmpl;
}

temp_dir_t::~temp_dir_t() {
    // With an error code remove_all reports a failure without throwing, which a destructor must
    // not do.
    boost::system::error_code ec;
    boost::filesystem::remove_all(path_, ec);
}

boost::filesystem::path temp_dir_t::write(const std::string& name, const std::string& bytes) const {
    auto target = path_ / name;
    boost::filesystem::create_directories(target.parent_path());
    // An existing file of that name is emptied first, so a second write replaces the contents.
    std::ofstream out(target.string(), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + target.string());
    return target;
}

std::string read_file(const boost::filesystem::path& path) {
    std::ifstream in(path.string(), std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace tavik_test
