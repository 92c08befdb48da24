# SPDX-License-Identifier: Apache-2.0
# Toolchain file: Debian arm64 (64-bit ARM), from an amd64 Debian machine.
set(VORN_DEB_ARCH arm64)
set(VORN_TRIPLET aarch64-linux-gnu)
set(VORN_PROCESSOR aarch64)
set(VORN_QEMU aarch64)
# The emulated processor: a Cortex-A72, as on many ARM boards (a Raspberry Pi 4). qemu's own
# choice has SVE, which Debian 13's C library then uses for its string functions and which
# qemu translates several times slower (the device table's unit tests: 6.5 s against 1.2 s).
set(VORN_QEMU_CPU cortex-a72)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
