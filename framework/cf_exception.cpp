/*
 * Passes the text to std::runtime_error and stores the code beside it.
 */
#include "framework/cf_exception.hpp"

cf_exception_t::cf_exception_t(const boost::system::error_code& ec, const std::string& text)
    : std::runtime_error(text), code_(ec) {}

cf_exception_t::~cf_exception_t() = default;
