# SPDX-License-Identifier: Apache-2.0
# Toolchain file: Debian arm64 (64-bit ARM), from an amd64 Debian machine.
set(VORN_DEB_ARCH arm64)
set(VORN_TRIPLET aarch64-linux-gnu)
set(VORN_PROCESSOR aarch64)
set(VORN_QEMU aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
