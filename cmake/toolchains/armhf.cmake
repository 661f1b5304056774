# 32-bit ARM, hard float (Debian armhf):
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/armhf.cmake -DCORVEL_SYSROOT=DIR ...
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CORVEL_CROSS_TRIPLET arm-linux-gnueabihf)
set(CORVEL_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/corvel-cross.cmake)
