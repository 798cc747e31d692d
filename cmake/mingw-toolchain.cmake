# Cross-compiles for Windows x86-64 with MinGW-w64's -posix compilers (std::thread and friends
# need its winpthreads threading model). Libraries come only from the prefix that
# scripts/windows-deps builds; test executables run under Wine.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(HV_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${HV_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${HV_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${HV_MINGW_HOST}-windres)

# The prefix's folder name carries the stamp of the recipes that built it, read from the script
# so that the two never disagree.
# Checks that a configure step compiles read this file afresh, without the cache: they learn the
# prefix from the environment that scripts/windows-deps sets, or from the variable passed on.
if(NOT HV_WINDOWS_DEPS AND DEFINED ENV{HV_WINDOWS_DEPS})
  set(HV_WINDOWS_DEPS "$ENV{HV_WINDOWS_DEPS}")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES HV_WINDOWS_DEPS)
if(NOT HV_WINDOWS_DEPS)
  file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/../scripts/windows-deps" hv_stamp REGEX "^stamp=")
  string(REPLACE "stamp=" "" hv_stamp "${hv_stamp}")
  if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(hv_cache "$ENV{XDG_CACHE_HOME}")
  else()
    set(hv_cache "$ENV{HOME}/.cache")
  endif()
  set(HV_WINDOWS_DEPS "${hv_cache}/halvora-adapter/windows-deps/${hv_stamp}/prefix")
  # The first configure on a machine installs the compilers and builds the libraries, once
  # (several minutes); later ones find them.
  if(NOT EXISTS "${HV_WINDOWS_DEPS}/../VERSIONS")
    execute_process(COMMAND "${CMAKE_CURRENT_LIST_DIR}/../scripts/windows-deps"
      RESULT_VARIABLE hv_deps)
    if(NOT hv_deps EQUAL 0)
      message(FATAL_ERROR "scripts/windows-deps failed (${hv_deps})")
    endif()
  endif()
endif()
set(HV_WINDOWS_DEPS "${HV_WINDOWS_DEPS}" CACHE PATH "Prefix of the cross-built Windows libraries")

set(CMAKE_FIND_ROOT_PATH "${HV_WINDOWS_DEPS}" /usr/${HV_MINGW_HOST})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Beast with TLS has more sections than the plain COFF format allows.
set(CMAKE_C_FLAGS_INIT "-Wa,-mbig-obj")
set(CMAKE_CXX_FLAGS_INIT "-Wa,-mbig-obj")
# One self-contained executable: no MinGW runtime DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Wine runs the tests (and gtest_discover_tests' listing) in a prefix of this build's own.
find_program(HV_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(HV_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR env "WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix"
    LC_ALL=C.UTF-8 WINEDEBUG=-all "${HV_WINE}")
endif()
