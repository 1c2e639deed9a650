#include "korvane/version.hpp"

namespace korvane {

std::string get_version() {
#ifdef KORVANE_RELEASE
  return KORVANE_RELEASE;
#else
  return "0.1.0";
#endif
}

}  // namespace korvane
