# Install rules for the systemd units, the agent's start check, the options
# files, the manual pages and the packages' documents, and the two .debs:
# vantu-agent (the install component "agent": what install() rules without a
# COMPONENT install) and vantu-server (the component "server").
#
#   cmake --install build                 # binaries, units, /etc/default/vantu-*, man pages
#   make package                          # build/run/vantu-{agent,server}_1.0.0-1_<arch>.deb
#
# The units are written at install time so that their ExecCondition and
# ExecStart name the prefix actually installed to (/usr in the package,
# /usr/local by default for `cmake --install`, whatever --prefix says).
#
# The package's version is the latest entry of packaging/debian/changelog.in,
# which must be for the project's version: a release adds an entry there.

set(VANTU_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)
set(VANTU_PACKAGING_OUT ${CMAKE_BINARY_DIR}/packaging)

# Who the package names as its maintainer, in the control file and the
# changelog. The defaults follow Debian's tools (DEBFULLNAME, DEBEMAIL, which
# may also hold "Name <address>", then EMAIL); the last resort is a
# placeholder address: set both for a package that leaves the building.
set(vantu_default_name "Vantu developers")
set(vantu_default_email "vantu-dev@example.org")
foreach(var EMAIL DEBEMAIL)
  if(NOT "$ENV{${var}}" STREQUAL "")
    if("$ENV{${var}}" MATCHES "^(.+) <([^>]+)>$")
      set(vantu_default_name "${CMAKE_MATCH_1}")
      set(vantu_default_email "${CMAKE_MATCH_2}")
    else()
      set(vantu_default_email "$ENV{${var}}")
    endif()
  endif()
endforeach()
if(NOT "$ENV{DEBFULLNAME}" STREQUAL "")
  set(vantu_default_name "$ENV{DEBFULLNAME}")
endif()
set(VANTU_DEB_MAINTAINER_NAME "${vantu_default_name}" CACHE STRING
    "Maintainer name written into the .deb's control file and changelog")
set(VANTU_DEB_MAINTAINER_EMAIL "${vantu_default_email}" CACHE STRING
    "Maintainer mail address written into the .deb's control file and changelog")
set(VANTU_DEB_MAINTAINER "${VANTU_DEB_MAINTAINER_NAME} <${VANTU_DEB_MAINTAINER_EMAIL}>")

# The version and date of the changelog's latest entry.
set(vantu_changelog ${VANTU_PACKAGING_DIR}/debian/changelog.in)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${vantu_changelog})
file(STRINGS ${vantu_changelog} vantu_changelog_lines)
list(GET vantu_changelog_lines 0 vantu_changelog_head)
if(NOT vantu_changelog_head MATCHES "^vantu-agent \\(([^ ()]+)-([^- ()]+)\\) ")
  message(FATAL_ERROR "${vantu_changelog}: the first line is not an entry "
                      "\"vantu-agent (VERSION-REVISION) ...\": ${vantu_changelog_head}")
endif()
set(VANTU_DEB_UPSTREAM_VERSION ${CMAKE_MATCH_1})
set(VANTU_DEB_REVISION ${CMAKE_MATCH_2})
if(NOT VANTU_DEB_UPSTREAM_VERSION STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "${vantu_changelog}: the latest entry is for ${VANTU_DEB_UPSTREAM_VERSION}, "
                      "the project is ${PROJECT_VERSION}: add an entry for the new version")
endif()
set(vantu_changelog_date "")
foreach(line IN LISTS vantu_changelog_lines)
  if(line MATCHES "^ -- .+  ([A-Z][a-z][a-z], .+)$")
    set(vantu_changelog_date "${CMAKE_MATCH_1}")
    break()
  endif()
endforeach()
# The manual pages carry the date of the release, not of the build.
execute_process(COMMAND date -d "${vantu_changelog_date}" +%s
                OUTPUT_VARIABLE VANTU_RELEASE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE vantu_date_status)
if(NOT vantu_date_status EQUAL 0 OR vantu_changelog_date STREQUAL "")
  message(FATAL_ERROR "${vantu_changelog}: no date in the latest entry's trailer line")
endif()

# Manual pages from their scdoc sources, and the changelog, compressed as
# Debian wants them (gzip -9, no name or time stamp in the header).
find_program(VANTU_SCDOC scdoc REQUIRED)
set(vantu_docs)
foreach(page vantu-agent.8 vantu-collect.1 vantu-task-sign.1 vantu-server.8)
  set(out ${VANTU_PACKAGING_OUT}/man/${page}.gz)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${VANTU_PACKAGING_OUT}/man
    COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${VANTU_RELEASE_EPOCH}
            sh -c "\"$0\" < \"$1\" | gzip -9n > \"$2\"" ${VANTU_SCDOC}
            ${VANTU_PACKAGING_DIR}/man/${page}.scd ${out}
    DEPENDS ${VANTU_PACKAGING_DIR}/man/${page}.scd
    COMMENT "Generating manual page ${page}"
    VERBATIM)
  list(APPEND vantu_docs ${out})
  string(REGEX REPLACE ".*\\." "" section ${page})
  if(page MATCHES "^vantu-server")
    install(FILES ${out} DESTINATION share/man/man${section} COMPONENT server)
  else()
    install(FILES ${out} DESTINATION share/man/man${section} COMPONENT agent)
  endif()
