// Every concrete log kind of the library, family by family: the one list that the library's
// tests, dump tool and fuzz targets walk, so that a new kind is added in one place. A family whose
// sources are left out of the build is absent.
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
