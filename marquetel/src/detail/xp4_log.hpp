// Internals of the XP4 logs that their tests reach: the column tables of the predictor detail
// table and of the train record log, the reader of predictor table lines, and the MDR status
// cleaning.
#pragma once

#include <cctz/civil_time.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "marquetel/record.hpp"
#include "marquetel/text.hpp"
#include "marquetel/time.hpp"
#include "marquetel/xp4_log.hpp"

namespace marquetel::detail {

// Width of each predictor table column, in field order; the widths add up to 103.
inline constexpr std::array<std::pair<std::string_view, int>, 61> kXP4HeaderWidths = {{
    {"date_time", 18}, {"isl1", 1},  {"isl2", 1},  {"isl3", 1},  {"isl4", 2},  {"mdr1", 1},
    {"mdr2", 1},       {"mdr3", 1},  {"mdr4", 1},  {"mdr5", 1},  {"mdr6", 1},  {"mdr7", 1},
    {"mdr8", 1},       {"mdr9", 1},  {"mdr10", 1}, {"mdr11", 1}, {"mdr12", 2}, {"aux1", 1},
    {"aux2", 1},       {"aux3", 1},  {"aux4", 1},  {"aux5", 1},  {"aux6", 1},  {"aux7", 1},
    {"aux8", 1},       {"aux9", 1},  {"aux10", 1}, {"aux11", 1}, {"aux12", 2}, {"cwe1", 1},
    {"cwe2", 1},       {"cwe3", 1},  {"cwe4", 1},  {"cwe5", 1},  {"cwe6", 1},  {"cwe7", 1},
    {"cwe8", 1},       {"cwe9", 1},  {"cwe10", 1}, {"cwe11", 1}, {"cwe12", 2}, {"ap1", 1},
    {"ap2", 1},        {"ap3", 1},   {"ap4", 1},   {"ap5", 1},   {"ap6", 1},   {"ap7", 1},
    {"ap8", 1},        {"ap9", 1},   {"ap10", 1},  {"ap11", 1},  {"ap12", 2},  {"tk1rx", 4},
    {"tk1ph", 3},      {"tk2rx", 4}, {"tk2ph", 3}, {"tk3rx", 4}, {"tk3ph", 3}, {"tk4rx", 4},
    {"tk4ph", 3},
}};

// The predictor table's column ranges, laid end to end from position 0 in the order of
// kXP4HeaderWidths: (0, 18, date_time) first, (100, 103, tk4ph) last.
constexpr std::array<text::Column, 61> compute_xp4_col_slices() {
  std::array<text::Column, 61> out{};
  std::ptrdiff_t pos = 0;
  for (std::size_t i = 0; i < kXP4HeaderWidths.size(); ++i) {
    out[i] = {pos, pos + kXP4HeaderWidths[i].second, kXP4HeaderWidths[i].first};
    pos += kXP4HeaderWidths[i].second;
  }
  return out;
}
inline constexpr std::array<text::Column, 61> kXP4ColSlices = compute_xp4_col_slices();

// The text that marks the predictor table's header line.
inline constexpr std::string_view kXP4HeaderText =
    "Date     Time   1234 123456789012 123456789012 123456789012 123456789012 RX  PH RX  PH RX"
    "  PH RX  PH";

// What the lines of a predictor table gave, each list in file order.
struct XP4RawTable {
  std::vector<XP4PredictorRow> rows;
  std::vector<Timestamp> resets;
  std::vector<std::string> unrecognized;  // lines as written
};

// Which of the 60 columns after the date (numbered 0-59 in column order) hold two different
// values over the rows noted: a flag both true and false, a reading two values that differ (a
// NaN differs from everything). Empty values do not count.
class XP4ColumnUsage {
 public:
  void note_flag(std::size_t column, bool value) noexcept {
    columns_[column].flags |= static_cast<std::uint8_t>(value ? 2 : 1);
  }
  void note_reading(std::size_t column, double value) noexcept {
    Column& c = columns_[column];
    if (!c.seen) {
      c.seen = true;
      c.first = value;
    } else if (!(value == c.first)) {
      c.differs = true;
    }
  }
  // Notes every field of a row.
  void note_row(const XP4PredictorRow& row);
  bool used(std::size_t column) const noexcept {
    return columns_[column].flags == 3 || columns_[column].differs;
  }

 private:
  struct Column {
    std::uint8_t flags = 0;  // 1: a false seen, 2: a true seen
    bool seen = false;       // readings: `first` holds the first one
    bool differs = false;
    double first = 0.0;
  };
  std::array<Column, 60> columns_{};
};

// Reads the lines of a predictor table one by one into an XP4RawTable, local times read in the
// zone given to the constructor. Accepted lines, first rule that applies:
//   white space only                    skipped
//   contains "Processor Reset"          reset: first 17 characters, stripped; an empty or
//                                       unreadable time drops the line
//   contains "Recording Start"          skipped
//   date column (0-18) reads as a time  a row; the other 60 columns give their stripped texts,
//                                       which the row's coercions turn into values or empty
//   anything else                       unrecognized, kept as written
// Throws only std::bad_alloc.
class XP4TableReader {
 public:
  explicit XP4TableReader(const Zone& tz);

  // Reads one line. A line whose first 103 characters are ASCII and whose date column holds
  // "MM-DD-YY HH:MM:SS" with two digits each and a real date and time is read on a short path:
  // bytes are characters, the coercions are done on the column texts in place, and the record is
  // filled directly. Any other line is left to read_general.
  void read(std::string_view line);
  // The same reading with the general tools only (character cutting, the strptime reader, the
  // checked record constructor); read() must give exactly what this gives, for every line.
  void read_general(std::string_view line);

  XP4RawTable& table() noexcept { return table_; }
  // The column usage over every row read so far.
  const XP4ColumnUsage& usage() const noexcept { return usage_; }

 private:
  bool read_plain_row(std::string_view line);
  Timestamp utc_of(const cctz::civil_second& local);

  Zone tz_;
  XP4RawTable table_;
  XP4ColumnUsage usage_;
  FieldInputs inputs_;  // read_general's field inputs, reused from line to line
  // The last local time read on the short path and its UTC time: a table often repeats a second.
  std::optional<cctz::civil_second> last_local_;
  Timestamp last_utc_;
};

// The train record columns: (start, end, field name), in field order.
inline constexpr std::array<text::Column, 9> kXP4TrColSlices = {{
    {18, 23, "track"},
    {24, 40, "mdr_status"},
    {41, 44, "det_speed"},
    {45, 48, "avg_speed"},
    {49, 52, "isl_speed"},
    {53, 69, "direction"},
    {70, 76, "detect_mode"},
    {77, 83, "actual_warning_time"},
    {84, 91, "predicted_warning_time"},
}};

// An MDR status without its trailing "(<digits>)": "MDR2(02)" -> "MDR2", "MDR2 (02)" -> "MDR2 ",
// "MDR2(1)(2)" -> "MDR2(1)"; any other text is returned unchanged ("MDR2(A)").
std::string clean_mdr_status(std::string_view raw);

}  // namespace marquetel::detail
