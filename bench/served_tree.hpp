// A zone of generated files published as a server tree, and the tree held in
// memory for a scripted peer to serve, by request path. Built once per benchmark program on its main thread and only
// read after that.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <utility>

#include <boost/filesystem/operations.hpp>

#include "tests/fixtures/server_tree.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavik_bench {

// Every file under `root`, by its request path.
inline std::map<std::string, std::string> load_tree(const boost::filesystem::path& root) {
    std::map<std::string, std::string> tree;
    for (boost::filesystem::recursive_directory_iterator it(root), end; it != end; ++it)
        if (boost::filesystem::is_regular_file(it->path()))
            tree["/" + it->path().lexically_relative(root).string()] = tavik_test::read_file(it->path());
    return tree;
}

// `files` files "f000.avc", ... of `kib` KiB each added to `zone`, published
// under `root` with a plain list, and the tree as load_tree reads it.
inline std::map<std::string, std::string> publish_zone(const boost::filesystem::path& root,
                                                       tavik_test::fixture_zone_t& zone, int files, std::size_t kib) {
    for (int i = 0; i < files; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "f%03d.avc", i);
        std::string content(kib * 1024, char('a' + i % 26));
        content += name;
        zone.files.push_back({name, std::move(content), false});
    }
    tavik_test::server_options_t options;
    options.packed_lst = false;
    tavik_test::write_server_root(root, zone, options);
    return load_tree(root);
}

}  // namespace tavik_bench
