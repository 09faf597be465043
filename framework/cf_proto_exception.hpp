// A failure that carries one of the suite's error codes besides its text.
// Thrown on any thread; owned by whoever catches it.
#pragma once

#include <stdexcept>
#include <string>

#include "schemas/error.pb.h"

class cf_proto_exception_t : public std::runtime_error {
public:
    cf_proto_exception_t(kx::ErrorCode code, const std::string& text);
    ~cf_proto_exception_t() override;

    kx::ErrorCode code() const noexcept { return code_; }

private:
    kx::ErrorCode code_;
};
