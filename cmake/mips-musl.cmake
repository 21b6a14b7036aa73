# Cross build for the modem against musl, OpenWrt's C library: Debian's
# mips-linux-gnu toolchain (o32, big-endian) with its glibc set aside for a
# musl built for MIPS32 release 1 (.ci/musl.sh builds one), the programs
# linked statically. A packager with a musl toolchain of their own (an
# OpenWrt SDK's mips-openwrt-linux-musl-g++) needs none of this: its
# compiler already searches its own headers and libraries.
#
# ATMOAM_MUSL_PREFIX (cache variable, or the environment variable of that
# name) is musl's install prefix: include/ with the kernel's headers beside
# musl's, lib/ with crt1.o, crti.o, crtn.o and libc.a.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)

set(ATMOAM_CROSS_TRIPLE mips-linux-gnu)
set(CMAKE_C_COMPILER ${ATMOAM_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ATMOAM_CROSS_TRIPLE}-g++)

if(NOT ATMOAM_MUSL_PREFIX AND DEFINED ENV{ATMOAM_MUSL_PREFIX})
  set(ATMOAM_MUSL_PREFIX $ENV{ATMOAM_MUSL_PREFIX})
endif()
if(NOT ATMOAM_MUSL_PREFIX OR NOT EXISTS ${ATMOAM_MUSL_PREFIX}/lib/libc.a
   OR NOT EXISTS ${ATMOAM_MUSL_PREFIX}/include/linux/atm.h)
  message(FATAL_ERROR "mips-musl: ATMOAM_MUSL_PREFIX ('${ATMOAM_MUSL_PREFIX}') is not a musl prefix with "
                      "lib/libc.a and the kernel's headers; set it, for example "
                      "ATMOAM_MUSL_PREFIX=$(.ci/musl.sh) cmake --preset mips-musl")
endif()
set(ATMOAM_MUSL_PREFIX ${ATMOAM_MUSL_PREFIX} CACHE PATH "musl's install prefix (include/, lib/)")
# The compiler checks' own projects read this file again: hand them the prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ATMOAM_MUSL_PREFIX)

set(CMAKE_C_FLAGS_INIT "-march=mips32")
set(CMAKE_CXX_FLAGS_INIT "-march=mips32")

# The compiler's own pieces: its freestanding headers (stddef.h, stdarg.h
# are musl's too, but not the intrinsics), libstdc++'s headers, the static
# start and end files around the constructors, and the libraries.
macro(atmoam_gcc_file var name)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${name} OUTPUT_VARIABLE ${var}
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
endmacro()
atmoam_gcc_file(ATMOAM_GCC_INCLUDE include)
atmoam_gcc_file(ATMOAM_GCC_CRTBEGIN crtbeginT.o)
atmoam_gcc_file(ATMOAM_GCC_CRTEND crtend.o)
atmoam_gcc_file(ATMOAM_GCC_LIBGCC libgcc.a)
atmoam_gcc_file(ATMOAM_GCC_LIBGCC_EH libgcc_eh.a)
atmoam_gcc_file(ATMOAM_GCC_LIBSUPCXX libsupc++.a)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpversion OUTPUT_VARIABLE ATMOAM_GCC_VERSION
                OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REGEX MATCH "^[0-9]+" ATMOAM_GCC_MAJOR "${ATMOAM_GCC_VERSION}")
set(ATMOAM_CXX_HEADERS /usr/${ATMOAM_CROSS_TRIPLE}/include/c++/${ATMOAM_GCC_MAJOR})
if(NOT EXISTS ${ATMOAM_CXX_HEADERS}/${ATMOAM_CROSS_TRIPLE}/bits/c++config.h)
  message(FATAL_ERROR "mips-musl: no libstdc++ headers in ${ATMOAM_CXX_HEADERS}")
endif()

# Headers: none of glibc's. libstdc++'s first (its <cstdlib> and the like
# take the C headers with #include_next), then musl's and the kernel's,
# then the compiler's. libstdc++'s headers assume glibc: the forced header
# supplies the few glibc names they use.
set(ATMOAM_MUSL_C_INCLUDES "-nostdinc -isystem ${ATMOAM_MUSL_PREFIX}/include -isystem ${ATMOAM_GCC_INCLUDE}")
set(ATMOAM_MUSL_CXX_INCLUDES
    "-nostdinc -isystem ${ATMOAM_CXX_HEADERS} -isystem ${ATMOAM_CXX_HEADERS}/${ATMOAM_CROSS_TRIPLE} \
-isystem ${ATMOAM_CXX_HEADERS}/backward -isystem ${ATMOAM_MUSL_PREFIX}/include -isystem ${ATMOAM_GCC_INCLUDE} \
-include ${CMAKE_CURRENT_LIST_DIR}/musl-libstdcxx-compat.h")
set(CMAKE_C_COMPILE_OBJECT
    "<CMAKE_C_COMPILER> <DEFINES> <INCLUDES> <FLAGS> ${ATMOAM_MUSL_C_INCLUDES} -o <OBJECT> -c <SOURCE>")
set(CMAKE_CXX_COMPILE_OBJECT
    "<CMAKE_CXX_COMPILER> <DEFINES> <INCLUDES> <FLAGS> ${ATMOAM_MUSL_CXX_INCLUDES} -o <OBJECT> -c <SOURCE>")

# Links: static, none of glibc's start files or libraries. musl's start
# files around the compiler's; musl's libc.a with libgcc. A C link (the
# client, which must not need the C++ runtime) gets no C++ runtime at all;
# a C++ link gets libsupc++.a, the language support part of libstdc++
# (operator new and delete), and nothing else of it. -L puts musl's
# libraries (its empty librt.a, libm.a ...) ahead of glibc's.
set(ATMOAM_MUSL_START "-nostdlib -static ${ATMOAM_MUSL_PREFIX}/lib/crt1.o ${ATMOAM_MUSL_PREFIX}/lib/crti.o \
${ATMOAM_GCC_CRTBEGIN} -L${ATMOAM_MUSL_PREFIX}/lib")
set(ATMOAM_MUSL_END "${ATMOAM_GCC_CRTEND} ${ATMOAM_MUSL_PREFIX}/lib/crtn.o")
set(ATMOAM_MUSL_LIBS "${ATMOAM_GCC_LIBGCC} ${ATMOAM_GCC_LIBGCC_EH} ${ATMOAM_MUSL_PREFIX}/lib/libc.a")
set(CMAKE_C_LINK_EXECUTABLE
    "<CMAKE_C_COMPILER> <FLAGS> <CMAKE_C_LINK_FLAGS> <LINK_FLAGS> ${ATMOAM_MUSL_START} <OBJECTS> -o <TARGET> \
<LINK_LIBRARIES> -Wl,--start-group ${ATMOAM_MUSL_LIBS} -Wl,--end-group ${ATMOAM_MUSL_END}")
set(CMAKE_CXX_LINK_EXECUTABLE
    "<CMAKE_CXX_COMPILER> <FLAGS> <CMAKE_CXX_LINK_FLAGS> <LINK_FLAGS> ${ATMOAM_MUSL_START} <OBJECTS> -o <TARGET> \
<LINK_LIBRARIES> -Wl,--start-group ${ATMOAM_GCC_LIBSUPCXX} ${ATMOAM_MUSL_LIBS} -Wl,--end-group ${ATMOAM_MUSL_END}")

# Nothing to find on the build machine's glibc tree.
set(CMAKE_FIND_ROOT_PATH ${ATMOAM_MUSL_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static programs: qemu-mips runs them without a loader.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mips)
