// Every concrete log kind of the library, family by family: the list that the library's tests,
// dump tool and fuzz targets walk. It is built from the one list of kinds in the umbrella header
// (MARQUETEL_LOG_KINDS in marquetel/marquetel.hpp), which the public names take their kinds from
// too. A family whose sources are left out of the build is absent.
#pragma once

#include <string_view>
#include <vector>

#include "marquetel/log_abc.hpp"

namespace marquetel::detail {

struct FamilyKinds {
  std::string_view family;  // the family's source name: "equip_data_log", "xp4_log", ...
  std::vector<const LogKind*> kinds;
};

// In the order equip_data_log, xp4_log, gcp_log, hxp3_log; within a family, in the order its
// header declares the kinds. Static storage; built on first use.
const std::vector<FamilyKinds>& log_kinds_by_family();

// The kinds of `family`, or nullptr when there is no such family in this build.
const std::vector<const LogKind*>* family_log_kinds(std::string_view family);

}  // namespace marquetel::detail
