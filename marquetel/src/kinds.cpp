/*
 * Builds one table pairing each log family compiled in with pointers to its kinds, and finds a
 * family's entry by exact name.
 */
#include "detail/kinds.hpp"

#include "marquetel/marquetel.hpp"

namespace marquetel::detail {

// The trailing comma lets repeated expansions sit side by side in one braced initializer.
#define MARQUETEL_KIND_(Class) &Class::log_kind(),

const std::vector<FamilyKinds>& log_kinds_by_family() {
  // Filled on the first call only, so references and pointers into it stay valid afterwards.
  static const std::vector<FamilyKinds> families = [] {
    std::vector<FamilyKinds> f;
#ifndef MARQUETEL_WITHOUT_EQUIP_DATA_LOG
    f.push_back({"equip_data_log", {MARQUETEL_EQUIP_DATA_LOG_KINDS(MARQUETEL_KIND_)}});
#endif
#ifndef MARQUETEL_WITHOUT_XP4_LOG
    f.push_back({"xp4_log", {MARQUETEL_XP4_LOG_KINDS(MARQUETEL_KIND_)}});
#endif
#ifndef MARQUETEL_WITHOUT_GCP_LOG
    f.push_back({"gcp_log", {MARQUETEL_GCP_LOG_KINDS(MARQUETEL_KIND_)}});
#endif
#ifndef MARQUETEL_WITHOUT_HXP3_LOG
    f.push_back({"hxp3_log", {MARQUETEL_HXP3_LOG_KINDS(MARQUETEL_KIND_)}});
#endif
    return f;
  }();
  return families;
}

#undef MARQUETEL_KIND_

// Null means the name is unknown or its family was compiled out.
const std::vector<const LogKind*>* family_log_kinds(std::string_view family) {
  for (const FamilyKinds& f : log_kinds_by_family())
    if (f.family == family) return &f.kinds;
  return nullptr;
}

}  // namespace marquetel::detail
