/*
 * Maps ErrorCode numbers to text through the protobuf descriptor, so the names need no second
 * table here.
 */
#include "framework/cf_proto_error_impl.hpp"

#include "framework/errors.hpp"

namespace kx {

const char* cf_proto_error_impl_t::name() const noexcept {
    return "kx.Error";
}

std::string cf_proto_error_impl_t::message(int ev) const {
    if (const auto* value = ErrorCode_descriptor()->FindValueByNumber(ev))
        return enum_value_lex(*value);
    return "kx.Error " + std::to_string(ev);
}

const boost::system::error_category& proto_error_category() {
    // Built on first use. Boost by default compares categories by address, so all codes must share
    // this instance.
    static const cf_proto_error_impl_t instance;
    return instance;
}

boost::system::error_code make_error_code(ErrorCode v) {
    return boost::system::error_code(static_cast<int>(v), proto_error_category());
}

}  // namespace kx
