# Cross-compiling for Linux on 64-bit ARM (aarch64) with Debian's aarch64 GCC 12
# (g++-aarch64-linux-gnu), whose C library lives in /usr/aarch64-linux-gnu.
#
# Debian's cross compiler searches the build machine's /usr/include after its
# own headers; compiling against the cross C library as the sysroot takes
# /usr/include off that list. Linking keeps the compiler's own search paths
# (the C library's linker scripts name their files by absolute path), where
# the linker refuses any x86-64 library it comes across.
#
# Libraries are looked up only in the cross C library and in VEXA_CROSS_DEPS
# (the prefix `scripts/cross-deps.sh linux-aarch64` fills), which also serves
# as the static libcurl's prefix (VEXA_CURL_PREFIX). Programs built here run
# under qemu-user (CMAKE_CROSSCOMPILING_EMULATOR, below), which is how ctest
# and try_run start them.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(_vexa_triplet aarch64-linux-gnu)
set(_vexa_sysroot /usr/${_vexa_triplet})
set(CMAKE_C_COMPILER ${_vexa_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${_vexa_triplet}-g++)
set(CMAKE_AR ${_vexa_triplet}-gcc-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${_vexa_triplet}-gcc-ranlib CACHE FILEPATH "")
set(CMAKE_STRIP ${_vexa_triplet}-strip CACHE FILEPATH "")
set(CMAKE_SYSROOT_COMPILE ${_vexa_sysroot})

# try_compile projects read this file again; pass the prefix on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VEXA_CROSS_DEPS)
if(NOT VEXA_CROSS_DEPS AND DEFINED ENV{VEXA_CROSS_DEPS})
  set(VEXA_CROSS_DEPS $ENV{VEXA_CROSS_DEPS})
endif()

set(CMAKE_FIND_ROOT_PATH ${_vexa_sysroot} ${VEXA_CROSS_DEPS})
if(VEXA_CROSS_DEPS)
  list(PREPEND CMAKE_PREFIX_PATH ${VEXA_CROSS_DEPS} ${VEXA_CROSS_DEPS}/fmt)
  set(VEXA_CURL_PREFIX ${VEXA_CROSS_DEPS})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config would otherwise answer with the build machine's own libraries.
set(ENV{PKG_CONFIG_LIBDIR} "${VEXA_CROSS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# The emulator runs the programs as an arm64 Debian system would: with
# Debian's arm64 loader, C library, libgcc_s and libstdc++, installed beside
# the build machine's own (libc6:arm64 and its kin, scripts/install-deps.sh
# --aarch64). The cross C library is for linking only: its loader, under
# qemu's -L, would read the build machine's ld.so.cache and load whichever
# arm64 libc that names, of another version than the loader's own.
find_program(VEXA_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(VEXA_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VEXA_QEMU_AARCH64})
endif()
