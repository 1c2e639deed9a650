// XP4 crossing predictor logs: the System Event Log and the Train Data Log, which share one
// fixed-width table (the predictor detail table), and the Train Record Log.
//
// Predictor detail table. Somewhere after the title and the IXS header lines stands the header
// line, which holds the header text the header text ("Date     Time   1234 1234567890..."),
// exactly and case-sensitively, anywhere in the line; a header line that starts with two blanks
// puts each label over its column. The first line below it that is not blank is the underline and
// is never read. The table lines follow, newest first: data rows, "Processor Reset" lines,
// "Recording Start" lines and blank lines. A data row has 61 columns cut by character position from
// the start of the line:
//   0-18    date and time, local, "MM-DD-YY HH:MM:SS" plus one separating character
//   18-23   isl1 isl2 isl3 isl4           flags, one character each; the last one also takes
//   23-36   mdr1 .. mdr12                 the blank after its group (two characters)
//   36-49   aux1 .. aux12
//   49-62   cwe1 .. cwe12
//   62-75   ap1 .. ap12
//   75-103  tk1rx tk1ph .. tk4rx tk4ph    readings, RX four characters, PH three
// Characters from 103 on are ignored. A flag is "1" or "0", anything else means not available; a
// reading is a number, anything else means not available. A reset line carries its local time in
// its first 17 characters.
//
// Train Record Log. Header lines, then a separator line beginning with
// "-------- -------- -----"; the data lines after it, newest first: train records, reset lines,
// recording start lines and blank lines. A train record line:
//   0-17 "MM-DD-YY HH:MM:SS"   18-23 track      24-40 mdr_status   41-44 det_speed
//   45-48 avg_speed            49-52 isl_speed  53-69 direction    70-76 detect_mode
//   77-83 actual_warning_time  84-91 predicted_warning_time
// The four number columns track .. isl_speed may hold only blanks, digits, "+", "-" and "*".
//
// Every local time is read in the zone of the IXS header lines and converted to UTC. All three
// logs give their rows oldest first.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "marquetel/log_abc.hpp"
#include "marquetel/record.hpp"
#include "marquetel/time.hpp"

namespace marquetel {

// One data row of the predictor detail table. Field names, order and types are fixed: they are
// also the data column names of the application's crossing-system-event table.
struct XP4PredictorRow : Record<XP4PredictorRow> {
  static constexpr std::string_view kRecordName = "XP4PredictorRow";
  // The 61 fields in declaration order: date_time (required), 52 flags (coerced to bool), 8
  // readings (coerced to double).
  static const std::vector<FieldDef<XP4PredictorRow>>& fields();

  // UTC, time-zone aware, for rows read from a log.
  Timestamp date_time;
  std::optional<bool> isl1, isl2, isl3, isl4;
  std::optional<bool> mdr1, mdr2, mdr3, mdr4, mdr5, mdr6, mdr7, mdr8, mdr9, mdr10, mdr11, mdr12;
  std::optional<bool> aux1, aux2, aux3, aux4, aux5, aux6, aux7, aux8, aux9, aux10, aux11, aux12;
  std::optional<bool> cwe1, cwe2, cwe3, cwe4, cwe5, cwe6, cwe7, cwe8, cwe9, cwe10, cwe11, cwe12;
  std::optional<bool> ap1, ap2, ap3, ap4, ap5, ap6, ap7, ap8, ap9, ap10, ap11, ap12;
  std::optional<double> tk1rx, tk1ph, tk2rx, tk2ph, tk3rx, tk3ph, tk4rx, tk4ph;

  // Field by field; a NaN reading differs from everything, as values_equal says.
  friend bool operator==(const XP4PredictorRow& a, const XP4PredictorRow& b);
};

// A predictor row that the timestamp cleaning left out, and why: "stale row at start of log" or
// "timestamp <row> > ceiling <ceiling>". The row keeps its timestamp as read.
struct RemovedRow {
  XP4PredictorRow row;
  std::string reason;

  friend bool operator==(const RemovedRow& a, const RemovedRow& b) {
    return a.reason == b.reason && a.row == b.row;
  }
};

// Base of the logs whose result is a list of predictor rows (class name "_XP4BaseLog").
// Abstract: its kind cannot be built. Tells a caller that holds any predictor-table log where
// the rows are without knowing which of the kinds it has.
class XP4BaseLog : public Marquetel {
 public:
  static const LogKind& log_kind();

  // The kept rows, oldest first. The references stay valid as long as the log.
  const std::vector<XP4PredictorRow>& rows() const noexcept { return rows_; }
  // Names of the fields that carry information (always "date_time") and of all the others;
  // disjoint, together the 61 field names.
  const std::set<std::string>& used_columns() const noexcept { return used_columns_; }
  const std::set<std::string>& unused_columns() const noexcept { return unused_columns_; }
  // The rows the cleaning left out: the stale rows, then the out-of-order rows, each in file order.
  const std::vector<RemovedRow>& removed_rows() const noexcept { return removed_rows_; }

