# Cross-compiling for macOS on Intel processors with Zig (see zig-macos.cmake).
set(_vexa_zig_arch x86_64)
set(_vexa_macos_processor x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/zig-macos.cmake)
