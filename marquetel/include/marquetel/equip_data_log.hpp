// Data-recorder logs: the logs in which signal processors and data recorders note that, at an
// instant, a named variable became true or false.
//
// Every kind turns its text into `data_records`: timestamps (the log's own local readings, tagged
// with the log's zone and never converted) mapped to the states recorded at that instant, in the
// order the instants were first recorded.
//
// Six kinds are line formats read by one shared record builder: a timestamp line dates the state
// pairs ("NAME=T", "NAME  F", "Sig (bit 3) is SET", ...) that stand before or after it, a reset
// line notes a recorder reset. Logs written newest first are detected and read in reverse. The
// builder notes every backward step of the log's clock and, at the end, folds each stepped-over
// span into one instant at which every variable seen there gets an undetermined state.
//
//   IXSVPM3DataLog   "05-01-21 13:45:00" at the start of a line, pairs "NAME{0,20 blanks}=T|F",
//                    resets "Processor Reset" / "Log Erased By"; zone, CRC and checksum from the
//                    IXS header.
//   MicroAideCWR72B  one record per line: "12:34:56.78  01/02/21  <text 20>  <name 8>  <state 8>
//                    A01"; power-on/off system records are resets.
//   MLKIIDataLog     "01/02/21 10:23:45.6 AM" dates the "Name (bit 12) is SET|clear" lines
//                    standing above it; names keep their case.
//   VHLCDataLog      "13:45:07 05MAR21", pairs "NAME{1,15 blanks}T|F", resets "VLPx Reset
//                    Occurred"; CRC and checksum from the "Equation Eprom 1" line.
//   XVPIDataLog      " 1/02/2021  9:05:00", pairs as VHLC.
//   XVPIMMSLog       "1/2/21 12:34:56.789", pairs "NAME TRUE|FALSE".
//
// The seventh kind, IXSVPM2GDALog, reads hex-coded packets: "Dnn" lines name eight bits each, and
// every packet carries a time and the packed states of all named bits; only changes are recorded.
//
// All kinds except the VPM-3 read their times as UTC.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "marquetel/log_abc.hpp"
#include "marquetel/time.hpp"

namespace marquetel {

// One recorded state of one variable. `state` is empty for a state that cannot be determined
// (a variable re-added at the start of a clock-change window, or a record a caller builds itself).
struct LogBitState {
  std::string name;  // the variable's name, or "LOG_RESET_EVENT" for a recorder reset
  std::optional<bool> state;

  friend bool operator==(const LogBitState&, const LogBitState&) = default;
};

// A span of local time that the log's clock stepped back over: `dt_start` is the time stepped
// back to, `dt_end` the last time before the step. Both ends belong to the span.
struct TimeOverlapWindow {
  Timestamp dt_start;
  Timestamp dt_end;

  friend bool operator==(const TimeOverlapWindow&, const TimeOverlapWindow&) = default;
};

namespace detail {
struct DataRecordsAccess;  // the record builders' access to DataRecords
struct DataKindSpec;       // a data-recorder kind's descriptor, defined with the kinds
}  // namespace detail

// Timestamps mapped to the states recorded at that instant. Keys keep the order in which each
// was first added (not time order: a key made by moving a repeated name, or re-added by a
// clock-change window, stands at the end). No list is empty.
class DataRecords {
 public:
  using Entry = std::pair<Timestamp, std::vector<LogBitState>>;
  using const_iterator = std::vector<Entry>::const_iterator;

  const_iterator begin() const noexcept { return entries_.begin(); }
  const_iterator end() const noexcept { return entries_.end(); }
  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }

  // The list recorded at `key`, or nullptr. Valid until the mapping next changes.
  const std::vector<LogBitState>* find(const Timestamp& key) const;

  // Appends `state` to the list of `key`, adding `key` at the end of the order when it is new.
  // Does not look for the name in the list: callers that must keep names unique per instant
  // check first.
  void append(const Timestamp& key, LogBitState state);

 private:
  // The record builders edit lists in place and remove keys.
  friend struct detail::DataRecordsAccess;

  // Keys of one zone (the usual case) are hashed by their wall clock, which is cheap. Keys of
  // different zones are equal when they name the same instant, so once a key or a lookup of
  // another zone comes, the index hashes by instant instead.
  struct KeyHash {
    // Declared constructors, not a member initializer: the map's default construction asks for
    // one before DataRecords is complete.
    KeyHash() noexcept : by_instant(false) {}
    explicit KeyHash(bool instant) noexcept : by_instant(instant) {}
    bool by_instant;
    std::size_t operator()(const Timestamp& t) const noexcept {
      return by_instant ? t.hash() : std::hash<std::int64_t>{}(t.wall_micros());
    }
  };
  bool in_key_zone(const Timestamp& t) const noexcept {
    return !index_.hash_function().by_instant && t.zone() == key_zone_;
  }
  // Makes the index fit for `t`: notes the zone of the first key, and switches to hashing by
  // instant when `t` is of another zone.
  void admit(const Timestamp& t);
  void rebuild_index(bool by_instant);

