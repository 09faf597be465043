// Reads a zone's list and files from a local source directory (offline runs).
// Created per zone by the offline run delegate; worker thread only.
#pragma once

#include <cstdint>
#include <string>

#include <boost/filesystem/path.hpp>

#include "update/downloader.hpp"

namespace upd {

class offline_downloader_t : public downloader_t {
public:
    explicit offline_downloader_t(boost::filesystem::path dir);

    lst_file_t get_lst() override;
    void get_file(const std::string& name, const std::string& sha256, std::uint64_t size,
                  const boost::filesystem::path& destination) override;

private:
    boost::filesystem::path dir_;
};

}  // namespace upd
