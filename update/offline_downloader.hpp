// Reads a zone's list and files from a local source directory (offline runs).
// Created per zone by the offline run delegate; worker thread only. The source
// is as untrusted as a server: only regular files are read, never more than
// the listed size or the online caps, and a cancel stops every read between blocks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "update/downloader.hpp"

namespace upd {

namespace utils {
class synchronizer_t;
}

class offline_downloader_t : public downloader_t {
public:
    // `synchronizer` (the run's, not owned) is checked between blocks.
    offline_downloader_t(boost::filesystem::path dir, utils::synchronizer_t* synchronizer);

    lst_file_t get_lst() override;
    std::string get_file(const std::string& name, const std::string& sha256, std::uint64_t size,
                         file_sink_t& output) override;
    void get_file(const std::string& name, const std::string& sha256, std::uint64_t size,
                  const boost::filesystem::path& destination) override;

private:
    std::vector<char> load_file(const boost::filesystem::path& path, std::size_t limit);
    // Copies the open source file `name` into `output`, at most `size` bytes.
    void copy(const std::string& name, int source, std::uint64_t size, file_sink_t& output);

    boost::filesystem::path dir_;
    utils::synchronizer_t* synchronizer_;
};

}  // namespace upd
