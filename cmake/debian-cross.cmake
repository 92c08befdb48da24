# SPDX-License-Identifier: Apache-2.0
# Cross-building on Debian for another Debian architecture, with the release's own cross
# toolchain (crossbuild-essential-<arch>) and the libraries of that architecture installed
# beside the machine's own (multiarch: /usr/lib/<triplet>, `dpkg --add-architecture`). The
# file for an architecture (arm64.cmake, armhf.cmake) sets VORN_DEB_ARCH, VORN_TRIPLET,
# VORN_QEMU and perhaps VORN_QEMU_CPU before including this one; scripts/build --arch ARCH
# passes it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${VORN_PROCESSOR})
set(CMAKE_C_COMPILER ${VORN_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${VORN_TRIPLET}-g++)
# The libraries and CMake packages of that architecture are under /usr/lib/<triplet>: the
# machine's root is the target's root too, so the search keeps its usual prefixes, and only
# programs (python3, dpkg) are the build machine's.
set(CMAKE_LIBRARY_ARCHITECTURE ${VORN_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# The tests run the target's programs under qemu-user. CTest puts the emulator before the
# test programs it starts itself (the unit tests); the end-to-end tests start the binaries
# by path, which binfmt_misc hands to the same emulator.
find_program(VORN_EMULATOR NAMES qemu-${VORN_QEMU}-static qemu-${VORN_QEMU})
# VORN_QEMU_CPU, where set, is the processor it emulates: the tests pass it to the programs
# binfmt_misc starts as QEMU_CPU.
if(VORN_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VORN_EMULATOR})
  if(VORN_QEMU_CPU)
    list(APPEND CMAKE_CROSSCOMPILING_EMULATOR -cpu ${VORN_QEMU_CPU})
  endif()
endif()
