// Command-line helpers the benchmark programs share. Header-only; called from
// a program's main thread while it reads its arguments.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace tavik_bench {

// "0,10,50" as numbers.
inline std::vector<int> int_list(const std::string& text) {
    std::vector<int> v;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');)
        v.push_back(std::stoi(item));
    return v;
}

}  // namespace tavik_bench
