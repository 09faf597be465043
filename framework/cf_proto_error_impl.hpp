// The error category "kx.Error": carries the suite's kx::ErrorCode values inside
// boost::system::error_code. One immutable process-wide instance, usable from any thread.
#pragma once

#include <string>

#include <boost/system/error_code.hpp>

#include "schemas/error.pb.h"

namespace kx {

class cf_proto_error_impl_t : public boost::system::error_category {
public:
    const char* name() const noexcept override;
    // The value's display text, or "kx.Error <n>" for a number that is no value.
    std::string message(int ev) const override;
    using boost::system::error_category::message;
};

const boost::system::error_category& proto_error_category();

boost::system::error_code make_error_code(ErrorCode v);

}  // namespace kx

namespace boost {
namespace system {
template <>
struct is_error_code_enum<kx::ErrorCode> : std::true_type {};
}  // namespace system
}  // namespace boost

using kx::proto_error_category;
