// What a call failed with, for tests that compare codes and texts in tables.
// Header-only; a cancellation is told apart from every ordinary failure.
#pragma once

#include <string>

#include "framework/errors.hpp"
#include "schemas/error.pb.h"
#include "utils/synchronizer.hpp"

namespace tavik_test {

struct failure_t {
    kx::ErrorCode code = kx::EC_OK;  // EC_OK when the call returned
    std::string text;
    bool interrupted = false;        // the call ended in thread_interrupted_t
};

template <class F>
failure_t failure_of(F&& f) {
    try {
        f();
    } catch (const upd::utils::synchronizer_t::thread_interrupted_t&) {
        return {kx::EC_CANCELED, "interrupted", true};
    } catch (const std::exception& e) {
        return {exception_error_code(e), exception_message(e), false};
    }
    return {};
}

}  // namespace tavik_test
