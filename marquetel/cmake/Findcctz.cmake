# Finds the cctz time-zone library, which installs no CMake package of its own, and defines the
# imported target cctz::cctz. marquetel's build uses it, and its installed package brings it along
# so that a project linking marquetel::marquetel finds cctz the same way.
find_path(CCTZ_INCLUDE_DIR NAMES cctz/time_zone.h)
find_library(CCTZ_LIBRARY NAMES cctz)
mark_as_advanced(CCTZ_INCLUDE_DIR CCTZ_LIBRARY)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(cctz REQUIRED_VARS CCTZ_LIBRARY CCTZ_INCLUDE_DIR)

if(cctz_FOUND AND NOT TARGET cctz::cctz)
  add_library(cctz::cctz UNKNOWN IMPORTED)
  set_target_properties(cctz::cctz PROPERTIES
    IMPORTED_LOCATION "${CCTZ_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${CCTZ_INCLUDE_DIR}")
endif()
