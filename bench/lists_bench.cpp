// LST reader: parsing and verifying a signed list of 50,000 entries (entries
// and bytes per second), with the share the signature check takes, and the
// same for a list near the largest unpacked size (32 MiB).
// Usage: lists_bench [seconds per measurement, default 2]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/rate.hpp"
#include "lists/lst_file.hpp"
#include "tests/fixtures/list_signer.hpp"
#include "tests/fixtures/lst_builder.hpp"
#include "utils/hash.hpp"
#include "utils/signature.hpp"

namespace {

using tavik_bench::rate;

std::string make_list(std::size_t entries, std::size_t name_padding) {
    tavik_test::lst_builder_t builder(1700000000);
    const std::string digest = sha256_digest("x", 1);
    const std::string pad(name_padding, 'n');
    for (std::size_t i = 0; i < entries; ++i) {
        const std::string name = "dir_" + pad + std::to_string(i) + ".avc";
        if (i % 2)
            builder.entry(name, digest, 100000 + i, digest, 50000 + i);
        else
            builder.entry(name, digest, 100000 + i);
    }
    builder.pattern("*.avc", "").pattern("*.tmp", "");
    return builder.text();
}

void measure(const char* label, const std::string& text, std::size_t entries, double seconds) {
    const std::vector<char> bytes = tavik_test::to_bytes(text);
    const double parses = rate(seconds, [&] {
        std::vector<char> copy = bytes;
        upd::lst_file_t lst;
        lst.parse(copy);
        if (lst.entries.size() != entries)
            std::abort();
    });
    const std::size_t signed_size = text.find("\r\n[Signature]");
    const std::string signature = text.substr(text.find("Signature=") + 10, 80);
    const double verifies = rate(seconds, [&] {
        if (!verify_data_signature(bytes.data(), signed_size, signature))
            std::abort();
    });
    std::printf(
        "%s: %zu entries, %.1f MiB: %.1f ms per parse, %.0f entries/s, %.0f MB/s; "
        "signature check alone %.1f ms (%.0f%%)\n",
        label, entries, text.size() / 1048576.0, 1000 / parses, parses * entries, parses * text.size() / 1e6,
        1000 / verifies, 100 * parses / verifies);
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    measure("50,000-entry list", make_list(50000, 8), 50000, seconds);
    // About 32 MiB: long names make each line ~190 bytes.
    measure("near-32 MiB list", make_list(175000, 68), 175000, seconds);
    return 0;
}
