/*
 * Pins down how failures become codes and texts, from the error category at the bottom to the
 * filled kx::Error at the top. The middle tests feed the same kinds of exception in directly and
 * through an exception_ptr, since the two routes have separate type checks that must agree. Tables
 * cover the code mapping and the prefix stripping, and one case provokes a real Boost failure to
 * confirm the text format that the stripping relies on.
 */
#include "framework/errors.hpp"

#include <cerrno>
#include <new>
#include <stdexcept>

#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "schemas/proxy.pb.h"

namespace {

namespace sys = boost::system;

// Takes a plain int, so tests can also build codes whose number is no enum value.
boost::system::error_code kx_code(int v) {
    return sys::error_code(v, kx::proto_error_category());
}

TEST(ErrorsTest, category_names_and_texts) {
    EXPECT_STREQ(kx::proto_error_category().name(), "kx.Error");
    EXPECT_EQ(kx::proto_error_category().message(0), "Success");
    EXPECT_EQ(kx::proto_error_category().message(90), "Invalid ZSL file");
    // Numbers without an enum value, negative ones included, still get a text made of the category
    // name and the number.
    EXPECT_EQ(kx::proto_error_category().message(999), "kx.Error 999");
    EXPECT_EQ(kx::proto_error_category().message(-3), "kx.Error -3");
    // Both spellings must reach one category object, so that codes made through either compare
    // equal.
    EXPECT_EQ(&kx::proto_error_category(), &proto_error_category());

    sys::error_code ec = kx::EC_NO_UPDATE_SERVERS;  // through is_error_code_enum
    EXPECT_EQ(ec.category(), kx::proto_error_category());
    EXPECT_EQ(ec.value(), 94);
    EXPECT_TRUE(ec.failed());
    EXPECT_FALSE(make_error_code(kx::EC_OK).failed());
    // Boost appends the category name and number to the message, and puts a context text in front
    // with a colon.
    EXPECT_STREQ(sys::system_error(ec).what(), "No update servers available [kx.Error:94]");
    EXPECT_STREQ(sys::system_error(ec, "setuid").what(), "setuid: No update servers available [kx.Error:94]");
    // Only the same category and value are equivalent: EC_PERMISSION_DENIED is not EACCES.
    EXPECT_FALSE(make_error_code(kx::EC_PERMISSION_DENIED) == sys::errc::permission_denied);
}

TEST(ErrorsTest, error_code_text_falls_back_to_number) {
    EXPECT_EQ(error_code_text(107), "Process terminated by signal");
    EXPECT_EQ(error_code_text(0), "Success");
    EXPECT_EQ(error_code_text(999), "999");
    // 39 lies between valid codes but is no enum value itself, so the number is shown, just as for
    // 999.
    EXPECT_EQ(error_code_text(39), "39");
    // A value without a display text shows its name.
    EXPECT_EQ(enum_value_lex(*kx::Proxy::Type_descriptor()->FindValueByNumber(1)), "PROXY_TYPE_HTTP");
}

TEST(ErrorsTest, to_proto_error_maps_codes) {
    struct row_t {
        sys::error_code ec;
        kx::ErrorCode expected;
    };
    // Several rows use numbers that mean different things in each category. On Linux 13 is EACCES,
    // yet kx_code(13) must stay EC_UNKNOWN_STATE; 5 is EIO and must not turn into EC_CANCELED.
    // System and generic categories are mixed because both have to match the same conditions.
    const row_t rows[] = {
        {sys::error_code(EPERM, sys::system_category()), kx::EC_PERMISSION_DENIED},
        {sys::error_code(EACCES, sys::generic_category()), kx::EC_PERMISSION_DENIED},
        {sys::error_code(ENOENT, sys::generic_category()), kx::EC_NO_SUCH_ENTRY},
        {sys::error_code(ENOTDIR, sys::system_category()), kx::EC_NOT_A_DIRECTORY},
        {sys::error_code(EROFS, sys::system_category()), kx::EC_READ_ONLY_FS},
        {sys::error_code(EINVAL, sys::system_category()), kx::EC_INVALID_ARGUMENT},
        {sys::error_code(EEXIST, sys::system_category()), kx::EC_FILE_EXISTS},
        {sys::error_code(EADDRINUSE, sys::system_category()), kx::EC_NAME_ALREADY_IN_USE},
        {sys::error_code(EXDEV, sys::system_category()), kx::EC_CROSS_DEVICE_LINK},
        {sys::error_code(ENOMEM, sys::system_category()), kx::EC_NO_MEMORY},
        {sys::error_code(EIO, sys::system_category()), kx::EC_UNEXPECTED_ERROR},
        // ECANCELED is 125 on Linux: its number must not pass for a suite code.
        {sys::error_code(ECANCELED, sys::system_category()), kx::EC_UNEXPECTED_ERROR},
        {sys::error_code(5, sys::system_category()), kx::EC_UNEXPECTED_ERROR},
        {kx_code(93), kx::EC_PROXY_AUTH_ERROR},
        {kx_code(0), kx::EC_OK},
        {kx_code(39), kx::EC_UNEXPECTED_ERROR},
        {kx_code(13), kx::EC_UNKNOWN_STATE},
        {sys::error_code(), kx::EC_OK},
    };
    for (const auto& row : rows)
        EXPECT_EQ(to_proto_error(row.ec), row.expected) << row.ec.category().name() << ":" << row.ec.value();
}

TEST(ErrorsTest, exceptions_map_to_codes_by_type) {
    sys::error_code enoent(ENOENT, sys::system_category());
    // Comparing error codes checks the category as well as the number, so these lines also prove
    // that a wrapped system code is not converted at this stage.
    EXPECT_EQ(to_error_code(sys::system_error(kx_code(94))), kx_code(94));
    EXPECT_EQ(to_error_code(boost::filesystem::filesystem_error("x", enoent)), enoent);
    EXPECT_EQ(to_error_code(cf_proto_exception_t(kx::EC_BAD_CONFIG, "bad")), kx_code(102));
    EXPECT_EQ(to_error_code(cf_exception_t(enoent, "gone")), enoent);
    EXPECT_EQ(to_error_code(std::bad_alloc()), kx_code(21));
    EXPECT_EQ(to_error_code(std::runtime_error("plain")), kx_code(125));

    // This goes one step further than to_error_code: the ENOENT kept above is now narrowed to the
    // suite code.
    EXPECT_EQ(exception_error_code(cf_exception_t(enoent, "gone")), kx::EC_NO_SUCH_ENTRY);
    // std::bad_array_new_length derives from std::bad_alloc, so it counts as lack of memory.
    EXPECT_EQ(exception_error_code(std::bad_array_new_length()), kx::EC_NO_MEMORY);
    EXPECT_EQ(exception_error_code(std::logic_error("x")), kx::EC_UNEXPECTED_ERROR);

    // The text stands alone, without the code's message appended as system_error would do.
    EXPECT_STREQ(cf_exception_t(enoent, "only the text").what(), "only the text");
    EXPECT_STREQ(cf_proto_exception_t(kx::EC_BAD_CONFIG, "text").what(), "text");
}

TEST(ErrorsTest, exception_ptrs_map_to_codes) {
    sys::error_code eacces(EACCES, sys::system_category());
    // No exception means success, not an unexpected error.
    EXPECT_EQ(exception_ptr_to_error_code(nullptr), kx_code(0));
    EXPECT_EQ(exception_ptr_to_error_code(std::make_exception_ptr(std::bad_alloc())), kx_code(21));
    EXPECT_EQ(exception_ptr_to_error_code(std::make_exception_ptr(sys::system_error(eacces))), eacces);
    EXPECT_EQ(exception_ptr_to_error_code(std::make_exception_ptr(cf_exception_t(eacces, "x"))), eacces);
    EXPECT_EQ(exception_ptr_to_error_code(std::make_exception_ptr(cf_proto_exception_t(kx::EC_CANCELED, "x"))),
              kx_code(5));
    EXPECT_EQ(exception_ptr_to_error_code(std::make_exception_ptr(std::runtime_error("x"))), kx_code(125));
    // An int is no std::exception, so only the catch-all handler can take it.
    EXPECT_EQ(exception_ptr_to_error_code(std::make_exception_ptr(42)), kx_code(125));

    // A thrown enum value loses its number on the code path but keeps its display text in the
    // message.
    auto bare = std::make_exception_ptr(kx::EC_APP_TERMINATED);
    EXPECT_EQ(exception_ptr_error_code(bare), kx::EC_UNEXPECTED_ERROR);
    EXPECT_EQ(exception_ptr_message(bare), "ErrorCode: Process terminated by signal");
    EXPECT_EQ(exception_ptr_error_code(std::make_exception_ptr(cf_exception_t(eacces, "x"))),
              kx::EC_PERMISSION_DENIED);
    EXPECT_EQ(exception_ptr_message(nullptr), "Success");
    EXPECT_EQ(exception_ptr_message(std::make_exception_ptr(42)), "Unexpected exception");
    // The 13 characters of "boost::asio::" are removed; "read" stays because only one colon
    // follows it.
    EXPECT_EQ(exception_ptr_message(std::make_exception_ptr(std::runtime_error("boost::asio::read: eof"))),
              "read: eof");

    // Success in either category gives a null pointer, so a caller can test the result as a flag.
    EXPECT_FALSE(error_code_to_exception_ptr(sys::error_code()));
    EXPECT_FALSE(error_code_to_exception_ptr(kx_code(0)));
    auto p = error_code_to_exception_ptr(kx_code(94));
    ASSERT_TRUE(p);
    // The round trip returns the same category and number, and the message is the one Boost
    // composes.
    EXPECT_EQ(exception_ptr_to_error_code(p), kx_code(94));
    EXPECT_EQ(exception_ptr_message(p), "No update servers available [kx.Error:94]");
}

TEST(ErrorsTest, exception_message_strips_boost_qualifier) {
    struct row_t {
        const char* what;
        const char* expected;
    };
    // Only a lower-case "boost::" at the very start counts. Whole "word::" groups are cut, so a
    // text made of nothing else becomes empty, while "b:c" survives its single colon.
    const row_t rows[] = {
        {"boost::filesystem::status: Permission denied: \"/x\"", "status: Permission denied: \"/x\""},
        {"boost::filesystem::directory_iterator::construct: No such file or directory [system:2]: \"/nope\"",
         "opendir: No such file or directory [system:2]: \"/nope\""},
        // The listing rewrite needs exactly that qualifier.
        {"boost::filesystem::directory_iterator::constructs", "constructs"},
        {"boost::filesystem::recursive_directory_iterator::construct: x", "construct: x"},
        {"boost::bad: text", "bad: text"},
        {"boost::", ""},
        {"boost::a::b::c::", ""},
        {"boost::a::b:c", "b:c"},
        {"no qualifier", "no qualifier"},
        {"in boost::filesystem::status", "in boost::filesystem::status"},
        {"Boost::x::y", "Boost::x::y"},
    };
    for (const auto& row : rows)
        EXPECT_STREQ(exception_message(std::runtime_error(row.what)), row.expected) << row.what;

    // Here the fixed text replaces what the library's own what() would return.
    EXPECT_STREQ(exception_message(std::bad_alloc()), "Not enough memory");
    // Only exactly std::bad_alloc has the fixed text.
    EXPECT_STREQ(exception_message(std::bad_array_new_length()), std::bad_array_new_length().what());

    // A real directory-listing failure of Boost.
    try {
        // The rows above are written by hand; this shows that the linked Boost really words its
        // exception that way. The path must not exist.
        boost::filesystem::directory_iterator it("/nonexistent-tavik-dir");
        FAIL() << "listing a missing directory succeeded";
    } catch (const boost::filesystem::filesystem_error& e) {
        EXPECT_STREQ(exception_message(e),
                     "opendir: No such file or directory [system:2]: \"/nonexistent-tavik-dir\"");
    }
}

TEST(ErrorsTest, fills_error_from_exception_ptr) {
    // One message is reused for all three fills, so each call has to overwrite both fields left by
    // the one before.
    kx::Error error;
    fill_error_from_exception_ptr(&error, std::make_exception_ptr(cf_proto_exception_t(kx::EC_BAD_LST_FILE, "bad list")));
    EXPECT_EQ(error.code(), kx::EC_BAD_LST_FILE);
    EXPECT_EQ(error.what(), "bad list");
    // True only when all required fields of the message are set.
    EXPECT_TRUE(error.IsInitialized());

    // A null pointer still writes both fields, as a success record.
    fill_error_from_exception_ptr(&error, nullptr);
    EXPECT_EQ(error.code(), kx::EC_OK);
    EXPECT_EQ(error.what(), "Success");

    fill_error_from_exception_ptr(&error, std::make_exception_ptr(std::bad_alloc()));
    EXPECT_EQ(error.code(), kx::EC_NO_MEMORY);
    EXPECT_EQ(error.what(), "Not enough memory");
}

}  // namespace
