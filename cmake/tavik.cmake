# Shared helpers for the per-folder CMakeLists.
include(GoogleTest)

# Warnings for our own code only (generated and vendored sources set their own).
set(TAVIK_WARNINGS -Wall -Wextra)

# tavik_library(NAME SOURCES ... [DEPS ...])
# One static library per folder, included as "folder/file.hpp" from the tree root.
function(tavik_library name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
    if(NOT ARG_SOURCES)
        # A folder whose code has not arrived yet still offers its dependencies.
        add_library(${name} INTERFACE)
        target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
        target_link_libraries(${name} INTERFACE ${ARG_DEPS})
        return()
    endif()
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_compile_options(${name} PRIVATE ${TAVIK_WARNINGS})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# tavik_test(NAME SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s] [SERIAL])
# A GoogleTest program registered with CTest case by case. Defines nothing when
# BUILD_TESTING is off; a folder that sets more on its tests guards that with it.
function(tavik_test name)
    if(NOT BUILD_TESTING)
        return()
    endif()
    cmake_parse_arguments(ARG "SERIAL" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_compile_options(${name} PRIVATE ${TAVIK_WARNINGS})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 120)
    endif()
    set(props TIMEOUT ${ARG_TIMEOUT})
    # The program's name prefix is a label too ("utils", "update", ...), so a
    # stage can run the tests of a few programs (ctest -L).
    string(REGEX MATCH "^[a-z]+" name_prefix ${name})
    list(APPEND ARG_LABELS ${name_prefix})
    list(APPEND props LABELS "${ARG_LABELS}")
    if(ARG_SERIAL)
        list(APPEND props RUN_SERIAL TRUE)
    endif()
    gtest_discover_tests(${name}
        DISCOVERY_TIMEOUT 60
        PROPERTIES ${props}
        ENVIRONMENT "TAVIK_BINARY_DIR=${PROJECT_BINARY_DIR};TAVIK_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
