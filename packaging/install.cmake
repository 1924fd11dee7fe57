# Run by `cmake --install`: writes the systemd units with the paths of this
# installation, the sysusers entry, and the settings file unless one is
# already there (an operator's settings are never overwritten).
# PLEXORA_PACKAGING_DIR is set by the caller.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(sysconfdir "/etc")
else()
  set(sysconfdir "${CMAKE_INSTALL_PREFIX}/etc")
endif()
set(root "$ENV{DESTDIR}")
foreach(unit plexora plexora-docserver)
  file(READ "${PLEXORA_PACKAGING_DIR}/${unit}.service.in" text)
  string(REPLACE "@BINDIR@" "${CMAKE_INSTALL_PREFIX}/bin" text "${text}")
  string(REPLACE "@DATADIR@" "${CMAKE_INSTALL_PREFIX}/share" text "${text}")
  string(REPLACE "@SYSCONFDIR@" "${sysconfdir}" text "${text}")
  set(dest "${root}${CMAKE_INSTALL_PREFIX}/lib/systemd/system/${unit}.service")
  message(STATUS "Installing: ${dest}")
  file(WRITE "${dest}" "${text}")
endforeach()
# file(INSTALL) puts DESTDIR in front itself.
file(INSTALL "${PLEXORA_PACKAGING_DIR}/plexora.sysusers"
     DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/sysusers.d" RENAME plexora.conf)
set(env "${root}${sysconfdir}/plexora/plexora.env")
if(NOT EXISTS "${env}")
  file(INSTALL "${PLEXORA_PACKAGING_DIR}/plexora.env" DESTINATION "${sysconfdir}/plexora"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE)
endif()
