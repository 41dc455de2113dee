# Shared build settings and the helpers every component uses.

set(DV_WARNINGS -Wall -Wextra -Wshadow -Wsign-compare -Wpointer-arith -Wformat=2
    -Wno-format-nonliteral -Wno-missing-field-initializers)
if(DV_WERROR)
  list(APPEND DV_WARNINGS -Werror)
endif()

set(DV_SANITIZE_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)

# Flags for one of our own targets (never for third-party code).
function(dv_target_flags target)
  target_compile_options(${target} PRIVATE ${DV_WARNINGS})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
  if(DV_SANITIZE)
    target_compile_options(${target} PRIVATE ${DV_SANITIZE_FLAGS})
    target_link_options(${target} PRIVATE ${DV_SANITIZE_FLAGS})
  endif()
  if(DV_FUZZ)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
endfunction()

# dv_library(NAME SHARED|STATIC SOURCES ... [LIBS ...]). A shared library is
# installed into <prefix>/lib, where the installed programs' RPATH
# ($ORIGIN/../lib) finds it; static ones are only linked in.
function(dv_library name kind)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} ${kind} ${A_SOURCES})
  dv_target_flags(${name})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  if(A_LIBS)
    target_link_libraries(${name} PUBLIC ${A_LIBS})
  endif()
  if(kind STREQUAL "SHARED")
    install(TARGETS ${name} LIBRARY DESTINATION lib)
  endif()
endfunction()

# dv_program(NAME SOURCES ... [LIBS ...]): a program in build/bin, installed
# into <prefix>/bin. A folder may send a helper of its tests or benchmarks
# elsewhere (RUNTIME_OUTPUT_DIRECTORY, set after this call): such a program
# is not installed, so the choice waits until every folder has been read.
function(dv_program name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  dv_target_flags(${name})
  if(A_LIBS)
    target_link_libraries(${name} PRIVATE ${A_LIBS})
  endif()
  set_property(GLOBAL APPEND PROPERTY DV_PROGRAMS ${name})
endfunction()

# Installs the programs that stayed in build/bin, and every manual page of
# man/man<N>/ (found when installing, so a new page needs no change here).
function(dv_install_programs_and_pages)
  get_property(programs GLOBAL PROPERTY DV_PROGRAMS)
  foreach(name ${programs})
    get_target_property(out ${name} RUNTIME_OUTPUT_DIRECTORY)
    if(NOT out OR out STREQUAL "${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
      install(TARGETS ${name} RUNTIME DESTINATION bin)
    endif()
  endforeach()
  if(IS_DIRECTORY ${CMAKE_SOURCE_DIR}/man)
    install(DIRECTORY ${CMAKE_SOURCE_DIR}/man/ DESTINATION share/man
            FILES_MATCHING REGEX "/man[1-9]/[^/]+\\.[1-9]$")
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL dv_install_programs_and_pages)

# GoogleTest's header takes about half of a unit test's compile time, and
# there are about a hundred of them in each build (normal, sanitizer, board):
# it is parsed once into a precompiled header that every test reuses. The
# carrier is a program as the tests are (position-independent as they are),
# with their flags.
function(dv_gtest_header_once)
  set(src ${CMAKE_BINARY_DIR}/dv_gtest_pch.cc)
  if(NOT EXISTS ${src})
    file(WRITE ${src} "// The carrier of the tests' precompiled GoogleTest header.\nint main() { return 0; }\n")
  endif()
  add_executable(dv_gtest_pch EXCLUDE_FROM_ALL ${src})
  dv_target_flags(dv_gtest_pch)
  target_compile_options(dv_gtest_pch PRIVATE -O0)
  target_link_libraries(dv_gtest_pch PRIVATE GTest::gtest)
  target_precompile_headers(dv_gtest_pch PRIVATE <gtest/gtest.h>)
  # Not one of the system's programs: kept beside the tests.
  set_target_properties(dv_gtest_pch PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
endfunction()

# dv_test(NAME SOURCES ... [LIBS ...]): a GoogleTest unit test registered in CTest.
function(dv_test name)
  if(NOT DV_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  dv_target_flags(${name})
  # A test's own sources are GoogleTest's macros and tables of cases: nothing
  # there gains from the optimiser, which takes most of their compile time
  # (a test at -O0 compiles in about 40% of the time at -O2). The code under
  # test comes from the libraries, built as everywhere else.
  target_compile_options(${name} PRIVATE -O0)
  target_precompile_headers(${name} REUSE_FROM dv_gtest_pch)
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "DEEPVAULT_LOG=stderr")
endfunction()

# dv_fuzzer(NAME SOURCES ... [LIBS ...]): a libFuzzer target, built with
# -DDV_FUZZ=ON and clang.
function(dv_fuzzer name)
  if(NOT DV_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  dv_target_flags(${name})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
endfunction()

# Times past January 2038 and files past 2 GiB: the C library must give a
# 64-bit time_t and off_t (on a 32-bit glibc only with _TIME_BITS=64 and
# _FILE_OFFSET_BITS=64, see cmake/mipsel-linux-gnu.cmake). The platform
# library checks the same again when it is compiled.
include(CheckTypeSize)
set(CMAKE_EXTRA_INCLUDE_FILES sys/types.h time.h)
check_type_size(time_t DV_SIZEOF_TIME_T LANGUAGE C)
check_type_size(off_t DV_SIZEOF_OFF_T LANGUAGE C)
unset(CMAKE_EXTRA_INCLUDE_FILES)
if(NOT DV_SIZEOF_TIME_T EQUAL 8 OR NOT DV_SIZEOF_OFF_T EQUAL 8)
  message(FATAL_ERROR "time_t is ${DV_SIZEOF_TIME_T} bytes and off_t ${DV_SIZEOF_OFF_T}: "
                      "both must be 8 (build with -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64)")
endif()
