// The marquetel library as its users see it: one include that brings every log class of every
// family, their row records, LogBitState and TimeOverlapWindow, the three library exceptions a
// caller catches, the log type detector get_log_info and VALID_LOG_EXTENSIONS.
//
// The names live in namespace marquetel, defined by the family headers included here; nothing is
// re-wrapped or aliased. kPublicNames lists them, in their fixed order, as the library's promise
// of what stays. Everything a family header declares beyond that list (MarquetelError as a name to
// use, read_log_text, the IXS header functions, the coercion helpers, LOG_IDENTIFIERS, anything
// in `detail`) is the library's own and may change; MarquetelError stays visible only because the
// listed exceptions derive from it.
//
// Including this header compiles no pattern, reads no file and installs no log sink: the tables
// are built on first use.
#pragma once

#include <array>
#include <string_view>

#include "marquetel/detector.hpp"
#include "marquetel/equip_data_log.hpp"
#include "marquetel/errors.hpp"
#include "marquetel/gcp_log.hpp"
#include "marquetel/hxp3_log.hpp"
#include "marquetel/log_abc.hpp"
#include "marquetel/xp4_log.hpp"

namespace marquetel {

// The public names, in order.
inline constexpr std::array<std::string_view, 37> kPublicNames = {
    "Marquetel",
    "SignalDataLog",
    "IXSVPM2GDALog",
    "IXSVPM3DataLog",
    "MicroAideCWR72B",
    "MLKIIDataLog",
    "VHLCDataLog",
    "XVPIDataLog",
    "XVPIMMSLog",
    "RemovedRow",
    "XP4PredictorRow",
    "XP4SystemEventLog",
    "XP4TrainDataLog",
    "XP4TrainRecordLog",
    "XP4TrainRecordRow",
    "GCPEventLog",
    "GCPEventRow",
    "GCPStatLog",
    "GCPStatRow",
    "GCPTrainHistoryLog",
    "GCPTrainHistoryRow",
    "GCPTrainMoveLog",
    "GCPTrainMoveRow",
    "HXP3EventRow",
    "HXP3SystemEventLog",
    "HXP3TrackData",
    "HXP3TrainDataLog",
    "HXP3TrainDataRow",
    "HXP3TrainRecordLog",
    "HXP3TrainRecordRow",
    "LogBitState",
    "TimeOverlapWindow",
    "FileFormatError",
    "InvalidFileTypeError",
    "UnrecognizedLineError",
    "get_log_info",
    "VALID_LOG_EXTENSIONS",
};

}  // namespace marquetel
