// The program's release number, as the build recorded it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvane {

// The name under which the build records the program's release.
inline constexpr std::string_view PACKAGE_NAME = "korvane";
// The release number given when nothing is recorded.
inline constexpr std::string_view FALLBACK_VERSION = "0.1.0";

// The release recorded for `package` (three numbers joined by points, e.g. "1.6.0"), or nullopt
// when nothing is recorded under that name. Only PACKAGE_NAME can have a record.
std::optional<std::string> recorded_release(std::string_view package);

// The release recorded for PACKAGE_NAME, or FALLBACK_VERSION when there is none.
std::string get_version();

// get_version(), taken on the first call and kept for the rest of the run.
const std::string& version_string();

}  // namespace korvane
