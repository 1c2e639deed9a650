#include "detail/kinds.hpp"

#include "marquetel/equip_data_log.hpp"
#include "marquetel/gcp_log.hpp"
#include "marquetel/hxp3_log.hpp"
#include "marquetel/xp4_log.hpp"

namespace marquetel::detail {

const std::vector<FamilyKinds>& log_kinds_by_family() {
  static const std::vector<FamilyKinds> families = [] {
    std::vector<FamilyKinds> f;
#ifndef MARQUETEL_WITHOUT_EQUIP_DATA_LOG
    f.push_back({"equip_data_log",
                 {&IXSVPM2GDALog::log_kind(), &IXSVPM3DataLog::log_kind(),
                  &MicroAideCWR72B::log_kind(), &MLKIIDataLog::log_kind(), &VHLCDataLog::log_kind(),
                  &XVPIDataLog::log_kind(), &XVPIMMSLog::log_kind()}});
#endif
#ifndef MARQUETEL_WITHOUT_XP4_LOG
    f.push_back({"xp4_log",
                 {&XP4SystemEventLog::log_kind(), &XP4TrainDataLog::log_kind(),
                  &XP4TrainRecordLog::log_kind()}});
#endif
#ifndef MARQUETEL_WITHOUT_GCP_LOG
    f.push_back({"gcp_log",
                 {&GCPEventLog::log_kind(), &GCPStatLog::log_kind(),
                  &GCPTrainHistoryLog::log_kind(), &GCPTrainMoveLog::log_kind()}});
#endif
#ifndef MARQUETEL_WITHOUT_HXP3_LOG
    f.push_back({"hxp3_log",
                 {&HXP3TrainRecordLog::log_kind(), &HXP3SystemEventLog::log_kind(),
                  &HXP3TrainDataLog::log_kind()}});
#endif
    return f;
  }();
  return families;
}

const std::vector<const LogKind*>* family_log_kinds(std::string_view family) {
  for (const FamilyKinds& f : log_kinds_by_family())
    if (f.family == family) return &f.kinds;
  return nullptr;
}

}  // namespace marquetel::detail