  std::vector<Entry> entries_;
  std::unordered_map<Timestamp, std::size_t, KeyHash> index_;  // key -> position in entries_
  std::optional<Zone> key_zone_;                               // zone of the first key
};

// The family base of the data-recorder kinds. Abstract: only the kinds below can be built.
class SignalDataLog : public Marquetel {
 public:
  static const LogKind& log_kind();

  // The records of the log, complete once the object is built. Valid as long as the log.
  const DataRecords& data_records() const noexcept { return data_records_; }

 protected:
  // Builds the log from its whole text with the hooks of `spec`.
  // Throws (nothing is caught on the way, and no object results):
  //   ValueError   a timestamp that its time format does not read or that names no real time;
  //                a name repeated at one instant so often that it cannot be moved within its
  //                second ("Record time was incremented too much." and two more lines);
  //                errors of the kind's header hooks;
  //   TypeError    a state text that is no state word ("State change could not be identified as
  //                either True or False. Error line:" and the line);
  //   FileFormatError, ValueError  damaged VPM-2 bit-name lines or packets (see IXSVPM2GDALog).
  SignalDataLog(std::string_view log_str, const detail::DataKindSpec& spec);

 private:
  DataRecords data_records_;
};

// "Handles ElectroLogIXS data logs from the VPM-2 processor"
// Bit names come from the D-lines ("D" two hex digits, eight 12-character name fields for bits
// 0 to 7 of one data byte, two hex digits), numbered 00, 01, ... in text order. A packet is the
// first run of 2n+18 upper-case hex digits in a line (n D-lines): two unread digits, YYMMDDhhmmss
// (20YY; hour 24 with 00:00 is the next midnight), n data bytes, four unread digits. The first
// packet is recorded whole, every later one only where it differs from the packet before it.
// Times are UTC whatever the header says. CRC and checksum from "Application CRC= XXXX
// Checksum= XXXX", else "NONE".
// Throws FileFormatError (no message) when the D-line numbers are not 00, 01, ... in text order;
// ValueError when the log has no D-line or a packet's date or time is not real.
class IXSVPM2GDALog : public SignalDataLog {
 public:
  explicit IXSVPM2GDALog(std::string_view text);
  static const LogKind& log_kind();
  const LogKind& kind() const override;
};

// "Handles ElectroLogIXS data logs from the VPM-3 processor"
class IXSVPM3DataLog : public SignalDataLog {
 public:
  explicit IXSVPM3DataLog(std::string_view text);
  static const LogKind& log_kind();
  const LogKind& kind() const override;
};

// "Handles event query records from a Micro-Aide CWR-72B."
// Only the device's default event names (On/Off, True/False, Set/Clear, Up/Down) are understood;
// a record with a customised state name fails the whole log with TypeError. Reading customised
// pairs would need a finer parsing of each record's details.
class MicroAideCWR72B : public SignalDataLog {
 public:
  explicit MicroAideCWR72B(std::string_view text);
  static const LogKind& log_kind();
  const LogKind& kind() const override;
};

// "Handles Microlok II user data logs from exec 8.5x and 3.2x"
class MLKIIDataLog : public SignalDataLog {
 public:
  explicit MLKIIDataLog(std::string_view text);
  static const LogKind& log_kind();
  const LogKind& kind() const override;
};

// "Handles VHLC data logs pulled from the ACP"
// Throws ValueError when the first "Equation Eprom 1" line lacks its "Checksum:" or "CRC:" label.
class VHLCDataLog : public SignalDataLog {
 public:
  explicit VHLCDataLog(std::string_view text);
  static const LogKind& log_kind();
  const LogKind& kind() const override;
};

// "Handles VPI data logs"
class XVPIDataLog : public SignalDataLog {
 public:
  explicit XVPIDataLog(std::string_view text);
  static const LogKind& log_kind();
  const LogKind& kind() const override;

 protected:
  XVPIDataLog(std::string_view text, const detail::DataKindSpec& spec);
};

// "Handles xVPI data logs pulled from an MMS logger"
class XVPIMMSLog : public XVPIDataLog {
 public:
  explicit XVPIMMSLog(std::string_view text);
  static const LogKind& log_kind();
  const LogKind& kind() const override;
};

}  // namespace marquetel
