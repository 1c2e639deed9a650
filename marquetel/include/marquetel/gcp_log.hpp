// Logs of GCP (Grade Crossing Predictor) units: the event log, the stat log, the train history
// log and the train move history report, each parsed from its whole decoded text into row records.
//
// None of the four carries a CRC or checksum ("NONE" for both). Times are the unit's wall-clock
// times, labelled with the log's zone as written (never converted); a wall-clock time that the
// zone skips or repeats takes the offset in force before the change. Columns are character
// positions from 0, end excluded; a short line gives short or empty column texts.
//
// Event log: a header whose items may come in any order, then a rule line, then the table.
//   Log pulled on 12-Mar-2024 08:15:00           the text after 13 characters is the time
//   Site Information / ====== / Key : Value ...  a key-value block (also "Non-Vital Software")
//   From            : 01-Mar-2024 00:00:00       report period start ("To" for its end)
//   Time Zone       : Central                    any line saying "time zone" with key : value
//   ====  ==========  ...                        "====" at the start and two blanks: table next
//   CRC   dd-Mon-yyyy HH:MM:SS.hh  ...  card/slot  type  entry text
//   [0,6) not read, [6,29) date-time, [66,77) card/slot, [79,84) type, [86,end) entry text
//
// Stat log: one change per line, no header; "END OF BUFFER" ends what is read.
//   1A3 05MAR24 13:45:07.5  XR1 OFF
//   hex digits, white space, DDMMMYY, white space, HH:MM:SS.t, exactly two white space, message
//
// Train history log: "Key: value" header lines up to the title line, then the table, newest
// first. Two consecutive rows of the same time and track are one passage (the second row gives
// the second island speed).
//   Creation Date:  Mon Mar 11 2024
//   Creation Time:  2:05:09 PM Central             the last word names the zone
//   Train History Log (All Moves)
//   Date/Time ... heading, then one line that is skipped
//   [0,20) date-time [21,24) track [25,38) warn [40,51) det [52,63) island [64,75) average
//
// Train move history report: "Key : value" header lines up to the heading, then the table,
// newest first, ending at a blank line or a "Train History Log File" line.
//   Date/Time ... heading, then one line that is skipped
//   [0,18) dd-Mon-yy HH:MM:SS [19,22) track [23,28) warn [29,34) move [35,40) det
//   [41,46) average [47,52) island [53,end) route
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "marquetel/log_abc.hpp"
#include "marquetel/record.hpp"
#include "marquetel/time.hpp"

namespace marquetel {

// Key-value lines of a header, in the order in which each key first appeared; a repeated key
// holds the value of its last line.
using GCPInfoMap = std::vector<std::pair<std::string, std::string>>;

// ---- row records -------------------------------------------------------------------------------

// One event of the event log. All fields are required when built through build().
struct GCPEventRow : Record<GCPEventRow> {
  static constexpr std::string_view kRecordName = "GCPEventRow";
  static const std::vector<FieldDef<GCPEventRow>>& fields();

  Timestamp date_time;
  std::string card_slot;
  std::string entry_type;
  std::string entry_text;
};

// One line of the stat log. Both fields are required.
struct GCPStatRow : Record<GCPStatRow> {
  static constexpr std::string_view kRecordName = "GCPStatRow";
  static const std::vector<FieldDef<GCPStatRow>>& fields();

  Timestamp date_time;
  std::string message;
};

// One train passage of the train history log. Only date_time is required; the numbers are read
// from text (no number in the text gives empty). isl_speed_2 is the island speed of the second
// line of a merged pair.
struct GCPTrainHistoryRow : Record<GCPTrainHistoryRow> {
  static constexpr std::string_view kRecordName = "GCPTrainHistoryRow";
  static const std::vector<FieldDef<GCPTrainHistoryRow>>& fields();

  Timestamp date_time;
  std::optional<std::int64_t> track;
  std::optional<std::int64_t> warn_time;
  std::optional<std::int64_t> det_speed;
  std::optional<std::int64_t> isl_speed;
  std::optional<std::int64_t> avg_speed;
  std::optional<std::int64_t> isl_speed_2;
};

// One train move of the train move history report. date_time and move_type are required; the
// numbers are read from text as in GCPTrainHistoryRow (note the other order of the speeds).
struct GCPTrainMoveRow : Record<GCPTrainMoveRow> {
  static constexpr std::string_view kRecordName = "GCPTrainMoveRow";
  static const std::vector<FieldDef<GCPTrainMoveRow>>& fields();

