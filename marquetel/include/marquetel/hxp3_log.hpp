// HXP-3 crossing processor dumps.
//
// An HXP-3R2 processor prints its logs to a terminal; a dump is the captured text. It opens with
// a header (platform line, "Software Version ...", a date line such as
// "February 24, 2026  15:05", "System = HXP-3R2, ...", "Current Status of System:" followed by
// "Key : Value" status lines and an options table whose rows read "Opt n  Name  :  v1    v2" with
// the values from character 28 on), then menus, then sections, each under a title line:
//
//   Train Record Log             data rows newest first, only a time of day:
//                                  "   12  14:03:27  <13 fixed columns from char 14>"
//                                and event lines "   11^FEB 23, 23:59:59, 2026" (a date marker:
//                                the rows below lie on the day before) or "..., HXP-3R2 RESET".
//   System Event Log             data rows newest first with day of month and time:
//                                  "  305  24  14:58:31  <flags from char 20>  rx phase  TK1"
//                                flags mdr aux isl1 cwe1 isl2 cwe2 aux1 aux2 aux3 (0/1), then the
//                                rx and phase of the track that the remark (TK1/TK2) names.
//   Track #n - Train Data Log    like the system event rows, with the speed in the last column.
//
// A section ends at its next title, at a date line, or at "Main Menu:" / "HXP-3R2 Recorder".
// The dump carries no CRC, checksum or zone: every timestamp is UTC. Days of month are completed
// into dates by walking back from the dump's own date, one month per rise of the day number.
//
// HXP3TrainRecordLog, HXP3SystemEventLog and HXP3TrainDataLog each parse one kind of section of
// the same dump; their rows come out oldest first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "marquetel/log_abc.hpp"
#include "marquetel/record.hpp"
#include "marquetel/time.hpp"

namespace marquetel {

// One row of the System Event Log. The digit at the end of isl1/cwe1/rx1/phase1 and
// isl2/cwe2/rx2/phase2 is the track whose input the field holds.
struct HXP3EventRow : Record<HXP3EventRow> {
  static constexpr std::string_view kRecordName = "HXP3EventRow";
  static const std::vector<FieldDef<HXP3EventRow>>& fields();

  Timestamp date_time;  // required; UTC
  std::optional<bool> mdr, aux, isl1, cwe1, isl2, cwe2, aux1, aux2, aux3;
  std::optional<std::int64_t> rx1, rx2, phase1, phase2;
};

// One row of a Train Data Log; isl and cwe hold the columns of the section's own track.
struct HXP3TrainDataRow : Record<HXP3TrainDataRow> {
  static constexpr std::string_view kRecordName = "HXP3TrainDataRow";
  static const std::vector<FieldDef<HXP3TrainDataRow>>& fields();

  Timestamp date_time;  // required; UTC
  std::optional<bool> mdr, aux, isl, cwe, aux1, aux2, aux3;
  std::optional<std::int64_t> rx, phase, speed;
};

// One train record of the Train Record Log: speeds and times.
struct HXP3TrainRecordRow : Record<HXP3TrainRecordRow> {
  static constexpr std::string_view kRecordName = "HXP3TrainRecordRow";
  static const std::vector<FieldDef<HXP3TrainRecordRow>>& fields();

  Timestamp date_time;  // required; UTC
  std::optional<std::int64_t> det_speed, avg_speed, isl1_speed, isl2_speed, mdr_time, aux_time,
      cwe1_time, prd1_time, cwe2_time, prd2_time, aux1_time, aux2_time, aux3_time;
};

// The parsed Train Data Log of one track.
struct HXP3TrackData {
  std::int64_t track_number = 0;
  std::vector<HXP3TrainDataRow> rows;  // oldest first
  std::set<std::string> used_columns;
  std::set<std::string> unused_columns;
};

// The system setup read from a dump's header: keys in the order of first storing; a value is one
// text or a pair of texts (track 1, track 2). Storing a key again replaces its value in place.
class HXP3SystemSetup {
 public:
  using Value = std::variant<std::string, std::pair<std::string, std::string>>;
  using Item = std::pair<std::string, Value>;

