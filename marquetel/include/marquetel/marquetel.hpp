// The marquetel library as its users see it: one include that brings every log class of every
// family, their row records, LogBitState and TimeOverlapWindow, the three library exceptions a
// caller catches, the log type detector get_log_info and VALID_LOG_EXTENSIONS.
//
// The names live in namespace marquetel, defined by the family headers included here; nothing is
// re-wrapped or aliased. kPublicNames lists them, in their fixed order, as the library's promise
// of what stays.
//
// Beside them, marquetel/include holds the layers a user of those names works with, public on
// purpose and kept as stable:
//   errors.hpp   the error hierarchy (Error, ValueError, ValidationError, ...): every failure of a
//                log's construction is one of these, so a caller must be able to name them;
//   time.hpp     Timestamp and Zone, the type of every row's date_time and of a log's zone;
//   text.hpp     the text rules the logs are read by (white space, line split, stripping, numbers,
//                character columns), for callers that must treat text exactly as a log does;
//   record.hpp   the row-record base (field names, to_mapping, copy_with) of every row type;
//   log_abc.hpp  the base Marquetel, LogKind, reading of log files and the diagnostic sink;
//   the family bases (SignalDataLog with DataRecords, XP4BaseLog, XP4PredictorLog, HXP3Base),
//                through which a caller reaches what every log of a family offers.
// Pattern matching, the detector's tables and each family's column tables and readers are the
// library's own: they sit in private headers beside the sources (marquetel/src/detail) and may
// change at any time.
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
