# Debian armhf: cmake -DCMAKE_TOOLCHAIN_FILE=tools/cross/armhf.cmake
set(SUITE_CROSS_DEB_ARCH armhf)
set(SUITE_CROSS_TRIPLET arm-linux-gnueabihf)
set(SUITE_CROSS_PROCESSOR armv7l)
set(SUITE_CROSS_QEMU_NAME arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian.cmake)
