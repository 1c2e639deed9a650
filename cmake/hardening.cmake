# Adds to the project's own flags the ones Debian builds its packages with: dpkg-buildflags with
# every hardening feature on (stack protector, _FORTIFY_SOURCE, format checks, -z relro -z now;
# PIE is the compiler's default). Its optimisation and debug levels are left out, so that the build
# type keeps deciding them, and so is its file-prefix map, so that the file names in debug
# information and tracebacks stay those of the source tree. Stack clash and control-flow
# protection, which this release's dpkg-buildflags does not give yet, are added where the compiler
# has them.
find_program(DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT DPKG_BUILDFLAGS)
  message(FATAL_ERROR "dpkg-buildflags not found: install dpkg-dev (scripts/setup does), "
    "or configure with -DKORVANE_HARDEN=OFF")
endif()

# The value of dpkg-buildflags' FLAG as a list, without the flags that the build type decides.
function(korvane_dpkg_buildflags flag out)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
      ${DPKG_BUILDFLAGS} --get ${flag}
    OUTPUT_VARIABLE value OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(value UNIX_COMMAND "${value}")
  list(FILTER value EXCLUDE REGEX "^-(O.*|g.*|f[a-z]*-prefix-map=.*)$")
  set(${out} ${value} PARENT_SCOPE)
endfunction()

korvane_dpkg_buildflags(CPPFLAGS KORVANE_DEB_CPPFLAGS)
korvane_dpkg_buildflags(CXXFLAGS KORVANE_DEB_CXXFLAGS)
korvane_dpkg_buildflags(LDFLAGS KORVANE_DEB_LDFLAGS)

include(CheckCXXCompilerFlag)
foreach(extra -fstack-clash-protection -fcf-protection)
  if(NOT extra IN_LIST KORVANE_DEB_CXXFLAGS)
    string(MAKE_C_IDENTIFIER "KORVANE_HAS${extra}" has_flag)
    check_cxx_compiler_flag(${extra} ${has_flag})
    if(${has_flag})
      list(APPEND KORVANE_DEB_CXXFLAGS ${extra})
    endif()
  endif()
endforeach()

message(STATUS "Hardening: ${KORVANE_DEB_CPPFLAGS} ${KORVANE_DEB_CXXFLAGS} ${KORVANE_DEB_LDFLAGS}")
add_compile_options(${KORVANE_DEB_CPPFLAGS} ${KORVANE_DEB_CXXFLAGS})
add_link_options(${KORVANE_DEB_LDFLAGS})
