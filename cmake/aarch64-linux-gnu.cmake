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
# Libraries and package files are looked up under /usr/lib/aarch64-linux-gnu.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# pkgconf:arm64's wrapper, which reads the arm64 .pc files only; curl's
# configure finds it by the same name.
find_program(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config)

# libpq's arm64 development files, which scripts/setup.sh arm64 unpacks into
# VANTU_ARM64_LIBPQ (the arm64 preset's build/arm64-libpq): Debian 12's
# libpq-dev cannot be installed for two architectures at once. Its libpq.so
# is the installed libpq5:arm64. Without it the server has SQLite only.
if(VANTU_ARM64_LIBPQ)
  set(ENV{PKG_CONFIG_PATH} "${VANTU_ARM64_LIBPQ}/usr/lib/aarch64-linux-gnu/pkgconfig")
  if(NOT EXISTS "${VANTU_ARM64_LIBPQ}/usr/lib/aarch64-linux-gnu/pkgconfig/libpq.pc")
    message(WARNING "${VANTU_ARM64_LIBPQ} holds no libpq.pc (scripts/setup.sh arm64 unpacks it there): "
                    "the arm64 server will have no PostgreSQL engine")
  endif()
endif()

# The emulator runs the binaries with the arm64 loader and libraries of the
# multiarch install (/lib/ld-linux-aarch64.so.1, /usr/lib/aarch64-linux-gnu).
find_program(VANTU_QEMU_AARCH64 qemu-aarch64-static)
if(VANTU_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${VANTU_QEMU_AARCH64}")
endif()

# The package: the Debian architecture name, and the multiarch directories
# where dpkg-shlibdeps finds the arm64 libraries the binaries link, and so
# the arm64 packages whose symbols give the versions in Depends (named here;
# libc6:arm64's ld.so.conf entry lists them too).
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS /lib/aarch64-linux-gnu /usr/lib/aarch64-linux-gnu)
