# libcurl for the agent: built from Debian's own source package of the curl
# that Debian ships, with only what the agent uses (HTTP and HTTPS, proxies,
# the threaded resolver, OpenSSL), and linked statically. OpenSSL stays the
# system's shared libssl3, so its security updates apply without a rebuild.
#
# Defines the imported target CURL::libcurl and VANTU_CURL_DEBIAN_VERSION
# (the source package's version, for the package's Built-Using field).
#
# Everything lives under VANTU_CURL_DIR (default <build>/curl):
#   source/          the source package (scripts/setup.sh curl-source), fetched
#                    once and then reused offline
#   patched-<key>/   a copy of its tree with our own patches applied after
#                    Debian's (cmake/curl-patches, listed in order in its
#                    series file, as debian/patches are), one per patch set
#   <triple>-<key>/  one configured build and its install prefix per compiler,
#                    target and set of options, so that build trees sharing the
#                    directory (the sanitizer trees, the benchmark tree) build
#                    libcurl once; a lock keeps two configures from racing.
#
# The build runs at configure time with curl's own configure, given the C
# compiler, archiver, sysroot and target of the CMake toolchain, with --host
# when cross-compiling; so a toolchain file is all a cross build needs.

enable_language(C)
find_package(OpenSSL REQUIRED)

set(VANTU_CURL_DIR "${CMAKE_BINARY_DIR}/curl" CACHE PATH
    "Where Debian's curl source is kept and libcurl is built (may be shared by build trees)")
set(VANTU_CURL_JOBS "" CACHE STRING "Parallel jobs for building libcurl (default: JOBS or all CPUs)")
option(VANTU_CURL_PATCHES "Apply the patches of cmake/curl-patches/series to Debian's curl source" ON)
set(VANTU_CURL_PATCH_DIR "${CMAKE_CURRENT_LIST_DIR}/curl-patches")

# What the agent needs of libcurl, and nothing else.
set(VANTU_CURL_CONFIGURE_OPTIONS
  --disable-shared --enable-static --with-pic
  --disable-dependency-tracking --enable-silent-rules
  --enable-http --enable-proxy --enable-ipv6 --enable-threaded-resolver --disable-ares
  # The trust is the hashed directory alone (the agent sets it too).
  --with-openssl --without-ca-bundle --with-ca-path=/etc/ssl/certs --without-ca-fallback
  # OpenSSL's fallback seed file, named: configure looks for it on a native
  # build only, and a cross build should be the same library.
  --with-random=/dev/urandom
  # Every other protocol; a redirect to one of them is refused as before.
  --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp --disable-dict
  --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp
  --disable-gopher --disable-mqtt --disable-websockets
  # Features the agent never turns on (it sets neither cookies, nor .netrc,
  # nor authentication schemes beyond Basic, nor content decoding).
  --disable-manual --disable-libcurl-option --disable-cookies --disable-netrc
  --disable-crypto-auth --disable-ntlm --disable-ntlm-wb --disable-tls-srp
  --disable-alt-svc --disable-hsts --disable-doh --disable-mime --disable-unix-sockets
  --disable-headers-api --disable-get-easy-options --disable-dnsshuffle --disable-progress-meter
  --without-zlib --without-brotli --without-zstd --without-libidn2 --without-libpsl
  --without-nghttp2 --without-ngtcp2 --without-nghttp3 --without-quiche --without-msh3
  --without-hyper --without-librtmp --without-libssh2 --without-libssh --without-wolfssh
  --without-libgsasl --without-gssapi)
# Debian's hardening flags, and sections the linker can drop one by one.
set(VANTU_CURL_CFLAGS "-O2 -g -fstack-protector-strong -Wformat -Werror=format-security -ffunction-sections -fdata-sections")
set(VANTU_CURL_CPPFLAGS "-D_FORTIFY_SOURCE=2")

function(vantu_curl_fetch_source dir out_version out_tree)
  if(NOT EXISTS "${dir}/source.txt")
    message(STATUS "curl: fetching Debian's curl source package into ${dir}")
    string(TIMESTAMP t0 "%s")
    execute_process(COMMAND bash "${CMAKE_SOURCE_DIR}/scripts/setup.sh" curl-source "${dir}"
                    RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "curl: the source of Debian's curl package is missing in ${dir} and "
              "could not be fetched (see the message above); the agent cannot be built without it")
    endif()
    string(TIMESTAMP t1 "%s")
    math(EXPR seconds "${t1} - ${t0}")
    message(STATUS "curl: source fetched and prepared in ${seconds} s")
  endif()
  file(STRINGS "${dir}/source.txt" lines)
  list(GET lines 0 version)
  list(GET lines 1 tree)
  if(NOT EXISTS "${tree}/configure")
    message(FATAL_ERROR "curl: ${dir}/source.txt names ${tree}, which holds no configured source; "
            "remove ${dir} to fetch it again")
  endif()
  set(${out_version} "${version}" PARENT_SCOPE)
  set(${out_tree} "${tree}" PARENT_SCOPE)
