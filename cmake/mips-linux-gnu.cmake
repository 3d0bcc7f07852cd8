# 32-bit big-endian MIPS: g++-mips-linux-gnu and qemu-mips. Debian 12 has no big-endian
# LMDB or libnl, so only cmake/big-endian builds with it.
set(ROUTER_TARGET mips-linux-gnu)
set(ROUTER_TARGET_CPU mips)
set(ROUTER_TARGET_QEMU qemu-mips)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
