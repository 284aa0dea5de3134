# Installing and packaging, in one place.
#
# `cmake --install` puts the four programs, their man pages and the examples
# under the prefix (component "programs"), and nothing else: no tests,
# benchmarks, fuzzers, internal libraries or headers.
#
# The daemon reads its configuration at fixed paths (/opt/pelu/..., see
# wire/paths.h), which no prefix moves. The example configuration is a
# component of its own, "system", that a plain `cmake --install` leaves out:
# the Debian package carries it in /etc as conffiles, and its maintainer
# scripts link the fixed paths under /opt to it and make the live control
# list from the shipped example (packaging/debian/). `cmake --install BUILD
# --component system` (with DESTDIR) lays out the same files.
include(GNUInstallDirs)

install(TARGETS vetterd vetter vetter-squid vetter-client
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
# Man pages are installed compressed, as man-db reads them and Debian wants
# them: gzip -n leaves out the name and time, so the bytes depend on the page.
find_program(VETTER_GZIP gzip REQUIRED)
set(vetter_man_dir ${CMAKE_BINARY_DIR}/man)
set(vetter_man_pages)
foreach(page vetter.1 vetter-client.1 vetterd.8 vetter-squid.8)
  add_custom_command(
    OUTPUT ${vetter_man_dir}/${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${vetter_man_dir}
    COMMAND ${VETTER_GZIP} -9nc ${PROJECT_SOURCE_DIR}/man/${page} > ${vetter_man_dir}/${page}.gz
    DEPENDS ${PROJECT_SOURCE_DIR}/man/${page}
    VERBATIM)
  list(APPEND vetter_man_pages ${vetter_man_dir}/${page}.gz)
  string(REGEX REPLACE ".*\\." "" section ${page})
  install(FILES ${vetter_man_dir}/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
          COMPONENT programs)
endforeach()
add_custom_target(man_pages ALL DEPENDS ${vetter_man_pages})
# USE_SOURCE_PERMISSIONS keeps the update script runnable where it lands.
install(DIRECTORY examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT programs
        USE_SOURCE_PERMISSIONS)

# ---- the example configuration at the daemon's fixed paths ----

# The examples name their files below @ROOT@, which the demo and the tests
# fill with a temporary root; installed, the root is the system's.
set(vetter_system_dir ${CMAKE_BINARY_DIR}/packaging)
foreach(example vetterd.conf obrix.config)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                                         ${PROJECT_SOURCE_DIR}/examples/${example})
  file(READ ${PROJECT_SOURCE_DIR}/examples/${example} text)
  string(REPLACE "\"@ROOT@/" "\"/" text "${text}")
  # Through a copy that only replaces a changed file, so installs see no change.
  file(WRITE ${vetter_system_dir}/${example}.in "${text}")
  configure_file(${vetter_system_dir}/${example}.in ${vetter_system_dir}/${example} COPYONLY)
endforeach()

# The control list the example engine configuration names, built from the
# example URL list with a fixed date: the shipped list then changes only when
# its source does, and an upgrade never asks about an administrator's own list
# for nothing.
set(vetter_list_date 1767225600)  # 2026-01-01 00:00:00 UTC
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(vetter_list_date $ENV{SOURCE_DATE_EPOCH})
endif()
add_custom_command(
  OUTPUT ${vetter_system_dir}/control.list
  COMMAND vetter list build --date ${vetter_list_date} -o ${vetter_system_dir}/control.list
          ${PROJECT_SOURCE_DIR}/examples/control-list.txt
  DEPENDS vetter ${PROJECT_SOURCE_DIR}/examples/control-list.txt
  COMMENT "Building the example control list"
  VERBATIM)
add_custom_target(example_control_list ALL DEPENDS ${vetter_system_dir}/control.list)

# The configuration, in /etc: conffiles, which an upgrade never overwrites
# once the administrator has edited them. The host configuration and the
# engine configuration are read at fixed paths under /opt; the package's
# postinst links those paths to these files.
install(FILES ${vetter_system_dir}/vetterd.conf DESTINATION /etc
        COMPONENT system EXCLUDE_FROM_ALL)
install(FILES ${vetter_system_dir}/obrix.config examples/sites.txt examples/search.txt
              examples/users.txt
        DESTINATION /etc/obrix COMPONENT system EXCLUDE_FROM_ALL)
install(FILES examples/dorna.conf DESTINATION /etc/pelu COMPONENT system EXCLUDE_FROM_ALL)
# The control list is data the administrator replaces (vetter list install),
# not configuration: the package ships the example, from which postinst makes
# /etc/obrix/control.list once, on the first install, and never again.
install(FILES ${vetter_system_dir}/control.list DESTINATION ${CMAKE_INSTALL_DATADIR}/vetterd
        COMPONENT system EXCLUDE_FROM_ALL)
# The block and coach pages, where Squid looks for a deny_info page no
# translation has.
install(FILES examples/squid/ERR_VETTER_BLOCKED examples/squid/ERR_VETTER_COACH
        DESTINATION ${CMAKE_INSTALL_DATADIR}/squid/errors/templates
        COMPONENT system EXCLUDE_FROM_ALL)

# The package's own documents: the Debian notes, the copyright file and the
# changelog (compressed, as policy wants; a native package has no other).
set(vetter_changelog ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(
  OUTPUT ${vetter_changelog}
  COMMAND ${VETTER_GZIP} -9nc ${PROJECT_SOURCE_DIR}/packaging/debian/changelog > ${vetter_changelog}
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog
  VERBATIM)
add_custom_target(package_changelog ALL DEPENDS ${vetter_changelog})
install(FILES packaging/debian/README.Debian packaging/debian/copyright ${vetter_changelog}
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT system EXCLUDE_FROM_ALL)
install(FILES packaging/debian/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME vetterd COMPONENT system EXCLUDE_FROM_ALL)

# ---- the Debian package: `cpack -G DEB` in the build tree ----

set(CPACK_PACKAGE_NAME vetterd)
set(CPACK_PACKAGE_VENDOR "vetterd developers")
set(CPACK_PACKAGE_CONTACT "vetterd developers <vetterd@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "URL-checking daemon for caching web proxies")
set(CPACK_PACKAGE_DESCRIPTION
    "vetterd answers a proxy's questions about URLs: allow, deny, coach or
delay, with each URL's categories. It categorises URLs against a large
control list and the administrator's own site list, and applies per-client
policies by hour of the week, file type and search words.
vetter-squid connects it to Squid as an external ACL or a URL rewriter;
vetter builds and checks control lists and explains verdicts.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "squid-openssl | squid")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
# Files under /etc are conffiles for debhelper, not for CPack: the list says so.
# The maintainer scripts move conffiles with dpkg-maintscript-helper.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/conffiles
    ${PROJECT_SOURCE_DIR}/packaging/debian/preinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# One package holding both components.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL programs system)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
include(CPack)
