// libFuzzer entry for the LST reader. The first input byte picks the form:
// even, the rest is read as it stands; odd, the rest is the body of a list
// that is framed and signed here, so that the line grammar is reached too. Any
// input must end in a list whose names stay inside their directory or in
// EC_BAD_LST_FILE; any other exception escapes and counts as a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "framework/cf_proto_exception.hpp"
#include "framework/log.hpp"
#include "lists/lst_file.hpp"
#include "tests/fixtures/list_signer.hpp"
#include "tests/fixtures/lst_builder.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // No logger is installed: Debug records would pile up in the start-up queue.
    log_threshold = cf_log_t::error;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1) {
        const std::string signed_part = "[TavikUpdateList]\r\n[1]\r\n" + text + "[TavikUpdateListEnd]\r\n";
        text = signed_part + tavik_test::lst_builder_t::signature_block(signed_part);
    }
    std::vector<char> bytes = tavik_test::to_bytes(text);
    upd::lst_file_t lst;
    try {
        lst.parse(bytes);
    } catch (const cf_proto_exception_t& e) {
        if (e.code() != kx::EC_BAD_LST_FILE)
            __builtin_trap();
        return 0;
    }
    if (!bytes.empty() || lst.data.size() != text.size())
        __builtin_trap();
    for (const auto& entry : lst.entries) {
        const std::string& name = entry.first;
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
            __builtin_trap();
    }
    lst.match("a.avc");
    lst.apply_excludes({"*.tmp"});
    return 0;
}
