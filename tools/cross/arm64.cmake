# Debian arm64: cmake -DCMAKE_TOOLCHAIN_FILE=tools/cross/arm64.cmake
set(SUITE_CROSS_DEB_ARCH arm64)
set(SUITE_CROSS_TRIPLET aarch64-linux-gnu)
set(SUITE_CROSS_PROCESSOR aarch64)
set(SUITE_CROSS_QEMU_NAME aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian.cmake)
