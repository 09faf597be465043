// The files of a server tree held in memory for a scripted peer to serve, by
// request path. Built once per benchmark program on its main thread and only
// read after that.
#pragma once

#include <map>
#include <string>

#include <boost/filesystem/operations.hpp>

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

}  // namespace tavik_bench
