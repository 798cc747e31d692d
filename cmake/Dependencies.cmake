# Every outside library is found here, once. On Windows the same names resolve to the
# cross-built static libraries under HV_WINDOWS_DEPS (see scripts/windows-deps).

if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  include(${CMAKE_CURRENT_LIST_DIR}/WindowsDependencies.cmake)
  return()
endif()

find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(yaml-cpp REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(DEFLATE REQUIRED IMPORTED_TARGET libdeflate)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)
# Proton's pkg-config file names an include folder that does not exist; the library and its
# headers are found directly.
find_library(PROTON_LIBRARY qpid-proton REQUIRED)
find_path(PROTON_INCLUDE_DIR proton/connection_driver.h REQUIRED)
add_library(hv_proton INTERFACE)
target_include_directories(hv_proton SYSTEM INTERFACE ${PROTON_INCLUDE_DIR})
target_link_libraries(hv_proton INTERFACE ${PROTON_LIBRARY})
find_library(SNAPPY_LIBRARY snappy REQUIRED)
find_package(mimalloc 2 QUIET)
if(HV_BUILD_TESTS)
  find_package(GTest REQUIRED)
  find_package(pugixml REQUIRED)
endif()

# Boost.JSON and Boost.URL are compiled once into base from their header-only sources, so
# that the Windows build needs no Boost binaries.
add_library(hv_boost INTERFACE)
target_include_directories(hv_boost SYSTEM INTERFACE ${Boost_INCLUDE_DIRS})
target_compile_definitions(hv_boost INTERFACE BOOST_JSON_NO_LIB BOOST_URL_NO_LIB
  BOOST_CONTAINER_NO_LIB BOOST_ALL_NO_LIB)