  Timestamp date_time;
  std::optional<std::int64_t> track;
  std::optional<std::int64_t> warn_time;
  std::string move_type;
  std::optional<std::int64_t> det_speed;
  std::optional<std::int64_t> avg_speed;
  std::optional<std::int64_t> isl_speed;
  std::optional<std::string> route;
};

// ---- log classes
// ---------------------------------------------------------------------------------
//
// Each constructor takes the log's whole decoded text and does all the parsing. Accessors return
// the stored values; references stay valid as long as the log object.

// The event log. Rows keep file order; table lines without a readable date-time in columns 6 to
// 28 are unrecognized lines. The zone comes from the first header line that mentions "time zone"
// in key : value form (UTC when none does or its value is no known zone name).
// Throws ValueError when the "Log pulled on" text, or the value of a "From" or "To" header line,
// is no date-time of the form 12-Mar-2024 08:15:00; ZoneNotFoundError when the time-zone
// database lacks the named zone.
class GCPEventLog : public Marquetel {
 public:
  explicit GCPEventLog(std::string_view log_str);
  static const LogKind& log_kind();
  const LogKind& kind() const override;

  const std::vector<GCPEventRow>& rows() const noexcept { return rows_; }
  // The "Site Information" block (empty without one; a later block replaces an earlier one).
  const GCPInfoMap& site_info() const noexcept { return site_info_; }
  // The "Non-Vital Software" block, likewise.
  const GCPInfoMap& software_info() const noexcept { return software_info_; }
  // (start, end) of the report; both 1970-01-01 00:00:00 local unless both are given.
  const std::pair<Timestamp, Timestamp>& report_period() const noexcept { return report_period_; }
  // When the log was pulled; 1970-01-01 00:00:00 local without a "Log pulled on" line.
  const Timestamp& log_pulled_on() const noexcept { return log_pulled_on_; }

 private:
  GCPInfoMap site_info_;
  GCPInfoMap software_info_;
  std::pair<Timestamp, Timestamp> report_period_;
  Timestamp log_pulled_on_;
  std::vector<GCPEventRow> rows_;
};

// The stat log. Always UTC. Rows keep file order; lines not of the row shape are unrecognized.
// Throws ValueError when a line has the row shape but an impossible date or time (30FEB24,
// 05XYZ24, 25:00:00): the whole log fails.
class GCPStatLog : public Marquetel {
 public:
  explicit GCPStatLog(std::string_view log_str);
  static const LogKind& log_kind();
  const LogKind& kind() const override;

  const std::vector<GCPStatRow>& rows() const noexcept { return rows_; }

 private:
  std::vector<GCPStatRow> rows_;
};

// The train history log. The zone is named by the last word of the first "Creation Time:" line.
// Rows come oldest first. Throws ValueError when the creation date (at least four words) and
// time are both given but do not read as a date-time; ZoneNotFoundError as GCPEventLog.
class GCPTrainHistoryLog : public Marquetel {
 public:
  explicit GCPTrainHistoryLog(std::string_view log_str);
  static const LogKind& log_kind();
  const LogKind& kind() const override;

  const std::vector<GCPTrainHistoryRow>& rows() const noexcept { return rows_; }
  const GCPInfoMap& site_info() const noexcept { return site_info_; }
  // 1970-01-01 00:00:00 local when the header gives no readable creation date and time.
  const Timestamp& creation_datetime() const noexcept { return creation_datetime_; }
  // Field names: date_time, track and warn_time always, and each other field with two different
  // values among the rows.
  const std::set<std::string>& used_columns() const noexcept { return used_columns_; }
  const std::set<std::string>& unused_columns() const noexcept { return unused_columns_; }

 private:
  GCPInfoMap site_info_;
  Timestamp creation_datetime_;
  std::vector<GCPTrainHistoryRow> rows_;
  std::set<std::string> used_columns_;
  std::set<std::string> unused_columns_;
};

// The train move history report. Always UTC; rows come oldest first. Never throws on any text.
class GCPTrainMoveLog : public Marquetel {
 public:
  explicit GCPTrainMoveLog(std::string_view log_str);
  static const LogKind& log_kind();
  const LogKind& kind() const override;

  const std::vector<GCPTrainMoveRow>& rows() const noexcept { return rows_; }
  const GCPInfoMap& site_info() const noexcept { return site_info_; }
  // Field names: date_time, track, move_type and warn_time always, and each other field with two
  // different values among the rows.
  const std::set<std::string>& used_columns() const noexcept { return used_columns_; }
  const std::set<std::string>& unused_columns() const noexcept { return unused_columns_; }

 private:
  GCPInfoMap site_info_;
  std::vector<GCPTrainMoveRow> rows_;
  std::set<std::string> used_columns_;
  std::set<std::string> unused_columns_;
};

}  // namespace marquetel
