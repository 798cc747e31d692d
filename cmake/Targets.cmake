# Helpers that keep every library and test target declared the same way.

set(HV_WARNINGS -Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers)

# hv_library(name SOURCES ... DEPS ...): one static library per folder.
function(hv_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${HV_WARNINGS})
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
endfunction()

# hv_test(name SOURCES ... DEPS ...): one GoogleTest executable, registered with CTest.
function(hv_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${HV_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "HV_SOURCE_DIR=${PROJECT_SOURCE_DIR};HV_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()