endfunction()

# Our patches, applied in the order of the series file after Debian's own
# (which the source package already carries applied), to a copy of the tree
# kept beside it; out_tree is that copy, and out_hash what identifies the
# patch set (part of the build's key, so that a build from another set of
# patches, or from none, is never reused). The patches touch C sources only:
# the build files autoreconf made stay as they are.
function(vantu_curl_patch_source dir version tree out_tree out_hash)
  set(${out_tree} "${tree}" PARENT_SCOPE)
  set(${out_hash} "none" PARENT_SCOPE)
  if(NOT VANTU_CURL_PATCHES)
    return()
  endif()
  set(series "${VANTU_CURL_PATCH_DIR}/series")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${series}")
  file(STRINGS "${series}" entries REGEX "^[^#]")
  set(patches "")
  set(hashes "")
  foreach(entry IN LISTS entries)
    string(STRIP "${entry}" entry)
    if(entry STREQUAL "")
      continue()
    endif()
    set(patch "${VANTU_CURL_PATCH_DIR}/${entry}")
    if(NOT EXISTS "${patch}")
      message(FATAL_ERROR "curl: ${series} lists ${entry}, which is not in ${VANTU_CURL_PATCH_DIR}")
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${patch}")
    file(SHA256 "${patch}" h)
    list(APPEND patches "${patch}")
    string(APPEND hashes "${entry}:${h};")
  endforeach()
  if(NOT patches)
    return()
  endif()
  string(SHA256 key "${version}|${tree}|${hashes}")
  string(SUBSTRING "${key}" 0 12 key)
  get_filename_component(name "${tree}" NAME)
  set(patched "${dir}/patched-${key}")
  if(NOT EXISTS "${patched}/applied.txt")
    message(STATUS "curl: applying cmake/curl-patches to a copy of the source in ${patched}")
    file(REMOVE_RECURSE "${patched}")
    file(MAKE_DIRECTORY "${patched}")
    execute_process(COMMAND cp -a "${tree}" "${patched}/${name}" COMMAND_ERROR_IS_FATAL ANY)
    foreach(patch IN LISTS patches)
      get_filename_component(pname "${patch}" NAME)
      execute_process(COMMAND patch -p1 -N -s -d "${patched}/${name}" -i "${patch}"
                      OUTPUT_FILE "${patched}/${pname}.log" ERROR_FILE "${patched}/${pname}.log"
                      RESULT_VARIABLE rc)
      if(NOT rc EQUAL 0)
        message(FATAL_ERROR "curl: ${pname} does not apply to ${tree}; see ${patched}/${pname}.log")
      endif()
    endforeach()
    file(WRITE "${patched}/applied.txt" "${hashes}")
  endif()
  set(${out_tree} "${patched}/${name}" PARENT_SCOPE)
  set(${out_hash} "${hashes}" PARENT_SCOPE)
endfunction()

