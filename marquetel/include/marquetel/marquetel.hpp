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

// The log kinds, family by family, each family in the order its header declares them. This is
// the one list of kinds: the public names below take the kinds from it, and so does the library's
// own list of kinds that its tests, dump tool and fuzz targets walk (detail::log_kinds_by_family),
// so that a new kind is added here alone.
#define MARQUETEL_EQUIP_DATA_LOG_KINDS(X) \
  X(IXSVPM2GDALog)                        \
  X(IXSVPM3DataLog)                       \
  X(MicroAideCWR72B)                      \
  X(MLKIIDataLog)                         \
  X(VHLCDataLog)                          \
  X(XVPIDataLog)                          \
  X(XVPIMMSLog)
#define MARQUETEL_XP4_LOG_KINDS(X) \
  X(XP4SystemEventLog)             \
  X(XP4TrainDataLog)               \
  X(XP4TrainRecordLog)
#define MARQUETEL_GCP_LOG_KINDS(X) \
  X(GCPEventLog)                   \
  X(GCPStatLog)                    \
  X(GCPTrainHistoryLog)            \
  X(GCPTrainMoveLog)
#define MARQUETEL_HXP3_LOG_KINDS(X) \
  X(HXP3TrainRecordLog)             \
  X(HXP3SystemEventLog)             \
  X(HXP3TrainDataLog)
#define MARQUETEL_LOG_KINDS(X)      \
  MARQUETEL_EQUIP_DATA_LOG_KINDS(X) \
  MARQUETEL_XP4_LOG_KINDS(X)        \
  MARQUETEL_GCP_LOG_KINDS(X)        \
  MARQUETEL_HXP3_LOG_KINDS(X)

// The public names, in order, each family's kinds taken from the lists above. This list is the
// one source: kPublicNames spells it, and the tests expand it into a using-declaration per name,
// so a listed name that the headers do not declare fails to compile.
#define MARQUETEL_PUBLIC_NAMES(X)   \
  X(Marquetel)                      \
  X(SignalDataLog)                  \
  MARQUETEL_EQUIP_DATA_LOG_KINDS(X) \
  X(RemovedRow)                     \
  X(XP4PredictorRow)                \
  MARQUETEL_XP4_LOG_KINDS(X)        \
  X(XP4TrainRecordRow)              \
  MARQUETEL_GCP_LOG_KINDS(X)        \
  X(GCPEventRow)                    \
  X(GCPStatRow)                     \
  X(GCPTrainHistoryRow)             \
  X(GCPTrainMoveRow)                \
  MARQUETEL_HXP3_LOG_KINDS(X)       \
  X(HXP3EventRow)                   \
  X(HXP3TrackData)                  \
  X(HXP3TrainDataRow)               \
  X(HXP3TrainRecordRow)             \
  X(LogBitState)                    \
  X(TimeOverlapWindow)              \
  X(FileFormatError)                \
  X(InvalidFileTypeError)           \
  X(UnrecognizedLineError)          \
  X(get_log_info)                   \
  X(VALID_LOG_EXTENSIONS)

#define MARQUETEL_PUBLIC_NAME_TEXT_(name) #name,
inline constexpr auto kPublicNames =
    std::to_array<std::string_view>({MARQUETEL_PUBLIC_NAMES(MARQUETEL_PUBLIC_NAME_TEXT_)});
#undef MARQUETEL_PUBLIC_NAME_TEXT_

}  // namespace marquetel
