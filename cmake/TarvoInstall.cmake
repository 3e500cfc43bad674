# Install layout and Debian packages. Included last by the top-level CMakeLists.txt, so
# that every program target exists; each program is installed only when it is built.
#
#   bin/                          tarvofx-server, tarvo-sim (component server), tarvofx (desktop)
#   share/tarvofx/                Web/ and the language files (server)
#   share/applications/, share/icons/hicolor/scalable/apps/   desktop entry and icon (desktop)
#   share/man/man1/               one page per program, in the component of its program
#   lib/systemd/system/, lib/sysusers.d/   the service and its user (server)
#   share/doc/tarvofx-server/examples/     the udev rule example (never installed as a rule)
#
# Packages (cpack, DEB): tarvofx-server holds the headless program and the data, so a
# machine without a display needs no Qt; tarvofx holds the desktop program and depends on
# tarvofx-server. Library dependencies are computed by dpkg-shlibdeps.

include(GNUInstallDirs)

set(TARVO_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(TARVO_DATA_DESTINATION ${CMAKE_INSTALL_DATADIR}/tarvofx)
set(TARVO_SERVER_DOC_DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tarvofx-server)
# Not CMAKE_INSTALL_LIBDIR: systemd looks in lib/, whatever the multiarch folder is.
set(TARVO_UNIT_DESTINATION lib/systemd/system)
set(TARVO_SYSUSERS_DESTINATION lib/sysusers.d)
set(TARVO_INSTALL_TIME_DIR ${CMAKE_BINARY_DIR}/install-time)

# The language files: Languages/ of the source tree (top level as a fallback).
file(GLOB TARVO_LANGUAGE_FILES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/Languages/Language_*.xml
     ${PROJECT_SOURCE_DIR}/Language_*.xml)

# tarvo_install_configured(SOURCE file DESTINATION dir COMPONENT c [RENAME name] [GZIP])
# Installs a copy of a packaging file whose @TARVO_...@ names are filled in at install
# time, from the prefix actually installed to (cmake --install --prefix, or cpack's
# /usr), so that paths inside the file match where it lands.
function(tarvo_install_configured)
  cmake_parse_arguments(A "GZIP" "SOURCE;DESTINATION;COMPONENT;RENAME" "" ${ARGN})
  get_filename_component(name ${A_SOURCE} NAME)
  if(A_RENAME)
    set(name ${A_RENAME})
  endif()
  set(out ${TARVO_INSTALL_TIME_DIR}/${A_COMPONENT}/${name})
  set(installed ${out})
  set(gzip_step "")
  if(A_GZIP)
    set(installed ${out}.gz)
    # -n: no name or time stamp, so the package is reproducible.
    set(gzip_step "execute_process(COMMAND gzip -9nf \"${out}\" COMMAND_ERROR_IS_FATAL ANY)")
  endif()
  install(CODE "
    set(TARVO_VERSION \"${PROJECT_VERSION}\")
    set(TARVO_INSTALL_FULL_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    set(TARVO_INSTALL_FULL_DATADIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}\")
    set(TARVO_INSTALL_FULL_DOCDIR \"\${CMAKE_INSTALL_PREFIX}/${TARVO_SERVER_DOC_DESTINATION}\")
    configure_file(\"${A_SOURCE}\" \"${out}\" @ONLY)
    ${gzip_step}
  " COMPONENT ${A_COMPONENT})
  install(FILES ${installed} DESTINATION ${A_DESTINATION} COMPONENT ${A_COMPONENT})
endfunction()

# --- server: the headless program, the simulator and the data ---
foreach(program tarvofx-server tarvo-sim)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
    tarvo_install_configured(SOURCE ${TARVO_PACKAGING_DIR}/man/${program}.1 GZIP
                             DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT server)
  endif()
endforeach()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/Web/ DESTINATION ${TARVO_DATA_DESTINATION}/Web COMPONENT server)
if(TARVO_LANGUAGE_FILES)
  install(FILES ${TARVO_LANGUAGE_FILES} DESTINATION ${TARVO_DATA_DESTINATION} COMPONENT server)
endif()
if(TARGET tarvofx-server)
  tarvo_install_configured(SOURCE ${TARVO_PACKAGING_DIR}/systemd/tarvofx-server.service
                           DESTINATION ${TARVO_UNIT_DESTINATION} COMPONENT server)
  install(FILES ${TARVO_PACKAGING_DIR}/systemd/tarvofx.sysusers DESTINATION ${TARVO_SYSUSERS_DESTINATION}
          RENAME tarvofx.conf COMPONENT server)
endif()
install(FILES ${TARVO_PACKAGING_DIR}/udev/70-tarvofx-ftdi.rules DESTINATION ${TARVO_SERVER_DOC_DESTINATION}/examples
        COMPONENT server)

# --- desktop: the window program with its launcher ---
set(TARVO_PACKAGE_COMPONENTS server)
if(TARGET tarvofx)
  install(TARGETS tarvofx RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT desktop)
  tarvo_install_configured(SOURCE ${TARVO_PACKAGING_DIR}/man/tarvofx.1 GZIP
                           DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT desktop)
  install(FILES ${TARVO_PACKAGING_DIR}/desktop/tarvofx.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications
          COMPONENT desktop)
  install(FILES ${TARVO_PACKAGING_DIR}/desktop/tarvofx.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
          COMPONENT desktop)
  list(APPEND TARVO_PACKAGE_COMPONENTS desktop)
endif()

# --- Debian packages ---
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarvofx)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Tarvo FX")
set(CPACK_PACKAGE_CONTACT "Tarvo FX developers <tarvofx@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${TARVO_PACKAGE_COMPONENTS})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME tarvofx-server)
set(CPACK_DEBIAN_SERVER_DESCRIPTION "Tarvo FX server: a Tarvo digital I/O module in any browser
Connects to one Tarvo module over a serial line, an FTDI USB converter or TCP and
serves its web interface without a window. Holds the web pages and language files
of Tarvo FX, the systemd service tarvofx-server and the module simulator tarvo-sim.")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${TARVO_PACKAGING_DIR}/debian/server/postinst ${TARVO_PACKAGING_DIR}/debian/server/prerm
    ${TARVO_PACKAGING_DIR}/debian/server/postrm)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The service's user: systemd-sysusers, else adduser. The History tab's charts: Debian's
# dygraphs, served from its package folder.
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "systemd | adduser, libjs-dygraphs")

set(CPACK_DEBIAN_DESKTOP_PACKAGE_NAME tarvofx)
set(CPACK_COMPONENT_DESKTOP_DEPENDS server)
set(CPACK_DEBIAN_DESKTOP_DESCRIPTION "Tarvo FX: monitor and drive a Tarvo digital I/O module
The desktop program: inputs with event counters, outputs with pulse mode and the
thermometer of one Tarvo module in a window, over a serial line, an FTDI USB
converter or TCP.")

include(CPack)
