# Cross-compiling for macOS on Apple silicon with Zig (see zig-macos.cmake).
set(_vexa_zig_arch aarch64)
set(_vexa_macos_processor arm64)
include(${CMAKE_CURRENT_LIST_DIR}/zig-macos.cmake)
