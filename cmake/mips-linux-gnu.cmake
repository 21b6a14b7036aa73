# Cross build for the modem: 32-bit big-endian MIPS (Debian's mips-linux-gnu
# toolchain: o32 ABI, hard-float, glibc). Executables run on the build
# machine under qemu-mips, which is also how ctest runs the unit tests.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)

set(ATMOAM_CROSS_TRIPLE mips-linux-gnu)
set(ATMOAM_CROSS_ROOT /usr/${ATMOAM_CROSS_TRIPLE})

set(CMAKE_C_COMPILER ${ATMOAM_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ATMOAM_CROSS_TRIPLE}-g++)

# The compiler defaults to MIPS32 release 2 (ext, ins, seb, seh ...), which a
# MIPS32r1 core of a modem SoC cannot run: build release 1 code, which runs
# on both. A preset or a packager that sets CMAKE_<LANG>_FLAGS itself names
# the -march it wants there.
set(CMAKE_C_FLAGS_INIT "-march=mips32")
set(CMAKE_CXX_FLAGS_INIT "-march=mips32")

# Debian lays the target's headers and libraries out directly under
# /usr/mips-linux-gnu (include/, lib/), not as a full root file system, so
# CMAKE_SYSROOT (--sysroot) would hide them from the linker; the compiler
# already searches there. Only CMake's own find_* calls are pointed at it.
set(CMAKE_FIND_ROOT_PATH ${ATMOAM_CROSS_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The dynamic loader and libraries of the target come from the same tree.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mips;-L;${ATMOAM_CROSS_ROOT})
