// A failure that carries an operating-system or library error code besides its
// text. Thrown on any thread; owned by whoever catches it.
#pragma once

#include <stdexcept>
#include <string>

#include <boost/system/error_code.hpp>

class cf_exception_t : public std::runtime_error {
public:
    cf_exception_t(const boost::system::error_code& ec, const std::string& text);
    ~cf_exception_t() override;

    // what() is the text alone; the code's message is not appended.
    const boost::system::error_code& code() const noexcept { return code_; }

private:
    boost::system::error_code code_;
};
