// Signing tool for list files: prints the 80 hexadecimal digits of the
// signature the service checks, over the bytes of FILE (or standard input).
// Usage: tavik_sign [--key PRIVATE_KEY] [--public PUBLIC_KEY] [FILE|-]
// The private key defaults to the development key, the public key to the one
// this build trusts; a private key that does not belong to it is refused.
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "tools/signer.hpp"

namespace {

int usage() {
    std::cerr << "usage: tavik_sign [--key PRIVATE_KEY] [--public PUBLIC_KEY] [FILE|-]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string key_path = tavik_tools::development_key_path();
    std::string public_path = TAVIK_UPDATE_PUBLIC_KEY_FILE;
    std::string input = "-";
    bool have_input = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--key" || arg == "--public") && i + 1 < argc)
            (arg == "--key" ? key_path : public_path) = argv[++i];
        else if (!have_input && (arg == "-" || arg.compare(0, 1, "-") != 0)) {
            input = arg;
            have_input = true;
        } else
            return usage();
    }

    try {
        const tavik_tools::dsa_key_t key = tavik_tools::load_signing_key(key_path);
        const tavik_tools::dsa_key_t trusted = tavik_tools::read_dsa_key(public_path);
        if (!tavik_tools::same_public_key(key, trusted)) {
            std::cerr << "tavik_sign: the private key " << key_path << " does not belong to the public key "
                      << public_path << "\n";
            return 1;
        }

        std::string bytes;
        if (input == "-") {
            std::ostringstream buf;
            buf << std::cin.rdbuf();
            bytes = buf.str();
        } else {
            std::ifstream in(input, std::ios::binary);
            if (!in) {
                std::cerr << "tavik_sign: cannot open " << input << "\n";
                return 1;
            }
            bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            if (in.bad()) {
                std::cerr << "tavik_sign: cannot read " << input << "\n";
                return 1;
            }
        }
        std::cout << tavik_tools::sign_hex(key, bytes) << "\n";
        return std::cout.flush() ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "tavik_sign: " << e.what() << "\n";
        return 1;
    }
}
