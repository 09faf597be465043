// libFuzzer entry for the zone.ini reader. The first input byte picks the form:
// even, the rest is read as it stands; odd, the rest is the signed part and a
// valid signature section is added, so that the main pass is reached too. Any
// input must end in a result or upd::ini::parse_error_t with a position inside
// the text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "lists/ini.hpp"
#include "tests/fixtures/list_signer.hpp"
#include "tests/fixtures/zone_ini_builder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1)
        text += tavik_test::zone_ini_builder_t::signature_section(text);
    try {
        upd::ini::parse(tavik_test::to_bytes(text));
    } catch (const upd::ini::parse_error_t& e) {
        if (e.line == 0 || e.column == 0 || (e.offset != 0 && e.offset >= text.size()))
            __builtin_trap();
    }
    return 0;
}
