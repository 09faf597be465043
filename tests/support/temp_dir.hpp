// A temporary directory for one test, removed with everything in it when the
// holder goes out of scope. Test-only; owned by the test fixture.
#pragma once

#include <string>

#include <boost/filesystem/path.hpp>

namespace tavik_test {

class temp_dir_t {
public:
    temp_dir_t();
    ~temp_dir_t();
    temp_dir_t(const temp_dir_t&) = delete;
    temp_dir_t& operator=(const temp_dir_t&) = delete;

    const boost::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    boost::filesystem::path operator/(const std::string& name) const { return path_ / name; }

    // Writes `bytes` to a file below the directory (creating parent folders) and returns its path.
    boost::filesystem::path write(const std::string& name, const std::string& bytes) const;

private:
    boost::filesystem::path path_;
};

// The whole contents of a file; fails the test when it cannot be read.
std::string read_file(const boost::filesystem::path& path);

}  // namespace tavik_test
