# Cross-compiling for Windows x86-64 with Debian's MinGW-w64 GCC.
#
# The -posix compiler variants are required: the default -win32 threading
# model of GCC 12 has no std::thread, std::mutex or std::condition_variable.
# Everything is linked statically into one self-contained .exe.
#
# Libraries are looked up only in the MinGW sysroot and in VEXA_WINDOWS_DEPS
# (the prefix scripts/windows-deps.sh fills), never in the build machine's
# /usr/include or /usr/lib.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_vexa_triplet x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_vexa_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_vexa_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${_vexa_triplet}-windres)
set(CMAKE_AR ${_vexa_triplet}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${_vexa_triplet}-gcc-ranlib-posix CACHE FILEPATH "")

# try_compile projects read this file again; pass the prefix on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VEXA_WINDOWS_DEPS)
if(NOT VEXA_WINDOWS_DEPS AND DEFINED ENV{VEXA_WINDOWS_DEPS})
  set(VEXA_WINDOWS_DEPS $ENV{VEXA_WINDOWS_DEPS})
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${_vexa_triplet} ${VEXA_WINDOWS_DEPS})
if(VEXA_WINDOWS_DEPS)
  list(PREPEND CMAKE_PREFIX_PATH ${VEXA_WINDOWS_DEPS})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