endforeach()

configure_file(${vantu_changelog} ${VANTU_PACKAGING_OUT}/changelog.Debian @ONLY)
add_custom_command(
  OUTPUT ${VANTU_PACKAGING_OUT}/changelog.Debian.gz
  COMMAND sh -c "gzip -9n < \"$0\" > \"$1\"" ${VANTU_PACKAGING_OUT}/changelog.Debian
          ${VANTU_PACKAGING_OUT}/changelog.Debian.gz
  DEPENDS ${VANTU_PACKAGING_OUT}/changelog.Debian
  VERBATIM)
list(APPEND vantu_docs ${VANTU_PACKAGING_OUT}/changelog.Debian.gz)
add_custom_target(vantu_package_docs ALL DEPENDS ${vantu_docs})
install(FILES ${VANTU_PACKAGING_DIR}/debian/copyright DESTINATION share/doc/vantu-agent
        COMPONENT agent)
install(FILES ${VANTU_PACKAGING_DIR}/debian/vantu-server/copyright
        DESTINATION share/doc/vantu-server COMPONENT server)
# Files only the packages carry (cmake/PackagingPreBuild.cmake adds them), as
# COMPONENT:SOURCE=PATH: the Debian changelog (the one source's, in both),
# and the lintian tags that do not apply to each package, each with why.
set(CPACK_VANTU_DEB_ONLY_FILES
    "agent:${VANTU_PACKAGING_OUT}/changelog.Debian.gz=usr/share/doc/vantu-agent/changelog.Debian.gz"
    "agent:${VANTU_PACKAGING_DIR}/debian/lintian-overrides=usr/share/lintian/overrides/vantu-agent"
    "server:${VANTU_PACKAGING_OUT}/changelog.Debian.gz=usr/share/doc/vantu-server/changelog.Debian.gz"
    "server:${VANTU_PACKAGING_DIR}/debian/vantu-server/lintian-overrides=usr/share/lintian/overrides/vantu-server")

# The unit's ExecCondition: it keeps the service from starting while its
# options name no backend.
install(PROGRAMS ${VANTU_PACKAGING_DIR}/check-options DESTINATION libexec/vantu-agent
        COMPONENT agent)

