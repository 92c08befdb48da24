# SPDX-License-Identifier: Apache-2.0
# Toolchain file: Debian armhf (32-bit ARMv7 with hardware floating point), from an amd64
# Debian machine.
set(VORN_DEB_ARCH armhf)
set(VORN_TRIPLET arm-linux-gnueabihf)
set(VORN_PROCESSOR armv7l)
set(VORN_QEMU arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
# GCC notes at every std::vector of a struct holding 64-bit members that their passing changed
# in GCC 7.1: everything here is built by one compiler, so the note concerns nothing of ours.
string(APPEND CMAKE_CXX_FLAGS_INIT " -Wno-psabi")
