# The Windows build's libraries: the same target names as on Linux, resolved to the static
# libraries that scripts/windows-deps cross-built into HV_WINDOWS_DEPS. Only that prefix and
# MinGW-w64's own sysroot are searched (see cmake/mingw-toolchain.cmake).

if(NOT EXISTS "${HV_WINDOWS_DEPS}/lib/libssl.a")
  message(FATAL_ERROR "No Windows libraries under ${HV_WINDOWS_DEPS}: run scripts/windows-deps")
endif()

# Windows 10 is the oldest system the executable supports; min/max macros would break std::min.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN)

# Static archives only: an import library (.dll.a) would make the executable need a DLL that
# Windows does not ship.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

find_package(Threads REQUIRED)

set(Boost_INCLUDE_DIRS "${HV_WINDOWS_DEPS}/boost")

set(OPENSSL_USE_STATIC_LIBS ON)
set(OPENSSL_ROOT_DIR "${HV_WINDOWS_DEPS}")
find_package(OpenSSL 3 REQUIRED)
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES
  ws2_32 gdi32 crypt32 user32 advapi32 bcrypt)

find_package(ZLIB REQUIRED)
find_package(CURL CONFIG REQUIRED)
find_package(fmt REQUIRED)
find_package(yaml-cpp REQUIRED)

# pkg-config reads only the prefix's own .pc files, never the host's.
find_package(PkgConfig REQUIRED)
set(ENV{PKG_CONFIG_LIBDIR} "${HV_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(DEFLATE REQUIRED IMPORTED_TARGET libdeflate)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)
find_library(SNAPPY_LIBRARY snappy REQUIRED)
find_library(PROTON_LIBRARY qpid-proton-core REQUIRED)
find_path(PROTON_INCLUDE_DIR proton/connection_driver.h REQUIRED)
add_library(hv_proton INTERFACE)
target_include_directories(hv_proton SYSTEM INTERFACE ${PROTON_INCLUDE_DIR})
target_link_libraries(hv_proton INTERFACE ${PROTON_LIBRARY})
# The static archive: no DLL import declarations.
target_compile_definitions(hv_proton INTERFACE PROTON_DECLARE_STATIC)
find_package(mimalloc 2 QUIET)
find_package(pugixml QUIET)
if(HV_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()

add_library(hv_boost INTERFACE)
target_include_directories(hv_boost SYSTEM INTERFACE ${Boost_INCLUDE_DIRS})
target_compile_definitions(hv_boost INTERFACE BOOST_JSON_NO_LIB BOOST_URL_NO_LIB
  BOOST_CONTAINER_NO_LIB BOOST_ALL_NO_LIB)
# Asio's sockets.
target_link_libraries(hv_boost INTERFACE ws2_32 mswsock)
