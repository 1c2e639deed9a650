// The program's release number.
#pragma once

#include <string>

namespace korvane {

// The release recorded by the build (the CMake project version), or "0.1.0" when the build
// records none.
std::string get_version();

}  // namespace korvane