  const std::vector<Item>& items() const noexcept { return items_; }
  std::size_t size() const noexcept { return items_.size(); }
  bool empty() const noexcept { return items_.empty(); }
  bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }
  // The value stored under `key`, or nullptr. Valid until the mapping next changes.
  const Value* find(std::string_view key) const noexcept;
  void set(std::string_view key, Value value);

 private:
  std::vector<Item> items_;
};

// What the three HXP-3 logs share: the dump's date-time and system setup. Abstract (class name
// "_HXP3Base"): its kind cannot be built. A dump carries no CRC or checksum, so both read "NONE".
class HXP3Base : public Marquetel {
 public:
  using SystemSetup = HXP3SystemSetup;

  static const LogKind& log_kind();

  // The setup mapping itself (not a copy): changes made through it are seen by later reads.
  SystemSetup& system_setup() noexcept { return system_setup_; }
  const SystemSetup& system_setup() const noexcept { return system_setup_; }
  // The dump's date and time to the minute, UTC.
  const Timestamp& file_datetime() const noexcept { return file_datetime_; }

 protected:
  // Throws ValueError when the dump holds no date line or an impossible one.
  explicit HXP3Base(std::string_view log_str);

 private:
  Timestamp file_datetime_;
  SystemSetup system_setup_;
};

// The Train Record Log section of a dump.
class HXP3TrainRecordLog : public HXP3Base {
 public:
  // Parses the whole dump's text; `log_str` need not outlive the object.
  // Throws ValueError (no or impossible file date-time; an event, marker or data row whose date or
  // time is impossible; a track title whose number does not fit 64 bits),
  // FileFormatError("No Train Record Log section found"), or UnrecognizedLineError for an event
  // line with an unknown month abbreviation.
  explicit HXP3TrainRecordLog(std::string_view log_str);

  static const LogKind& log_kind();
  const LogKind& kind() const override;

  // Oldest first.
  const std::vector<HXP3TrainRecordRow>& rows() const noexcept { return rows_; }
  // The times of reset and power-off events, ascending.
  const std::vector<Timestamp>& processor_reset_timestamps() const noexcept { return resets_; }

 private:
  std::vector<HXP3TrainRecordRow> rows_;
  std::vector<Timestamp> resets_;
};

// The System Event Log section of a dump. Rows of one second are merged, and the track columns
// carry their last value forward.
class HXP3SystemEventLog : public HXP3Base {
 public:
  // Parses the whole dump's text; `log_str` need not outlive the object.
  // Throws ValueError (no or impossible file date-time; a data row whose day and time are
  // impossible in the month reached; a track title whose number does not fit 64 bits) or
  // FileFormatError("No System Event Log section found").
  explicit HXP3SystemEventLog(std::string_view log_str);

  static const LogKind& log_kind();
  const LogKind& kind() const override;

  // Oldest first.
  const std::vector<HXP3EventRow>& rows() const noexcept { return rows_; }
  // The times of the reset rows, ascending.
  const std::vector<Timestamp>& processor_reset_timestamps() const noexcept { return resets_; }
  const std::set<std::string>& used_columns() const noexcept { return used_columns_; }
  const std::set<std::string>& unused_columns() const noexcept { return unused_columns_; }

 private:
  std::vector<HXP3EventRow> rows_;
  std::vector<Timestamp> resets_;
  std::set<std::string> used_columns_;
  std::set<std::string> unused_columns_;
};

// Every Train Data Log section of a dump, one HXP3TrackData per track.
class HXP3TrainDataLog : public HXP3Base {
 public:
  // Parses the whole dump's text; `log_str` need not outlive the object.
  // Throws ValueError (no or impossible file date-time; a data row whose day and time are
  // impossible in the month reached; a track title whose number does not fit 64 bits) or
  // FileFormatError("No Train Data Log section found").
  explicit HXP3TrainDataLog(std::string_view log_str);

  static const LogKind& log_kind();
  const LogKind& kind() const override;

  // In ascending track number.
  const std::vector<HXP3TrackData>& track_data() const noexcept { return track_data_; }

 private:
  std::vector<HXP3TrackData> track_data_;
};

}  // namespace marquetel
