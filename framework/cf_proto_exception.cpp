/*
 * Passes the text to std::runtime_error and keeps the code separately.
 */
#include "framework/cf_proto_exception.hpp"

cf_proto_exception_t::cf_proto_exception_t(kx::ErrorCode code, const std::string& text)
    : std::runtime_error(text), code_(code) {}

cf_proto_exception_t::~cf_proto_exception_t() = default;