install(CODE "set(vantu_packaging_dir \"${VANTU_PACKAGING_DIR}\")" ALL_COMPONENTS)
install(CODE [[
  set(VANTU_INSTALL_BINDIR "${CMAKE_INSTALL_PREFIX}/bin")
  set(VANTU_INSTALL_LIBEXECDIR "${CMAKE_INSTALL_PREFIX}/libexec")
  set(vantu_unit "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/systemd/system/vantu-agent.service")
  message(STATUS "Installing: ${vantu_unit}")
  configure_file("${vantu_packaging_dir}/vantu-agent.service.in" "${vantu_unit}" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${vantu_unit}")

  # The options file is the operator's: an existing one is left alone. It
  # carries the bearer token, so only root may read it. (The package ships
  # it 0644, without a token, and its postinst makes it 0600.)
  set(vantu_defaults "$ENV{DESTDIR}/etc/default/vantu-agent")
  if(EXISTS "${vantu_defaults}")
    message(STATUS "Up-to-date (kept): ${vantu_defaults}")
  else()
    message(STATUS "Installing: ${vantu_defaults}")
    file(INSTALL "${vantu_packaging_dir}/vantu-agent.default" DESTINATION /etc/default
         RENAME vantu-agent PERMISSIONS OWNER_READ OWNER_WRITE)
  endif()
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${vantu_defaults}")
]] COMPONENT agent)

# The server: its binary (a target of tools/server), its unit and its
# options file, which holds no secret (the token is a credential).
install(TARGETS vantu-server RUNTIME DESTINATION bin COMPONENT server)
install(CODE [[
  set(VANTU_INSTALL_BINDIR "${CMAKE_INSTALL_PREFIX}/bin")
  set(vantu_unit "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/systemd/system/vantu-server.service")
  message(STATUS "Installing: ${vantu_unit}")
  configure_file("${vantu_packaging_dir}/vantu-server.service.in" "${vantu_unit}" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${vantu_unit}")

  set(vantu_defaults "$ENV{DESTDIR}/etc/default/vantu-server")
  if(EXISTS "${vantu_defaults}")
    message(STATUS "Up-to-date (kept): ${vantu_defaults}")
  else()
    message(STATUS "Installing: ${vantu_defaults}")
    file(INSTALL "${vantu_packaging_dir}/vantu-server.default" DESTINATION /etc/default
         RENAME vantu-server PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${vantu_defaults}")
]] COMPONENT server)

set(CPACK_GENERATOR DEB)
# One .deb per install component.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL agent server)
set(CPACK_PACKAGE_NAME vantu)
set(CPACK_DEBIAN_AGENT_PACKAGE_NAME vantu-agent)
set(CPACK_DEBIAN_SERVER_PACKAGE_NAME vantu-server)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${VANTU_DEB_REVISION})
# Each description: its summary line, then the extended description. (CPack
# would put one CPACK_PACKAGE_DESCRIPTION_SUMMARY above both.)
set(CPACK_DEBIAN_AGENT_DESCRIPTION "host agent reporting metrics to a backend and running its tasks
vantu-agent is a small, long-running agent that does two jobs for one
central backend. At start and then at a fixed interval it samples the host
(CPU usage and load, memory, the fill of each disk file system, and every
listening TCP port with its owning process) and posts the report as JSON
over HTTP or HTTPS, retrying transient failures. Every 5 seconds it asks the
backend for tasks queued for this host, runs each as a shell command or a
bash script under its time limit, and posts the exit code and output back.

The package installs the agent as the systemd service vantu-agent, whose
options (backend address, interval, bearer token) live in
/etc/default/vantu-agent, vantu-collect, a one-shot tool that prints the
report the agent would send, and vantu-task-sign, which signs a task with an
operator's SSH key for agents that run signed tasks only.")
set(CPACK_DEBIAN_SERVER_DESCRIPTION "backend of a fleet of vantu-agent hosts
vantu-server receives the reports of every vantu-agent of a fleet, holds the
tasks queued for each host, hands them out when the host's agent polls and
keeps their results. It serves a dashboard, an operator API and /metrics for
Prometheus.

The package installs it as the systemd service vantu-server, run as its own
system user, with its store in /var/lib/vantu-server, its options in
/etc/default/vantu-server and its bearer token, made at the first install,
handed over as a systemd credential from /etc/credstore/vantu-server.token.")
set(CPACK_PACKAGE_CONTACT "${VANTU_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VANTU_DEB_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Tasks run through bash and sh; HTTPS needs the trusted certificates; signed
# tasks are checked, and signed, with ssh-keygen. bash is essential, so it is
# named only with the version the tasks are tested with, as Debian asks of a
# dependency on an essential package.
set(CPACK_DEBIAN_AGENT_PACKAGE_DEPENDS "bash (>= 5.2), ca-certificates, openssh-client")
# The server's postinst makes its system user with adduser.
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "adduser")
find_program(VANTU_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(VANTU_DPKG_SHLIBDEPS)
  # Adds each shared library the binaries link, with the version their
  # symbols need: for the agent libc6 (>= 2.36) and libssl3 (>= 3.0.0) on
  # Debian 12 (libcurl and the C++ runtime are linked in); for the server
  # the C and C++ runtimes and its libraries.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_AGENT_PACKAGE_DEPENDS "${CPACK_DEBIAN_AGENT_PACKAGE_DEPENDS}, libssl3, libc6")
  message(WARNING "dpkg-shlibdeps is missing (dpkg-dev): the vantu-server package names "
                  "none of its libraries in Depends")
endif()
# libcurl is linked in statically from Debian's curl source (cmake/Curl.cmake),
# which policy asks the package to name in Built-Using. CPack has no variable
# for that field; it follows the Source field, which names our own source.
# The server has no curl in it.
set(CPACK_DEBIAN_AGENT_PACKAGE_SOURCE "vantu-agent\nBuilt-Using: curl (= ${VANTU_CURL_DEBIAN_VERSION})")
set(CPACK_DEBIAN_SERVER_PACKAGE_SOURCE "vantu-agent")
set(CPACK_DEBIAN_AGENT_PACKAGE_CONTROL_EXTRA
    ${VANTU_PACKAGING_DIR}/debian/conffiles
    ${VANTU_PACKAGING_DIR}/debian/postinst
    ${VANTU_PACKAGING_DIR}/debian/prerm
    ${VANTU_PACKAGING_DIR}/debian/postrm)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${VANTU_PACKAGING_DIR}/debian/vantu-server/conffiles
    ${VANTU_PACKAGING_DIR}/debian/vantu-server/postinst
    ${VANTU_PACKAGING_DIR}/debian/vantu-server/prerm
    ${VANTU_PACKAGING_DIR}/debian/vantu-server/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Adds the package-only files to the staged trees and gives the agent's
# options file the mode Debian expects of a file in /etc.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/PackagingPreBuild.cmake)
# The package carries the binaries without their debug sections.
set(CPACK_STRIP_FILES ON)
include(CPack)
