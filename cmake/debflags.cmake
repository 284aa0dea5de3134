# Debian's build flags, as dpkg-buildflags gives them (with DEB_BUILD_OPTIONS
# and DEB_BUILD_MAINT_OPTIONS honoured): the hardening every Debian package is
# built with (stack protector, fortified functions, read-only relocations,
# bind now), added to the build type's own. CMake reads CFLAGS, CXXFLAGS and
# LDFLAGS from the environment but never CPPFLAGS, which holds
# _FORTIFY_SOURCE; asking dpkg-buildflags here takes all four the same way.
# Included before any target is made, so every directory sees the flags.
# Unless the builder says otherwise, every hardening feature is asked for, bind
# now included: the daemon runs as a proxy's child on untrusted input.
find_program(VETTER_DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
set(deb_options $ENV{DEB_BUILD_MAINT_OPTIONS})
if(NOT deb_options)
  set(deb_options hardening=+all)
endif()
foreach(kind CPPFLAGS CFLAGS CXXFLAGS LDFLAGS)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=${deb_options}
                          ${VETTER_DPKG_BUILDFLAGS} --get ${kind}
                  OUTPUT_VARIABLE deb_${kind} OUTPUT_STRIP_TRAILING_WHITESPACE
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()
string(APPEND CMAKE_C_FLAGS " ${deb_CPPFLAGS} ${deb_CFLAGS}")
string(APPEND CMAKE_CXX_FLAGS " ${deb_CPPFLAGS} ${deb_CXXFLAGS}")
foreach(kind EXE SHARED MODULE)
  string(APPEND CMAKE_${kind}_LINKER_FLAGS " ${deb_LDFLAGS}")
endforeach()
message(STATUS "Debian build flags: ${deb_CPPFLAGS} ${deb_CXXFLAGS} ${deb_LDFLAGS}")
