# Run by CPack after the install into its staging tree, before the .debs are
# made (CPACK_PRE_BUILD_SCRIPTS). Each component is staged in a directory of
# its own name.
set(vantu_stage "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")

# Files only the packages carry, as "COMPONENT:SOURCE=PATH-IN-PACKAGE".
foreach(entry IN LISTS CPACK_VANTU_DEB_ONLY_FILES)
  if(NOT entry MATCHES "^([a-z]+):(.+)=(.+)$")
    message(FATAL_ERROR "CPACK_VANTU_DEB_ONLY_FILES: not COMPONENT:SOURCE=PATH: ${entry}")
  endif()
  set(src "${CMAKE_MATCH_2}")
  set(dest "${vantu_stage}/${CMAKE_MATCH_1}/${CMAKE_MATCH_3}")
  if(NOT IS_DIRECTORY "${vantu_stage}/${CMAKE_MATCH_1}")
    message(FATAL_ERROR "not staged: the component ${CMAKE_MATCH_1} (${vantu_stage}/${CMAKE_MATCH_1})")
  endif()
  get_filename_component(dest_dir "${dest}" DIRECTORY)
  file(MAKE_DIRECTORY "${dest_dir}")
  file(COPY_FILE "${src}" "${dest}")
  file(CHMOD "${dest}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()

# `cmake --install` leaves /etc/default/vantu-agent readable by root only,
# since nothing else would tighten it. The package ships it 0644 instead, as
# Debian expects of a file in /etc: the shipped file holds no token, and the
# postinst makes it 0600 before the service first reads it.
set(vantu_staged "${vantu_stage}/agent/etc/default/vantu-agent")
if(NOT EXISTS "${vantu_staged}")
  message(FATAL_ERROR "not staged: ${vantu_staged}")
endif()
file(CHMOD "${vantu_staged}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
