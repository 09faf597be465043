// Maps any failure (an exception held directly or in an exception_ptr) to a suite
// error code and a readable text, and fills the kx::Error that failures travel in.
// Free functions, safe on any thread.
#pragma once

#include <exception>
#include <string>

#include <boost/system/error_code.hpp>

#include "framework/cf_exception.hpp"
#include "framework/cf_proto_error_impl.hpp"
#include "framework/cf_proto_exception.hpp"
#include "schemas/error.pb.h"

namespace google {
namespace protobuf {
class EnumValueDescriptor;
}
}  // namespace google

// The value's `lex` text when set, else its name.
std::string enum_value_lex(const google::protobuf::EnumValueDescriptor& value);

// The display text of a kx::ErrorCode value, or the number for one that is no value.
std::string error_code_text(int code);

// errno (or `err`) as a system-category error code.
boost::system::error_code errno_error_code(int err);
boost::system::error_code errno_error_code();

kx::ErrorCode to_proto_error(const boost::system::error_code& ec);
boost::system::error_code to_error_code(const std::exception& e);
kx::ErrorCode exception_error_code(const std::exception& e);

boost::system::error_code exception_ptr_to_error_code(const std::exception_ptr& p);
kx::ErrorCode exception_ptr_error_code(const std::exception_ptr& p);
std::exception_ptr error_code_to_exception_ptr(const boost::system::error_code& ec);

// The exception's text without the qualified function name Boost puts in front.
// The result lives as long as the exception, or (for a rewritten "opendir:" text)
// until the next such call on the same thread.
const char* exception_message(const std::exception& e);
std::string exception_ptr_message(const std::exception_ptr& p);

void fill_error_from_exception_ptr(kx::Error* error, const std::exception_ptr& p);
