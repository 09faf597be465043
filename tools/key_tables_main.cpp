// Build-time generator: checks the configured public key of the data-file
// signature and writes the tables the service's check reads.
// Usage: tavik_key_tables KEY_FILE OUTPUT.cpp
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>

#include "tools/signature_tables.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: tavik_key_tables KEY_FILE OUTPUT.cpp\n";
        return 2;
    }
    const std::string key_path = argv[1];
    const std::string out_path = argv[2];
    std::string source;
    try {
        const tavik_tools::dsa_key_t key = tavik_tools::read_dsa_key(key_path);
        const std::string problem = tavik_tools::check_public_key(key);
        if (!problem.empty()) {
            std::cerr << "tavik_key_tables: " << key_path << ": unusable update signing key: " << problem << "\n";
            return 1;
        }
        std::string origin;
        for (char c : key_path)
            origin += (static_cast<unsigned char>(c) < 0x20) ? '?' : c;
        source = tavik_tools::signature_tables_source(tavik_tools::make_signature_tables(key), origin);
    } catch (const std::exception& e) {
        std::cerr << "tavik_key_tables: unusable update signing key: " << e.what() << "\n";
        return 1;
    }

    // Write beside the target and rename, so a failed run leaves no half file.
    const std::string tmp = out_path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << source;
        out.close();
        if (!out) {
            std::cerr << "tavik_key_tables: cannot write " << tmp << "\n";
            std::remove(tmp.c_str());
            return 1;
        }
    }
    if (std::rename(tmp.c_str(), out_path.c_str()) != 0) {
        std::cerr << "tavik_key_tables: cannot rename " << tmp << " to " << out_path << "\n";
        std::remove(tmp.c_str());
        return 1;
    }
    return 0;
}
