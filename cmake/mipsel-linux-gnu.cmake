# 32-bit little-endian MIPS: g++-mipsel-linux-gnu, the :mipsel library packages, qemu-mipsel.
set(ROUTER_TARGET mipsel-linux-gnu)
set(ROUTER_TARGET_CPU mipsel)
set(ROUTER_TARGET_QEMU qemu-mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
