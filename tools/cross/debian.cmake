# Cross build for a Debian architecture, with Debian's cross compilers
# (crossbuild-essential-ARCH) and the target's -dev packages installed
# beside the build machine's own (dpkg --add-architecture ARCH; see
# tools/install-deps --cross). Included by the file of each architecture,
# which names its GNU triplet first. Libraries and headers are found in the
# multiarch directories of the build machine's own root (no sysroot).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${SUITE_CROSS_PROCESSOR})
set(CMAKE_C_COMPILER ${SUITE_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${SUITE_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${SUITE_CROSS_TRIPLET})
# pkg-config's wrapper of the target reads the target's .pc files.
set(PKG_CONFIG_EXECUTABLE ${SUITE_CROSS_TRIPLET}-pkg-config CACHE FILEPATH "pkg-config of the target")
# Test programs run under qemu-user (qemu-user-static), which finds the
# target's dynamic loader and libraries at their multiarch places.
find_program(SUITE_CROSS_QEMU qemu-${SUITE_CROSS_QEMU_NAME}-static)
if(SUITE_CROSS_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${SUITE_CROSS_QEMU})
endif()
