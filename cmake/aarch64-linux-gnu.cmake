# Cross build for 64-bit Arm with Debian's cross toolchain
# (g++-aarch64-linux-gnu) and Debian's arm64 libraries installed through
# multiarch (libssl-dev:arm64 and the rest; scripts/setup.sh arm64).
#
#   cmake -S . -B build/arm64 --toolchain cmake/aarch64-linux-gnu.cmake
#
# Test binaries run under qemu-user (qemu-aarch64-static), with no binfmt
# registration: ctest and test discovery prefix every command with the
# emulator, and the tests that start a built program prefix it the same way.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# pkg-config finds the arm64 .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# The emulator runs the binaries with the arm64 loader and libraries of the
# multiarch install (/lib/ld-linux-aarch64.so.1, /usr/lib/aarch64-linux-gnu).
find_program(VANTU_QEMU_AARCH64 qemu-aarch64-static)
if(VANTU_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${VANTU_QEMU_AARCH64}")
endif()

# The Debian architecture name, for the package.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
