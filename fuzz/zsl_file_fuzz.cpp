// libFuzzer entry for the ZSL reader. The first input byte picks the form: even,
// the rest is read as it stands; odd, the rest is signed first, so that inputs
// also pass the signature check. Any input must end in a result or
// EC_BAD_ZSL_FILE.
#include <cstddef>
#include <cstdint>
#include <string>

#include "framework/cf_proto_exception.hpp"
#include "lists/zsl_file.hpp"
#include "tests/fixtures/list_signer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1) {
        text += "\n";
        text += "sign=" + tavik_test::sign_list_bytes(text) + "\n";
    }
    upd::zsl_file_t zsl;
    try {
        zsl.parse(tavik_test::to_bytes(text));
    } catch (const cf_proto_exception_t& e) {
        if (e.code() != kx::EC_BAD_ZSL_FILE)
            __builtin_trap();
        return 0;
    }
    if (zsl.urls.empty() || zsl.urls.size() != zsl.url_set.size())
        __builtin_trap();
    return 0;
}
