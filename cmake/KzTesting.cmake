# kz_add_test(<name> SOURCES <files...> LIBS <targets...> [TIMEOUT <seconds per case, 300>])
# One GoogleTest binary per library or area; its cases are registered with CTest.

# A test binary's sources compile in batches (one translation unit per up to KZ_TEST_UNITY_BATCH
# files): GoogleTest, the standard library and the JSON headers are parsed, and their templates
# instantiated and optimised, once per batch instead of once per file, which takes well under half
# the compile time of the files one by one. Names at file scope (anonymous namespaces included)
# must therefore be unique across the sources of one test binary.
option(KZ_TEST_UNITY "Compile the sources of each test binary in batches" ON)
set(KZ_TEST_UNITY_BATCH 8 CACHE STRING "Sources per batch when KZ_TEST_UNITY is on")
if(KZ_BUILD_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

function(kz_add_test name)
  if(NOT KZ_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE KZ_TEST_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}")
  set_target_properties(${name} PROPERTIES UNITY_BUILD ${KZ_TEST_UNITY}
                                           UNITY_BUILD_BATCH_SIZE ${KZ_TEST_UNITY_BATCH})
  # A test's own sources are built for debugging, not speed: -Og compiles the test bodies and their
  # JSON and GoogleTest instantiations in about 60 % of the time -O2 takes. The code under test
  # keeps the build type's flags.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release)$")
    target_compile_options(${name} PRIVATE -Og)
  endif()
  # Each case is labelled with its binary, so that a run can pick the cases of chosen binaries
  # (`ctest -L`), as the sanitized build of `make test` does.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS ${name})
endfunction()
