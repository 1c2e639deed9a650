// Internals of the HXP-3 dump parsers that their tests reach: the column tables, the section
// split, the header readers and the completion of days of month into dates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "marquetel/hxp3_log.hpp"
#include "marquetel/log_abc.hpp"
#include "marquetel/text.hpp"
#include "marquetel/time.hpp"

namespace marquetel::detail::hxp3 {

using SetupMapping = HXP3SystemSetup;

// The column tables of the three row kinds (static storage).
const std::vector<text::Column>& tr_col_slices();
const std::vector<text::Column>& sys_event_col_slices();   // last column: remarks
const std::vector<text::Column>& train_data_col_slices();  // last column: speed

// Field name -> stripped column text, only non-empty texts, in table order. The names point to
// the static tables; the texts point into the line and live as long as it does.
using ExtractedFields = std::vector<std::pair<std::string_view, std::string_view>>;

// Cuts `line` by character positions: a column whose start lies at or past the end of the line,
// or whose text is only white space, is left out; one that the line ends inside gives the part
// that exists. Nothing is stripped from the line first; a tab is one character. Never throws.
ExtractedFields extract_fixed_width_columns(std::string_view line,
                                            const std::vector<text::Column>& col_slices);

// True unless a flag column (mdr aux isl1 cwe1 isl2 cwe2 aux1 aux2 aux3) that is present holds
// something other than exactly "0" or "1". Other columns are not looked at.
bool validate_bool_fields(const ExtractedFields& extracted) noexcept;

// The month before (year, month): (2026, 1) gives (2025, 12).
std::pair<int, int> decrement_month(int year, int month) noexcept;

// Completes day-of-month and time-of-day of rows read newest first into UTC timestamps. It starts
// in the year and month of the dump's date and steps one month back whenever the day number rises
// above the previous call's day (at most one month per call; the first call never steps).
class DateTracker {
 public:
  explicit DateTracker(const Timestamp& file_date);

  // `time_str` is "H:M:S" (each piece an integer, white space and a sign allowed around it).
  // Throws ValueError when the time does not read or the day and time form no real timestamp in
  // the assumed month; the month stepping and the remembered day have been updated even then.
  Timestamp datetime_from_day_time(int day, std::string_view time_str);

 private:
  int year_;
  int month_;
  // The day of the previous row; a plain pair rather than std::optional, which trips GCC's
  // maybe-uninitialized warning at -O3.
  bool has_previous_day_ = false;
  int previous_day_ = 0;
};

// The lines of each kind of section, unchanged and in dump order; views into the dump's text.
struct Sections {
  std::vector<std::string_view> train_record_lines;
  std::vector<std::string_view> system_event_lines;
  // Track number -> its lines, tracks in the order of their first title.
  std::vector<std::pair<std::int64_t, std::vector<std::string_view>>> train_data_lines;
};

// Sorts the dump's lines into sections. Titles and closing lines belong to no section; lines
// outside every section are dropped. Throws ValueError when a track number does not fit 64 bits.
Sections split_into_sections(const Lines& lines);

// The first "<Month> <d>, <yyyy> <hh>:<mm>" anywhere in the text, in UTC with seconds 0.
// Throws ValueError("Could not find file datetime in log header") when there is none, and
// ValueError when the date or time it names is impossible.
Timestamp parse_file_datetime(std::string_view text);

// Reads the header values ("Software Version", "System", status lines, option rows) from all
// lines of the dump. Never throws on any text.
SetupMapping parse_system_setup(const Lines& lines);

}  // namespace marquetel::detail::hxp3
