# kz_add_test(<name> SOURCES <files...> LIBS <targets...>)
# One GoogleTest binary per library or area; its cases are registered with CTest.
if(KZ_BUILD_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

function(kz_add_test name)
  if(NOT KZ_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE KZ_TEST_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}")
  # A test's own sources are built for debugging, not speed: -Og compiles the test bodies and their
  # JSON and GoogleTest instantiations in about 60 % of the time -O2 takes. The code under test
  # keeps the build type's flags.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release)$")
    target_compile_options(${name} PRIVATE -Og)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300)
endfunction()