function(vantu_curl_build)
  file(MAKE_DIRECTORY "${VANTU_CURL_DIR}")
  file(LOCK "${VANTU_CURL_DIR}/.lock" GUARD FUNCTION TIMEOUT 1800)
  vantu_curl_fetch_source("${VANTU_CURL_DIR}/source" version tree)
  vantu_curl_patch_source("${VANTU_CURL_DIR}" "${version}" "${tree}" tree patch_hash)

  # The target triple: the toolchain's, else what the compiler builds for.
  if(CMAKE_C_COMPILER_TARGET)
    set(triple "${CMAKE_C_COMPILER_TARGET}")
  else()
    execute_process(COMMAND ${CMAKE_C_COMPILER} -dumpmachine OUTPUT_VARIABLE triple
                    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  endif()
  set(cc "${CMAKE_C_COMPILER}")
  set(cflags "${VANTU_CURL_CFLAGS} ${CMAKE_C_FLAGS}")
  set(ldflags "${CMAKE_EXE_LINKER_FLAGS}")
  # Under ThreadSanitizer libcurl is instrumented too, so that what its
  # threads share (our patch's once-only OpenSSL start-up among it) is checked.
  if(VANTU_SANITIZE MATCHES "thread")
    string(APPEND cflags " -fsanitize=thread")
    string(APPEND ldflags " -fsanitize=thread")
  endif()
  if(CMAKE_C_COMPILER_TARGET AND CMAKE_C_COMPILER_ID MATCHES "Clang")
    string(APPEND cflags " --target=${CMAKE_C_COMPILER_TARGET}")
  endif()
  if(CMAKE_SYSROOT)
    string(APPEND cflags " --sysroot=${CMAKE_SYSROOT}")
  endif()
  set(args ${VANTU_CURL_CONFIGURE_OPTIONS})
  if(CMAKE_CROSSCOMPILING)
    list(APPEND args --host=${triple})
  endif()
  set(env CC=${cc} AR=${CMAKE_AR} RANLIB=${CMAKE_RANLIB} "CFLAGS=${cflags}"
      "CPPFLAGS=${VANTU_CURL_CPPFLAGS}" "LDFLAGS=${ldflags}")
  # A cross build leaves it to configure, which looks for <triple>-pkg-config
  # (and so finds the target's OpenSSL).
  if(PKG_CONFIG_EXECUTABLE AND NOT CMAKE_CROSSCOMPILING)
    list(APPEND env PKG_CONFIG=${PKG_CONFIG_EXECUTABLE})
  endif()

  # One build per source version, patch set, compiler, target and options.
  file(SHA256 "${CMAKE_CURRENT_FUNCTION_LIST_FILE}" module_hash)
  string(SHA256 key "${version}|${patch_hash}|${CMAKE_C_COMPILER_ID} ${CMAKE_C_COMPILER_VERSION}|${env}|${args}|${module_hash}")
  string(SUBSTRING "${key}" 0 12 key)
  set(work "${VANTU_CURL_DIR}/${triple}-${key}")
  set(prefix "${work}/install")
  set(stamp "${prefix}/built-from.txt")
  set(stamp_text "${version} ${tree}")

  set(existing "")
  if(EXISTS "${stamp}")
    file(READ "${stamp}" existing)
  endif()
  if(NOT existing STREQUAL stamp_text OR NOT EXISTS "${prefix}/lib/libcurl.a")
    set(jobs "${VANTU_CURL_JOBS}")
    if(NOT jobs)
      set(jobs "$ENV{JOBS}")
    endif()
    if(NOT jobs)
      cmake_host_system_information(RESULT jobs QUERY NUMBER_OF_LOGICAL_CORES)
    endif()
    message(STATUS "curl: building libcurl ${version} for ${triple} in ${work} (${jobs} jobs)")
    file(REMOVE_RECURSE "${work}")
    file(MAKE_DIRECTORY "${work}/build")
    set(log "${work}/build.log")
    string(TIMESTAMP t0 "%s")
    foreach(step IN ITEMS configure lib include)
      if(step STREQUAL "configure")
        set(cmd ${CMAKE_COMMAND} -E env ${env} "${tree}/configure" --prefix=${prefix} ${args})
      else()
        set(cmd make -C ${step} -j${jobs} install)
      endif()
      execute_process(COMMAND ${cmd} WORKING_DIRECTORY "${work}/build"
                      OUTPUT_FILE "${log}.${step}" ERROR_FILE "${log}.${step}" RESULT_VARIABLE rc)
      if(NOT rc EQUAL 0)
        message(FATAL_ERROR "curl: building libcurl failed at its ${step} step; see ${log}.${step}")
      endif()
    endforeach()
    string(TIMESTAMP t1 "%s")
    math(EXPR seconds "${t1} - ${t0}")
    message(STATUS "curl: libcurl built in ${seconds} s")
    file(WRITE "${stamp}" "${stamp_text}")
  endif()

  add_library(CURL::libcurl STATIC IMPORTED GLOBAL)
  set_target_properties(CURL::libcurl PROPERTIES
    IMPORTED_LOCATION "${prefix}/lib/libcurl.a"
    INTERFACE_INCLUDE_DIRECTORIES "${prefix}/include"
    INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
    INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;OpenSSL::Crypto;Threads::Threads")
  set(VANTU_CURL_DEBIAN_VERSION "${version}" PARENT_SCOPE)
  set(VANTU_CURL_PREFIX "${prefix}" PARENT_SCOPE)
endfunction()

vantu_curl_build()
