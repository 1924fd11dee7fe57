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
# A new settings file gets a database password of its own: the document
# server takes it for its admin when it makes its data directory, and the
# web server sends it. 24 bytes from the kernel's generator, as hex.
set(env "${root}${sysconfdir}/plexora/plexora.env")
if(NOT EXISTS "${env}")
  file(READ /dev/urandom key LIMIT 24 HEX)
  string(LENGTH "${key}" key_length)
  if(NOT key_length EQUAL 48)
    message(FATAL_ERROR "cannot read 24 random bytes from /dev/urandom")
  endif()
  file(READ "${PLEXORA_PACKAGING_DIR}/plexora.env" text)
  string(REPLACE "@DB_AUTH_KEY@" "${key}" text "${text}")
  file(MAKE_DIRECTORY "${root}${sysconfdir}/plexora")
  # Made unreadable before the key goes in.
  file(WRITE "${env}" "")
  file(CHMOD "${env}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE)
  file(WRITE "${env}" "${text}")
  message(STATUS "Installing: ${env}")
endif()

# The executables without their symbols and debug information (the build
# keeps those): a third of the size, and nothing a production host needs.
if(PLEXORA_STRIP)
  foreach(program plexora plexora-docserver plexora-render)
    execute_process(COMMAND "${PLEXORA_STRIP}" --strip-all "${root}${CMAKE_INSTALL_PREFIX}/bin/${program}"
                    RESULT_VARIABLE stripped)
    if(NOT stripped EQUAL 0)
      message(FATAL_ERROR "strip failed on ${program}")
    endif()
  endforeach()
endif()
