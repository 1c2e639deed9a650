// The release number comes from the CMake project version, handed to the compiler as
// KORVANE_RELEASE; a build without it records no release.
#include "korvane/version.hpp"

namespace korvane {

std::optional<std::string> recorded_release(std::string_view package) {
#ifdef KORVANE_RELEASE
  if (package == PACKAGE_NAME) return std::string(KORVANE_RELEASE);
#endif
  return std::nullopt;
}

std::string get_version() {
  return recorded_release(PACKAGE_NAME).value_or(std::string(FALLBACK_VERSION));
}

const std::string& version_string() {
  static const std::string version = get_version();
  return version;
}

}  // namespace korvane
