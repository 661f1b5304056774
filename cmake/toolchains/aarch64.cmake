# 64-bit ARM (Debian arm64):
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64.cmake -DCORVEL_SYSROOT=DIR ...
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CORVEL_CROSS_TRIPLET aarch64-linux-gnu)
set(CORVEL_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/corvel-cross.cmake)