 protected:
  XP4BaseLog(std::string_view log_str, const HeaderHooks& hooks) : Marquetel(log_str, hooks) {}

  std::vector<XP4PredictorRow> rows_;
  std::set<std::string> used_columns_;
  std::set<std::string> unused_columns_;
  std::vector<RemovedRow> removed_rows_;
};

// Reads and cleans the predictor detail table (class name "_XP4PredictorLog"); the System Event
// and Train Data Logs are this reading under their own names.
class XP4PredictorLog : public XP4BaseLog {
 public:
  // Builds the log from its whole decoded text. Throws FileFormatError("Log file data table not
  // formatted as expected.") without the table header, FileFormatError("Log rows are not in
  // newest-first order.") when two or more rows were read and cleaning would keep none, and the
  // errors of the IXS header lines (ValueError, ZoneNotFoundError).
  explicit XP4PredictorLog(std::string_view log_str);

  static const LogKind& log_kind();
  const LogKind& kind() const override;

  // UTC times of the processor resets, earliest first.
  const std::vector<Timestamp>& processor_reset_timestamps() const noexcept {
    return processor_reset_timestamps_;
  }

 protected:
  // A last step over the cleaned rows (oldest first) before they are kept; nullptr keeps them.
  using RowsStep = std::vector<XP4PredictorRow> (*)(std::vector<XP4PredictorRow> rows);
  XP4PredictorLog(std::string_view log_str, RowsStep last_step);

 private:
  std::vector<Timestamp> processor_reset_timestamps_;
};

// The XP4 System Event Log: the predictor table, cleaned of stale and out-of-order rows.
class XP4SystemEventLog : public XP4PredictorLog {
 public:
  // See XP4PredictorLog for what it throws.
  explicit XP4SystemEventLog(std::string_view text);
  static const LogKind& log_kind();
  const LogKind& kind() const override;
};

// The XP4 Train Data Log: the predictor table, cleaned like the System Event Log, with the
// entries that share a whole second spread over quarter seconds (+0, 250, 500, 750 ms). A second's
// rows beyond four are dropped (the ones the file lists first), without an entry in removed_rows.
// removed_rows, used_columns and unused_columns describe the rows before the spreading.
class XP4TrainDataLog : public XP4PredictorLog {
 public:
  // See XP4PredictorLog for what it throws.
  explicit XP4TrainDataLog(std::string_view text);
  static const LogKind& log_kind();
  const LogKind& kind() const override;
};

// One line of the XP4 Train Record Log.
struct XP4TrainRecordRow : Record<XP4TrainRecordRow> {
  static constexpr std::string_view kRecordName = "XP4TrainRecordRow";
  static const std::vector<FieldDef<XP4TrainRecordRow>>& fields();

  Timestamp date_time;  // UTC, time-zone aware; required
  std::optional<std::int64_t> track;
  std::string mdr_status;  // trailing "(<digits>)" removed
  std::optional<std::int64_t> det_speed;
  std::optional<std::int64_t> avg_speed;
  std::optional<std::int64_t> isl_speed;
  std::optional<std::string> direction;
  std::string detect_mode;
  std::optional<std::int64_t> actual_warning_time;
  std::optional<std::int64_t> predicted_warning_time;
};

// The XP4 Train Record Log.
class XP4TrainRecordLog : public Marquetel {
 public:
  // Builds the log from its whole decoded text. Throws ValueError when a train record line's
  // timestamp has the right shape but is no real date and time, and the errors of the IXS header
  // lines (ValueError, ZoneNotFoundError).
  explicit XP4TrainRecordLog(std::string_view text);
  static const LogKind& log_kind();
  const LogKind& kind() const override;

  // The rows in reverse file order (oldest first for a log written newest first); not sorted.
  const std::vector<XP4TrainRecordRow>& rows() const noexcept { return rows_; }
  // "date_time", "mdr_status" and "track" are always used; another field is used when the rows
  // hold two different non-empty values of it.
  const std::set<std::string>& used_columns() const noexcept { return used_columns_; }
  const std::set<std::string>& unused_columns() const noexcept { return unused_columns_; }
  // UTC times of the processor resets, earliest first.
  const std::vector<Timestamp>& processor_reset_timestamps() const noexcept {
    return processor_reset_timestamps_;
  }

 private:
  struct Parsed {
    std::vector<XP4TrainRecordRow> rows;
    std::vector<Timestamp> resets;
    std::vector<std::string> unrecognized;
  };
  Parsed parse_rows(const Lines& lines) const;
  Timestamp parse_datetime_to_utc(std::string_view date_str) const;

  std::vector<XP4TrainRecordRow> rows_;
  std::vector<Timestamp> processor_reset_timestamps_;
  std::set<std::string> used_columns_;
  std::set<std::string> unused_columns_;
};

}  // namespace marquetel
