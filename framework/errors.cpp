/*
 * A failure takes two separate paths, one to a code and one to a text. On the first, the type of
 * the exception selects a Boost error code, which to_proto_error then narrows to a suite code. On
 * the second, what() is taken and a leading Boost qualifier is cut off.
 * fill_error_from_exception_ptr runs both paths on the same pointer, and a null pointer counts as
 * success on either.
 */
#include "framework/errors.hpp"

#include <cerrno>
#include <cstring>
#include <new>
#include <typeinfo>

#include <boost/system/system_error.hpp>
#include <google/protobuf/descriptor.h>

#include "schemas/annotation.pb.h"

std::string enum_value_lex(const google::protobuf::EnumValueDescriptor& value) {
    const auto& options = value.options();
    if (options.HasExtension(kx::lex))
        return options.GetExtension(kx::lex);
    return value.name();
}

std::string error_code_text(int code) {
    if (const auto* value = kx::ErrorCode_descriptor()->FindValueByNumber(code))
        return enum_value_lex(*value);
    return std::to_string(code);
}

kx::ErrorCode to_proto_error(const boost::system::error_code& ec) {
    // The category is tested before the number because the ranges overlap: 5 is EC_CANCELED in the
    // suite category but EIO as a Linux errno. A suite number that is no enum value, such as 39,
    // drops through the tests below to EC_UNEXPECTED_ERROR.
    if (ec.category() == kx::proto_error_category() && kx::ErrorCode_IsValid(ec.value()))
        return static_cast<kx::ErrorCode>(ec.value());
    namespace errc = boost::system::errc;
    // Equivalence tests, so system-category and generic-category codes both match.
    if (ec == errc::success)
        return kx::EC_OK;
    if (ec == errc::permission_denied || ec == errc::operation_not_permitted)
        return kx::EC_PERMISSION_DENIED;
    if (ec == errc::no_such_file_or_directory)
        return kx::EC_NO_SUCH_ENTRY;
    if (ec == errc::not_a_directory)
        return kx::EC_NOT_A_DIRECTORY;
    if (ec == errc::read_only_file_system)
        return kx::EC_READ_ONLY_FS;
    if (ec == errc::invalid_argument)
        return kx::EC_INVALID_ARGUMENT;
    if (ec == errc::file_exists)
        return kx::EC_FILE_EXISTS;
    if (ec == errc::address_in_use)
        return kx::EC_NAME_ALREADY_IN_USE;
    if (ec == errc::cross_device_link)
        return kx::EC_CROSS_DEVICE_LINK;
    if (ec == errc::not_enough_memory)
        return kx::EC_NO_MEMORY;
    return kx::EC_UNEXPECTED_ERROR;
}

boost::system::error_code to_error_code(const std::exception& e) {
    // The cast also accepts derived classes, so a filesystem_error keeps the code it carries.
    if (const auto* se = dynamic_cast<const boost::system::system_error*>(&e))
        return se->code();
    if (const auto* pe = dynamic_cast<const cf_proto_exception_t*>(&e))
        return kx::make_error_code(pe->code());
    if (const auto* ce = dynamic_cast<const cf_exception_t*>(&e))
        return ce->code();
    if (dynamic_cast<const std::bad_alloc*>(&e))
        return kx::make_error_code(kx::EC_NO_MEMORY);
    return kx::make_error_code(kx::EC_UNEXPECTED_ERROR);
}

kx::ErrorCode exception_error_code(const std::exception& e) {
    return to_proto_error(to_error_code(e));
}

boost::system::error_code exception_ptr_to_error_code(const std::exception_ptr& p) {
    if (!p)
        return kx::make_error_code(kx::EC_OK);
    // Rethrowing gives access to the type of the stored exception. Objects outside std::exception
    // can be held too, so the last handler must catch everything.
    try {
        std::rethrow_exception(p);
    } catch (const std::bad_alloc&) {
        return kx::make_error_code(kx::EC_NO_MEMORY);
    } catch (const boost::system::system_error& e) {
        return e.code();
    } catch (const cf_exception_t& e) {
        return e.code();
    } catch (const cf_proto_exception_t& e) {
        return kx::make_error_code(e.code());
    } catch (...) {
        return kx::make_error_code(kx::EC_UNEXPECTED_ERROR);
    }
}

kx::ErrorCode exception_ptr_error_code(const std::exception_ptr& p) {
    return to_proto_error(exception_ptr_to_error_code(p));
}

std::exception_ptr error_code_to_exception_ptr(const boost::system::error_code& ec) {
    // A code that has not failed gives a null pointer, which exception_ptr_to_error_code reads
    // back as EC_OK.
    if (!ec.failed())
        return nullptr;
    return std::make_exception_ptr(boost::system::system_error(ec));
}

namespace {

bool is_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Length of the prefix "boost::" followed by as many "<word>::" groups as there are,
// or 0 when the text does not begin with "boost::".
size_t boost_qualifier_length(const char* text) {
    static const char head[] = "boost::";
    if (std::strncmp(text, head, sizeof head - 1) != 0)
        return 0;
    size_t end = sizeof head - 1;
    for (;;) {
        size_t i = end;
        while (is_word_char(text[i]))
            ++i;
        // For "boost::a::b:c" end goes from 7 to 10 and stays there, since b is followed by a
        // single colon. text[i + 1] is read only once text[i] is known to be a colon, so the scan
        // cannot pass the terminator.
        if (i == end || text[i] != ':' || text[i + 1] != ':')
            return end;
        end = i + 2;
    }
}

}  // namespace

const char* exception_message(const std::exception& e) {
    const char* text = e.what();
    size_t prefix = boost_qualifier_length(text);
    if (prefix == 0) {
        // An exact type match, unlike the cast in to_error_code: a class derived from
        // std::bad_alloc keeps its own text.
        if (typeid(e) == typeid(std::bad_alloc))
            return "Not enough memory";
        return text;
    }
    const char* rest = text + prefix;
    static const char listing[] = "boost::filesystem::directory_iterator::";
    static const char construct[] = "construct:";
    // Comparing the lengths first makes the qualifier match as a whole, and the colon in
    // "construct:" keeps longer function names out.
    if (prefix == sizeof listing - 1 && std::strncmp(text, listing, prefix) == 0 &&
        std::strncmp(rest, construct, sizeof construct - 1) == 0) {
        thread_local std::string rewritten;
        rewritten = "opendir:";
        rewritten += rest + (sizeof construct - 1);
        return rewritten.c_str();
    }
    return rest;
}

std::string exception_ptr_message(const std::exception_ptr& p) {
    if (!p)
        return error_code_text(kx::EC_OK);
    try {
        std::rethrow_exception(p);
    } catch (const std::exception& e) {
        return exception_message(e);
    } catch (kx::ErrorCode code) {
        // A bare enum value has no what(), so its display text is looked up here, although the
        // code path reports it as EC_UNEXPECTED_ERROR.
        return "ErrorCode: " + error_code_text(code);
    } catch (...) {
        return "Unexpected exception";
    }
}

void fill_error_from_exception_ptr(kx::Error* error, const std::exception_ptr& p) {
    error->set_code(exception_ptr_error_code(p));
    error->set_what(exception_ptr_message(p));
}

boost::system::error_code errno_error_code(int err) {
    return boost::system::error_code(err, boost::system::system_category());
}

boost::system::error_code errno_error_code() {
    // Call this straight after the failed call, before another library call can change errno.
    return errno_error_code(errno);
}
