# Install rules for the systemd unit and its options file, and the .deb.
#
#   cmake --install build                 # binary, unit, /etc/default/vantu-agent
#   cd build && cpack -G DEB              # vantu-agent_1.0.0_<arch>.deb
#
# The unit is written at install time so that its ExecStart names the prefix
# actually installed to (/usr in the package, /usr/local by default for
# `cmake --install`, whatever --prefix says).

set(VANTU_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)

install(CODE "set(vantu_packaging_dir \"${VANTU_PACKAGING_DIR}\")")
install(CODE [[
  set(VANTU_INSTALL_BINDIR "${CMAKE_INSTALL_PREFIX}/bin")
  set(vantu_unit "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/systemd/system/vantu-agent.service")
  message(STATUS "Installing: ${vantu_unit}")
  configure_file("${vantu_packaging_dir}/vantu-agent.service.in" "${vantu_unit}" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${vantu_unit}")

  # The options file is the operator's: an existing one is left alone. It
  # carries the bearer token, so only root may read it.
  set(vantu_defaults "$ENV{DESTDIR}/etc/default/vantu-agent")
  if(EXISTS "${vantu_defaults}")
    message(STATUS "Up-to-date (kept): ${vantu_defaults}")
  else()
    message(STATUS "Installing: ${vantu_defaults}")
    file(INSTALL "${vantu_packaging_dir}/vantu-agent.default" DESTINATION /etc/default
         RENAME vantu-agent PERMISSIONS OWNER_READ OWNER_WRITE)
  endif()
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${vantu_defaults}")
]])

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantu-agent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Host agent: reports CPU, memory, disks and listening ports to a backend and runs its tasks")
set(CPACK_PACKAGE_CONTACT "Vantu developers <vantu-dev@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Tasks run through bash and sh; HTTPS needs the trusted certificates.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "bash, ca-certificates")
find_program(VANTU_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(VANTU_DPKG_SHLIBDEPS)
  # Adds the shared libraries the binary links (libssl3, libc6).
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CPACK_DEBIAN_PACKAGE_DEPENDS}, libssl3, libc6")
endif()
# libcurl is linked in statically from Debian's curl source (cmake/Curl.cmake),
# which policy asks the package to name in Built-Using. CPack has no variable
# for that field; it follows the Source field, which names our own source.
set(CPACK_DEBIAN_PACKAGE_SOURCE "vantu-agent\nBuilt-Using: curl (= ${VANTU_CURL_DEBIAN_VERSION})")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${VANTU_PACKAGING_DIR}/debian/conffiles
    ${VANTU_PACKAGING_DIR}/debian/postinst
    ${VANTU_PACKAGING_DIR}/debian/prerm
    ${VANTU_PACKAGING_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The package carries the binary without its debug sections.
set(CPACK_STRIP_FILES ON)
include(CPack)
