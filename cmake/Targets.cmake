# Helpers that keep every library and test target declared the same way.

set(HV_WARNINGS -Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers)
# GCC 12 reports impossible overlaps inside std::string at -O3 (a known false positive), and
# under TSan warns of the memory fences inside Asio, which TSan does not model.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND HV_WARNINGS -Wno-restrict -Wno-tsan)
  # The sanitizers' instrumentation at -O1 makes GCC 12 see a std::optional<std::string> member
  # as maybe uninitialized where it plainly is not; the -O2 builds keep the warning.
  if(CMAKE_CXX_FLAGS MATCHES "-fsanitize")
    list(APPEND HV_WARNINGS -Wno-maybe-uninitialized)
  endif()
endif()

# hv_library(name SOURCES ... DEPS ...): one static library per folder.
function(hv_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${HV_WARNINGS})
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  # Adapters are found by the host's link line through this list, so adding one edits no
  # build file outside its folder.
  if(name MATCHES "^hv_adapter_")
    set_property(GLOBAL APPEND PROPERTY HV_ADAPTER_LIBRARIES ${name})
  endif()
endfunction()

# hv_test(name SOURCES ... DEPS ...): one GoogleTest executable, registered with CTest.
function(hv_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${HV_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # The shared precompiled header (tests/CMakeLists.txt) carries the definitions that our
  # libraries pass on; a test that links none of them is compiled without it.
  if(A_DEPS)
    target_precompile_headers(${name} REUSE_FROM hv_test_pch)
  endif()
  # A first start under Wine, in a fresh prefix, can take longer than the default 5 seconds.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
endfunction()

# hv_fuzz(name SOURCES ... DEPS ...): a fuzz target defining LLVMFuzzerTestOneInput. With
# HV_BUILD_FUZZ (the `fuzz` preset, clang) it links libFuzzer; otherwise it becomes a plain test
# that replays the seed inputs in tests/fuzz/corpus/<name>/, so CI runs every seed.
function(hv_fuzz name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(HV_BUILD_FUZZ)
    add_executable(${name}_fuzz ${A_SOURCES})
    target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(${name}_fuzz ${A_SOURCES} ${PROJECT_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
    add_test(NAME fuzz_replay_${name}
      COMMAND ${name}_fuzz ${PROJECT_SOURCE_DIR}/tests/fuzz/corpus/${name})
  endif()
  target_compile_options(${name}_fuzz PRIVATE ${HV_WARNINGS})
  target_include_directories(${name}_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name}_fuzz PRIVATE ${A_DEPS})
endfunction()
