# Cross build with Debian's cross compiler for ROUTER_TARGET (a GNU triplet) and the target's
# libraries from Debian's multiarch packages (/usr/lib/<triplet>). Included by the per-CPU
# toolchain files, which name the triplet and the qemu-user program that runs its binaries.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${ROUTER_TARGET_CPU})
set(CMAKE_C_COMPILER ${ROUTER_TARGET}-gcc)
set(CMAKE_CXX_COMPILER ${ROUTER_TARGET}-g++)

# Libraries, CMake packages and pkg-config files are looked up in the target's multiarch
# directories only; the build machine's own (/usr/lib/x86_64-linux-gnu) are never seen.
set(CMAKE_LIBRARY_ARCHITECTURE ${ROUTER_TARGET})
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${ROUTER_TARGET}/pkgconfig:/usr/share/pkgconfig)

# Every target executable is static, like the program: a router image carries no shared
# libstdc++, and qemu-user then runs the test binaries without a library root.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# ctest (and gtest_discover_tests) run the target's binaries through qemu-user.
set(CMAKE_CROSSCOMPILING_EMULATOR ${ROUTER_TARGET_QEMU})
