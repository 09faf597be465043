# The service's error texts are Boost's system_error::what(): "<prefix>: <message>
# [<category>:<value>]". Boost 1.81 reads so and later versions keep the form; a
# Boost whose texts differ would change what the service logs and reports, so the
# configure step refuses it instead of building a service with other texts.
set(tavik_boost_what_expected
    "No update servers available [kx.Error:94]"
    "Failed to use fallback for zone BASE: No update servers available [kx.Error:94]"
    "create_directory: No such file or directory [system:2]")

if(NOT TAVIK_BOOST_WHAT_CHECKED STREQUAL "${Boost_VERSION}")
    try_run(tavik_boost_what_run tavik_boost_what_compiled
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/boost_what_check.cpp
        LINK_LIBRARIES Boost::system
        CXX_STANDARD 17
        COMPILE_OUTPUT_VARIABLE tavik_boost_what_compile_output
        RUN_OUTPUT_VARIABLE tavik_boost_what_output)
    if(NOT tavik_boost_what_compiled)
        message(FATAL_ERROR "Boost ${Boost_VERSION}: the check of system_error::what() does not compile:\n"
            "${tavik_boost_what_compile_output}")
    endif()
    string(REPLACE "\n" ";" tavik_boost_what_lines "${tavik_boost_what_output}")
    list(FILTER tavik_boost_what_lines EXCLUDE REGEX "^$")
    if(NOT tavik_boost_what_run EQUAL 0 OR NOT tavik_boost_what_lines STREQUAL "${tavik_boost_what_expected}")
        list(JOIN tavik_boost_what_expected "\n  " expected_text)
        list(JOIN tavik_boost_what_lines "\n  " got_text)
        message(FATAL_ERROR "Boost ${Boost_VERSION} at ${Boost_INCLUDE_DIRS}: "
            "boost::system::system_error::what() does not read \"<prefix>: <message> [<category>:<value>]\", "
            "the form of the service's error texts.\nExpected:\n  ${expected_text}\nGot:\n  ${got_text}\n"
            "Build with a Boost whose texts have that form (1.81 has).")
    endif()
    message(STATUS "Boost ${Boost_VERSION}: system_error::what() reads \"<prefix>: <message> [<category>:<value>]\"")
    set(TAVIK_BOOST_WHAT_CHECKED "${Boost_VERSION}" CACHE INTERNAL "Boost version whose what() form was checked")
endif()
