# Installing and packaging, in one place.
#
# `cmake --install` puts the four programs, their man pages and the examples
# under the prefix (component "programs"), and nothing else: no tests,
# benchmarks, fuzzers, internal libraries or headers.
#
# The daemon reads its configuration at fixed paths (/opt/pelu/..., see
# daemon/paths.h), which no prefix moves. The example configuration at those
# paths is a component of its own, "system", that a plain `cmake --install`
# leaves out and the Debian package carries as conffiles; `cmake --install
# BUILD --component system` (with DESTDIR) lays it out by hand.
include(GNUInstallDirs)

install(TARGETS vetterd vetter vetter-squid vetter-client
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
install(FILES man/vetter.1 man/vetter-client.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT programs)
install(FILES man/vetterd.8 man/vetter-squid.8
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT programs)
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

install(FILES ${vetter_system_dir}/vetterd.conf DESTINATION /etc
        COMPONENT system EXCLUDE_FROM_ALL)
install(FILES ${vetter_system_dir}/control.list examples/sites.txt examples/search.txt
              examples/users.txt
        DESTINATION /etc/obrix COMPONENT system EXCLUDE_FROM_ALL)
install(FILES examples/dorna.conf DESTINATION /opt/pelu/dorna/etc
        COMPONENT system EXCLUDE_FROM_ALL)
install(FILES ${vetter_system_dir}/obrix.config DESTINATION /opt/pelu/obrix
        COMPONENT system EXCLUDE_FROM_ALL)
install(FILES packaging/debian/README.Debian DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT system EXCLUDE_FROM_ALL)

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
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/conffiles
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# One package holding both components.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL programs system)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
include(CPack)
