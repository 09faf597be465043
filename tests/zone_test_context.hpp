// An installation whose four zones each have a signed zone.ini (two fall-back
// URLs) and update.zsl (two servers), written by the server-tree fixture, for
// the tests of the zone builders and of the zone store. Test-side, one per test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "schemas/update_config.pb.h"
#include "tests/fixtures/server_tree.hpp"
#include "tests/support/capture_log.hpp"
#include "tests/support/temp_dir.hpp"
#include "update/zone_info.hpp"

namespace tavik_test {

inline std::vector<std::string> names(const std::vector<upd::zone_info_t>& zones) {
    std::vector<std::string> out;
    for (const auto& z : zones)
        out.push_back(z.name);
    return out;
}

const char* const zone_kinds[] = {"BASE", "VERSION", "KXS", "ANTISPAM"};

// The zone texts carry paths as plain strings: no quotes, nothing escaped.
inline std::string plain(const boost::filesystem::path& path) {
    return path.string();
}

class zone_files_test_t : public ::testing::Test {
protected:
    zone_files_test_t() : log(capture_log_t::install()), inst(dir / "inst") {
        inst.fill_config(config);
        for (const char* kind : zone_kinds) {
            inst.write_zone_ini(kind, "http://ini.example/" + std::string(kind) + "/",
                                {"http://fb1.example/z/", "http://fb2.example/z/"});
            inst.write_update_zsl(kind, {"http://zsl1.example/z/", "http://zsl2.example/z/"});
        }
    }

    std::vector<std::string> warnings() {
        std::vector<std::string> out;
        for (const auto& line : log->lines())
            if (line.rfind("Warning: ", 0) == 0)
                out.push_back(line);
        return out;
    }

    std::shared_ptr<capture_log_t> log;
    temp_dir_t dir;
    installation_t inst;
    kx::UpdateConfig config;
};

}  // namespace tavik_test
