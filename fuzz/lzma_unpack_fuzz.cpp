// libFuzzer entry for the in-memory LZMA "alone" unpacker: any input must end
// in a result or EC_BAD_LZMA_FILE, never in a crash or a sanitizer report.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <boost/system/system_error.hpp>

#include "framework/log.hpp"
#include "update/lzma_unpack.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // No logger is installed here: below Error the refusals would pile up in
    // the start-up queue for the whole run.
    log_threshold = cf_log_t::error;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<char> packed(data, data + size);
    try {
        const std::vector<char> unpacked = lzma_unpack_buffer(packed);
        // The result never exceeds the size the header declares.
        std::uint64_t declared = 0;
        for (int i = 0; i < 8; ++i)
            declared |= std::uint64_t(data[5 + i]) << (8 * i);
        if (unpacked.size() > declared)
            __builtin_trap();
    } catch (const boost::system::system_error&) {
    }
    return 0;
}
