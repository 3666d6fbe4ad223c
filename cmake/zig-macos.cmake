# Cross-compiling for macOS with Zig's clang: the toolchain files
# aarch64-macos.cmake (Apple silicon) and x86_64-macos.cmake (Intel) set the
# architecture and include this file.
#
# Zig brings the macOS C library's headers and stubs and builds libc++ for the
# target from its own sources, linked into the program statically, so nothing
# of Apple's SDK is needed for code that uses only the C library and POSIX
# (there are no frameworks). Its linker gives every Apple-silicon program the
# ad-hoc signature macOS requires of it. VEXA_ZIG is the directory
# scripts/zig-toolchain.sh prints: its wrappers fix the target and the oldest
# macOS version.
#
# Libraries are looked up only in VEXA_CROSS_DEPS (the prefix
# `scripts/cross-deps.sh macos-arm64` or `macos-x86_64` fills), never in the
# build machine's /usr/include or /usr/lib; it also serves as the static
# libcurl's prefix (VEXA_CURL_PREFIX). Programs built here cannot run here.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR ${_vexa_macos_processor})

# try_compile projects read this file again; pass the directories on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VEXA_ZIG VEXA_CROSS_DEPS)
foreach(var VEXA_ZIG VEXA_CROSS_DEPS)
  if(NOT ${var} AND DEFINED ENV{${var}})
    set(${var} $ENV{${var}})
  endif()
endforeach()
if(NOT EXISTS "${VEXA_ZIG}/bin/${_vexa_zig_arch}-macos-c++")
  message(FATAL_ERROR "VEXA_ZIG must name the directory scripts/zig-toolchain.sh prints")
endif()

set(CMAKE_C_COMPILER ${VEXA_ZIG}/bin/${_vexa_zig_arch}-macos-cc)
set(CMAKE_CXX_COMPILER ${VEXA_ZIG}/bin/${_vexa_zig_arch}-macos-c++)
set(CMAKE_AR ${VEXA_ZIG}/bin/zig-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${VEXA_ZIG}/bin/zig-ranlib CACHE FILEPATH "")
# Stripping after the link would break the signature; nothing strips.
set(CMAKE_STRIP "" CACHE FILEPATH "")
# No SDK to point at: the wrappers' target says which macOS it is.
set(CMAKE_OSX_SYSROOT "" CACHE PATH "")
set(CMAKE_OSX_DEPLOYMENT_TARGET "" CACHE STRING "")
# libc++ 19 still counts std::stop_token and std::jthread as experimental
# (they are complete; their ABI may change, which a statically linked libc++
# does not mind); contexts and timers are built on them.
set(CMAKE_CXX_FLAGS_INIT "-D_LIBCPP_ENABLE_EXPERIMENTAL")

set(CMAKE_FIND_ROOT_PATH ${VEXA_CROSS_DEPS})
if(VEXA_CROSS_DEPS)
  list(PREPEND CMAKE_PREFIX_PATH ${VEXA_CROSS_DEPS} ${VEXA_CROSS_DEPS}/fmt)
  set(VEXA_CURL_PREFIX ${VEXA_CROSS_DEPS} CACHE PATH "Install prefix of the static libcurl")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# No frameworks to find, and none of the build machine's.
set(CMAKE_FIND_FRAMEWORK NEVER)
# pkg-config would otherwise answer with the build machine's own libraries.
set(ENV{PKG_CONFIG_LIBDIR} "${VEXA_CROSS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
