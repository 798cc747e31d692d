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

# Most of our files include these, and parsing them is over a third of what compiling a
# file takes: the libraries and the tests each get one precompiled header of them (src/ and
# tests/CMakeLists.txt), built once per build and reused by every target. It is only a speed-up:
# each file still includes what it uses. The compiler refuses a header built with other
# definitions, so a header's own target links what its users get from hv_base (Boost's and fmt's).
set(HV_PCH_HEADERS
  <algorithm> <atomic> <chrono> <condition_variable> <functional> <list> <map> <memory> <mutex>
  <optional> <set> <span> <sstream> <string> <string_view> <thread> <vector>
  <fmt/format.h> <boost/json/array.hpp> <boost/json/object.hpp> <boost/json/value.hpp>)
# GCC alone: clang refuses a header whose definitions differ from the file's in either
# direction, and some of our targets add their own. GCC before 13 loses the diagnostic pragmas
# of the headers it precompiles, and libstdc++ uses them to silence three false alarms of its
# own inside std::char_traits, which the optimised builds would then report in every file that
# inlines it: where a precompiled header is used, those three are off.
set(HV_PCH OFF)
set(HV_PCH_WARNINGS)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(HV_PCH ON)
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    set(HV_PCH_WARNINGS -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread)
  endif()
endif()

# hv_pch(name HEADERS ... DEPS ...): the target whose precompiled header others reuse. CMake
# compiles a header only for a target with a source, so it gets an empty one.
function(hv_pch name)
  cmake_parse_arguments(A "" "" "HEADERS;DEPS" ${ARGN})
  if(NOT HV_PCH)
    return()
  endif()
  file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp CONTENT "")
  add_library(${name} OBJECT ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp)
  target_compile_options(${name} PRIVATE ${HV_WARNINGS} ${HV_PCH_WARNINGS})
  target_link_libraries(${name} PRIVATE hv_boost fmt::fmt ${A_DEPS})
  target_precompile_headers(${name} PRIVATE ${A_HEADERS})
endfunction()

# hv_use_pch(target provider): target's files are compiled with provider's precompiled header,
# or with a header of their own where provider is the target itself.
function(hv_use_pch target provider)
  if(NOT HV_PCH)
    return()
  endif()
  if(provider STREQUAL target)
    target_precompile_headers(${target} PRIVATE ${HV_PCH_HEADERS})
  else()
    target_precompile_headers(${target} REUSE_FROM ${provider})
  endif()
  target_compile_options(${target} PRIVATE ${HV_PCH_WARNINGS})
endfunction()

# hv_library(name SOURCES ... DEPS ... [OWN_PCH]): one static library per folder. OWN_PCH is for a
# library whose outside dependencies change its compile flags, so that the shared header does
# not fit it.
function(hv_library name)
  cmake_parse_arguments(A "OWN_PCH" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${HV_WARNINGS})
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  if(A_OWN_PCH)
    hv_use_pch(${name} ${name})
  else()
    hv_use_pch(${name} hv_lib_pch)
  endif()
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
  # A test that links none of our libraries lacks the definitions that the header was built with.
  if(A_DEPS)
    hv_use_pch(${name} hv_test_pch)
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
