// HXP-3 crossing processor dumps: section framing, the header's date and setup, and the parsers of
// the Train Record, System Event and Train Data sections. The dump layout is described in
// marquetel/hxp3_log.hpp.
//
// Column layout of the data rows (character positions, end excluded):
//   Train Record:  det 14-18  avg 20-24  isl1 26-30  isl2 32-36  mdr 38-41  aux 42-45
//                  cwe1 46-50  prd1 51-55  cwe2 56-60  prd2 61-65  aux1 66-69  aux2 70-73
//                  aux3 74-77 (speeds and times)
//   Event / Data:  mdr 20-23  aux 24-27  isl1 28-32  cwe1 33-37  isl2 38-42  cwe2 43-47
//                  aux1 48-51  aux2 52-55  aux3 56-59  rx 60-63  phase 64-69, then from 70 to
//                  the end of the line the remark (System Event) or the speed (Train Data).
#include "marquetel/hxp3_log.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <string>
#include <tuple>
#include <utility>

#include "detail/hxp3_log.hpp"
#include "detail/regex.hpp"
#include "marquetel/errors.hpp"
#include "marquetel/text.hpp"

namespace marquetel {

// ---- row records ---------------------------------------------------------------------------

const std::vector<FieldDef<HXP3EventRow>>& HXP3EventRow::fields() {
  using R = HXP3EventRow;
  constexpr auto kBool = Conversion::kCoercedBool;
  constexpr auto kInt = Conversion::kCoercedInt;
  static const std::vector<FieldDef<R>> defs = {
      {"date_time", &R::date_time, Conversion::kNone, true},
      {"mdr", &R::mdr, kBool},
      {"aux", &R::aux, kBool},
      {"isl1", &R::isl1, kBool},
      {"cwe1", &R::cwe1, kBool},
      {"isl2", &R::isl2, kBool},
      {"cwe2", &R::cwe2, kBool},
      {"aux1", &R::aux1, kBool},
      {"aux2", &R::aux2, kBool},
      {"aux3", &R::aux3, kBool},
      {"rx1", &R::rx1, kInt},
      {"rx2", &R::rx2, kInt},
      {"phase1", &R::phase1, kInt},
      {"phase2", &R::phase2, kInt},
  };
  return defs;
}

const std::vector<FieldDef<HXP3TrainDataRow>>& HXP3TrainDataRow::fields() {
  using R = HXP3TrainDataRow;
  constexpr auto kBool = Conversion::kCoercedBool;
  constexpr auto kInt = Conversion::kCoercedInt;
  static const std::vector<FieldDef<R>> defs = {
      {"date_time", &R::date_time, Conversion::kNone, true},
      {"mdr", &R::mdr, kBool},
      {"aux", &R::aux, kBool},
      {"isl", &R::isl, kBool},
      {"cwe", &R::cwe, kBool},
      {"aux1", &R::aux1, kBool},
      {"aux2", &R::aux2, kBool},
      {"aux3", &R::aux3, kBool},
      {"rx", &R::rx, kInt},
      {"phase", &R::phase, kInt},
      {"speed", &R::speed, kInt},
  };
  return defs;
}

const std::vector<FieldDef<HXP3TrainRecordRow>>& HXP3TrainRecordRow::fields() {
  using R = HXP3TrainRecordRow;
  constexpr auto kInt = Conversion::kCoercedInt;
  static const std::vector<FieldDef<R>> defs = {
      {"date_time", &R::date_time, Conversion::kNone, true},
      {"det_speed", &R::det_speed, kInt},
      {"avg_speed", &R::avg_speed, kInt},
      {"isl1_speed", &R::isl1_speed, kInt},
      {"isl2_speed", &R::isl2_speed, kInt},
      {"mdr_time", &R::mdr_time, kInt},
      {"aux_time", &R::aux_time, kInt},
      {"cwe1_time", &R::cwe1_time, kInt},
      {"prd1_time", &R::prd1_time, kInt},
      {"cwe2_time", &R::cwe2_time, kInt},
      {"prd2_time", &R::prd2_time, kInt},
      {"aux1_time", &R::aux1_time, kInt},
      {"aux2_time", &R::aux2_time, kInt},
      {"aux3_time", &R::aux3_time, kInt},
  };
  return defs;
}

namespace detail::hxp3 {
namespace {

// ---- tables and patterns -------------------------------------------------------------------

constexpr std::array<std::string_view, 12> kMonthNames = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};
constexpr std::array<std::string_view, 12> kShortMonthNames = {
    "JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

// 1..12, or 0 when `name` is no key of `table` (exact case).
int month_number(const std::array<std::string_view, 12>& table, std::string_view name) {
  for (std::size_t i = 0; i < table.size(); ++i)
    if (table[i] == name) return static_cast<int>(i) + 1;
  return 0;
}

const Regex& file_datetime_re() {
  static const Regex re(
      R"re((January|February|March|April|May|June|July|August|September|October|November|December)\s+(\d{1,2}),\s+(\d{4})\s+(\d{2}):(\d{2}))re");
  return re;
}
const Regex& train_data_section_re() {
  static const Regex re(R"re(^Track #(\d+) - Train Data Log$)re",
                        Regex::Options{.multiline = true});
  return re;
}
const Regex& tr_data_row_re() {
  static const Regex re(R"re(^\s*(\d+)\s+(\d{2}:\d{2}:\d{2})\s+)re");
  return re;
}
const Regex& tr_event_re() {
  static const Regex re(R"re(^\s*(\d+)\^([A-Z]{3})\s+(\d{1,2}),\s+(\d{2}:\d{2}:\d{2}),\s+(.+)$)re");
  return re;
}
const Regex& event_data_row_re() {
  static const Regex re(R"re(^\s*(\d+)\s+(\d{1,2})\s+(\d{2}:\d{2}:\d{2})\s+)re");
  return re;
}
const Regex& end_marker_re() {
  static const Regex re(R"re(^\s*\d+---End---)re");
  return re;
}
const Regex& skip_line_re() {
  static const Regex re(
      R"re(^(?:\s*$|!|Rec\.|---|\s*#\s|Train Record Log|System Event Log|Track #\d+ - Train Data Log|\s*VALUES ARE SHOWN|\s*THEY ARE NOT USED|\s*REFER TO EVENT BUFFER))re");
  return re;
}
const Regex& multi_space_re() {
  static const Regex re(R"re(\s{4,})re");
  return re;
}
const Regex& four_digits_re() {
  static const Regex re(R"re(^\d{4}$)re");
  return re;
}

// A system event data row that holds this text records a processor reset.
constexpr std::string_view kResetText = "HXP-3R2 RESET";

constexpr std::ptrdiff_t kOpen = text::npos;

const std::vector<text::Column>& event_col_slices() {
  static const std::vector<text::Column> table = {
      {20, 23, "mdr"},  {24, 27, "aux"},  {28, 32, "isl1"},  {33, 37, "cwe1"},
      {38, 42, "isl2"}, {43, 47, "cwe2"}, {48, 51, "aux1"},  {52, 55, "aux2"},
      {56, 59, "aux3"}, {60, 63, "rx"},   {64, 69, "phase"},
  };
  return table;
}

std::vector<text::Column> event_table_plus(text::Column last) {
  std::vector<text::Column> table = event_col_slices();
  table.push_back(last);
  return table;
}

// The flag columns: the first nine of the shared event table.
bool is_bool_field(std::string_view name) noexcept {
  static constexpr std::array<std::string_view, 9> kNames = {"mdr",  "aux",  "isl1", "cwe1", "isl2",
                                                             "cwe2", "aux1", "aux2", "aux3"};
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

// ---- small readers -------------------------------------------------------------------------

[[noreturn]] void throw_value(std::string message) { throw ValueError(std::move(message)); }

// Python's int() on a text: white space around, a sign, digits with single underscores.
// Throws ValueError in Python's words; a number beyond 64 bits is refused too.
std::int64_t to_int(std::string_view s) {
  if (auto v = text::parse_int(s)) return *v;
  std::string_view digits = text::strip(s);
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  bool all_digits = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == '_';
  });
  if (all_digits)
    throw_value("Number does not fit 64 bits: " + text::py_repr(text::truncate_for_message(s)));
  throw_value("invalid literal for int() with base 10: " +
              text::py_repr(text::truncate_for_message(s)));
}

int to_small_int(std::string_view s) {
  std::int64_t v = to_int(s);
  // Larger values can only come from hand-made text; they form no valid date either way.
  if (v < -1'000'000 || v > 1'000'000)
    throw_value("Number out of range for a date or time: " +
                text::py_repr(text::truncate_for_message(s)));
  return static_cast<int>(v);
}

struct TimeOfDay {
  int hour, minute, second;
};

// "H:M:S": exactly three integer pieces.
TimeOfDay split_time(std::string_view time_str) {
  std::vector<std::string_view> pieces = text::split(time_str, ":");
  std::vector<int> values;
  values.reserve(pieces.size());
  for (std::string_view p : pieces) values.push_back(to_small_int(p));
  if (values.size() < 3)
    throw_value("not enough values to unpack (expected 3, got " + std::to_string(values.size()) +
                ")");
  if (values.size() > 3) throw_value("too many values to unpack (expected 3)");
  return {values[0], values[1], values[2]};
}

Timestamp utc_timestamp(std::int64_t year, int month, int day, const TimeOfDay& t) {
  if (year < 1 || year > 9999) throw_value("year " + std::to_string(year) + " is out of range");
  return Timestamp::from_fields(static_cast<int>(year), month, day, t.hour, t.minute, t.second, 0,
                                Zone::utc());
}

// Both conditions are needed for the date pattern to match; most lines fail the cheap test.
bool contains_file_datetime(std::string_view line) {
  if (line.find(',') == std::string_view::npos || line.find(':') == std::string_view::npos)
    return false;
  return file_datetime_re().contains(line);
}

bool is_blank(std::string_view line) { return text::strip(line).empty(); }

}  // namespace

// ---- tables, fixed-width fields, date tracker ----------------------------------------------

const std::vector<text::Column>& tr_col_slices() {
  static const std::vector<text::Column> table = {
      {14, 18, "det_speed"}, {20, 24, "avg_speed"}, {26, 30, "isl1_speed"}, {32, 36, "isl2_speed"},
      {38, 41, "mdr_time"},  {42, 45, "aux_time"},  {46, 50, "cwe1_time"},  {51, 55, "prd1_time"},
      {56, 60, "cwe2_time"}, {61, 65, "prd2_time"}, {66, 69, "aux1_time"},  {70, 73, "aux2_time"},
      {74, 77, "aux3_time"},
  };
  return table;
}

const std::vector<text::Column>& sys_event_col_slices() {
  static const std::vector<text::Column> table = event_table_plus({70, kOpen, "remarks"});
  return table;
}

const std::vector<text::Column>& train_data_col_slices() {
  static const std::vector<text::Column> table = event_table_plus({70, kOpen, "speed"});
  return table;
}

ExtractedFields extract_fixed_width_columns(std::string_view line,
                                            const std::vector<text::Column>& col_slices) {
  ExtractedFields out;
  const text::CharCutter cutter(line);
  for (const text::Column& c : col_slices) {
    if (c.start < 0 || static_cast<std::size_t>(c.start) >= cutter.length()) continue;
    std::string_view value = text::strip(cutter.cut(c));
    if (!value.empty()) out.emplace_back(c.name, value);
  }
  return out;
}

bool validate_bool_fields(const ExtractedFields& extracted) noexcept {
  for (const auto& [name, value] : extracted)
    if (is_bool_field(name) && value != "0" && value != "1") return false;
  return true;
}

std::pair<int, int> decrement_month(int year, int month) noexcept {
  if (month == 1) return {year - 1, 12};
  return {year, month - 1};
}

DateTracker::DateTracker(const Timestamp& file_date)
    : year_(file_date.year()), month_(file_date.month()) {}

Timestamp DateTracker::datetime_from_day_time(int day, std::string_view time_str) {
  if (has_previous_day_ && day > previous_day_)
    std::tie(year_, month_) = decrement_month(year_, month_);
  previous_day_ = day;
  has_previous_day_ = true;
  TimeOfDay t = split_time(time_str);
  return utc_timestamp(year_, month_, day, t);
}

// ---- framing, file date-time, system setup -------------------------------------------------

Sections split_into_sections(const Lines& lines) {
  enum class Section { kNone, kTrainRecord, kSystemEvent, kTrainData };
  Sections out;
  Section current = Section::kNone;
  std::size_t track_index = 0;  // into out.train_data_lines while current is kTrainData

  for (std::string_view line : lines) {
    std::string_view stripped = text::strip(line);
    if (stripped == "Train Record Log") {
      current = Section::kTrainRecord;
      continue;
    }
    if (stripped == "System Event Log") {
      current = Section::kSystemEvent;
      continue;
    }
    if (stripped.starts_with("Track #")) {
      if (auto m = train_data_section_re().match(stripped)) {
        std::int64_t track = to_int(m->group(1));
        auto it = std::find_if(out.train_data_lines.begin(), out.train_data_lines.end(),
                               [&](const auto& entry) { return entry.first == track; });
        if (it == out.train_data_lines.end()) {
          out.train_data_lines.emplace_back(track, std::vector<std::string_view>{});
          it = std::prev(out.train_data_lines.end());
        }
        track_index = static_cast<std::size_t>(it - out.train_data_lines.begin());
        current = Section::kTrainData;
        continue;
      }
    }
    if (current == Section::kNone) continue;
    // A date line or a menu after a section means the operator left the printout.
    if (contains_file_datetime(line) || stripped == "Main Menu:" ||
        stripped == "HXP-3R2 Recorder") {
      current = Section::kNone;
      continue;
    }
    switch (current) {
      case Section::kTrainRecord:
        out.train_record_lines.push_back(line);
        break;
      case Section::kSystemEvent:
        out.system_event_lines.push_back(line);
        break;
      case Section::kTrainData:
        out.train_data_lines[track_index].second.push_back(line);
        break;
      case Section::kNone:
        break;
    }
  }
  return out;
}

Timestamp parse_file_datetime(std::string_view text) {
  auto m = file_datetime_re().search(text);
  if (!m) throw_value("Could not find file datetime in log header");
  int month = month_number(kMonthNames, m->group(1));
  int day = to_small_int(m->group(2));
  std::int64_t year = to_int(m->group(3));
  TimeOfDay t{to_small_int(m->group(4)), to_small_int(m->group(5)), 0};
  return utc_timestamp(year, month, day, t);
}

namespace {

bool is_section_start(std::string_view stripped) {
  return stripped == "Train Record Log" || stripped == "System Event Log" ||
         train_data_section_re().match(stripped).has_value();
}

// Before the setup: true at the line that starts it. Picks up the software version (first one
// wins) and the system name (last one wins) from any line before it.
bool parse_header_line(std::string_view line, SetupMapping& setup) {
  if (line.find("Current Status of System:") != std::string_view::npos) return true;
  if (line.find("Software Version") != std::string_view::npos &&
      !setup.contains("Software Version")) {
    std::size_t at = line.find("Version");
    setup.set("Software Version", std::string(text::strip(line.substr(at + 7))));
    return false;
  }
  std::string_view stripped = text::strip(line);
  if (stripped.starts_with("System = ")) {
    std::string_view value = text::strip(stripped.substr(stripped.find('=') + 1));
    value = text::strip(value.substr(0, value.find(',')));
    setup.set("System", std::string(value));
  }
  return false;
}

// "Key : Value"; lines without a colon and "!" notes store nothing.
void parse_status_line(std::string_view line, SetupMapping& setup) {
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || line.starts_with('!')) return;
  std::string_view key = text::strip(line.substr(0, colon));
  std::string_view value = text::strip(line.substr(colon + 1));
  if (!key.empty() && !value.empty()) setup.set(key, std::string(value));
}

// "Opt n  Name ... :" with the track values from character 28 on, apart by four or more blanks.
// True for the last option row (key "Opt 47...").
bool parse_options_table_line(std::string_view line, SetupMapping& setup) {
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view key = text::strip(line.substr(0, colon));
  std::string_view region = text::strip(text::slice_chars(line, 28));
  std::vector<std::string_view> pieces;
  std::size_t from = 0;
  auto keep = [&](std::string_view piece) {
    piece = text::strip(piece);
    if (!piece.empty()) pieces.push_back(piece);
  };
  for (const Match& gap : multi_space_re().finditer(region)) {
    keep(region.substr(from, gap.start() - from));
    from = gap.end();
  }
  keep(region.substr(from));
  if (!key.empty()) {
    if (pieces.size() >= 2)
      setup.set(key, std::pair{std::string(pieces[0]), std::string(pieces[1])});
    else if (pieces.size() == 1)
      setup.set(key, std::string(pieces[0]));
  }
  return key.starts_with("Opt 47");
}

bool only_blanks_and_dashes(std::string_view s) {
  return s.find_first_not_of(" -") == std::string_view::npos;
}

}  // namespace

SetupMapping parse_system_setup(const Lines& lines) {
  SetupMapping setup;
  bool in_setup = false, in_options_table = false, setup_done = false;
  for (std::string_view line : lines) {
    if (!in_setup && !setup_done) {
      if (parse_header_line(line, setup)) in_setup = true;
      continue;
    }
    if (!in_setup) break;  // the setup has ended; nothing later is read
    std::string_view stripped = text::strip(line);
    if (is_section_start(stripped)) {
      setup_done = true;
      in_setup = false;
      continue;
    }
    if (stripped.empty()) continue;
    if (!in_options_table) {
      if (stripped.find("TRACK 1") != std::string_view::npos &&
          stripped.find("TRACK 2") != std::string_view::npos) {
        in_options_table = true;
      } else if (line.find("Track 1:") != std::string_view::npos &&
                 line.find("Track 2:") != std::string_view::npos) {
        // the per-track status header
      } else {
        parse_status_line(line, setup);
      }
      continue;
    }
    if (stripped.starts_with("MDR AUX") || only_blanks_and_dashes(stripped)) continue;
    if (stripped.starts_with("I/O Status")) continue;
    if (parse_options_table_line(line, setup)) {
      setup_done = true;
      in_setup = false;
    }
  }
  return setup;
}

// ---- Train Record Log -------------------------------------------------------------------------

namespace {

struct ParsedTrainRecord {
  std::vector<HXP3TrainRecordRow> rows;
  std::vector<Timestamp> processor_reset_timestamps;
  std::vector<std::string> unrecognized_lines;
};

// "   11^FEB 23, 23:59:59, 2026": the event's timestamp and its stripped text after the time.
// The event's year is the file's when the event lies in the file's month, else the current date's.
std::pair<Timestamp, std::string_view> datetime_from_tr_event(const Match& m, std::string_view line,
                                                              const Timestamp& file_date,
                                                              const cctz::civil_day& current) {
  int month = month_number(kShortMonthNames, m.group(2));
  if (month == 0)
    throw UnrecognizedLineError("Unknown month in Train Record event: " + text::py_repr(line));
  int day = to_small_int(m.group(3));
  TimeOfDay t = split_time(m.group(4));
  std::string_view rest = text::strip(m.group(5));
  std::int64_t year = month == file_date.month() ? file_date.year() : current.year();
  return {utc_timestamp(year, month, day, t), rest};
}

// A date marker (rest "YYYY") moves the current date to the day before the marker's date; a
// reset or power-off event records its time; any other event is unrecognized. Returns the
// current date after the line.
cctz::civil_day handle_tr_event_line(const Match& m, std::string_view line,
                                     const Timestamp& file_date, cctz::civil_day current,
                                     std::vector<Timestamp>& resets,
                                     std::vector<std::string>& unrecognized) {
  auto [stamp, rest] = datetime_from_tr_event(m, line, file_date, current);
  if (four_digits_re().match(rest)) {
    Timestamp marker = utc_timestamp(to_int(rest), stamp.month(), stamp.day(), {0, 0, 0});
    cctz::civil_day day(marker.year(), marker.month(), marker.day());
    if (day.year() == 1 && day.month() == 1 && day.day() == 1)
      throw_value("date value out of range");
    return day - 1;
  }
  if (rest.find("RESET") != std::string_view::npos ||
      rest.find("POWER OFF") != std::string_view::npos) {
    resets.push_back(stamp);
  } else {
    unrecognized.emplace_back(line);
  }
  return current;
}

HXP3TrainRecordRow parse_tr_data_row(const Match& m, std::string_view line,
                                     const cctz::civil_day& current) {
  TimeOfDay t = split_time(m.group(2));
  FieldInputs inputs;
  inputs.reserve(14);
  inputs.emplace_back("date_time",
                      utc_timestamp(current.year(), current.month(), current.day(), t));
  const text::CharCutter cutter(line);
  for (const text::Column& c : tr_col_slices()) {
    std::string_view value;
    if (static_cast<std::size_t>(c.start) < cutter.length()) value = text::strip(cutter.cut(c));
    inputs.emplace_back(c.name, std::string(value));
  }
  return HXP3TrainRecordRow::build(inputs);
}

ParsedTrainRecord parse_train_record_lines(const std::vector<std::string_view>& lines,
                                           const Timestamp& file_date) {
  ParsedTrainRecord out;
  cctz::civil_day current(file_date.year(), file_date.month(), file_date.day());
  for (std::string_view line : lines) {
    if (skip_line_re().match(line)) continue;
    if (auto m = tr_event_re().match(line)) {
      current = handle_tr_event_line(*m, line, file_date, current, out.processor_reset_timestamps,
                                     out.unrecognized_lines);
    } else if (auto d = tr_data_row_re().match(line)) {
      out.rows.push_back(parse_tr_data_row(*d, line, current));
    } else if (!is_blank(line)) {
      out.unrecognized_lines.emplace_back(line);
    }
  }
  std::reverse(out.rows.begin(), out.rows.end());
  std::sort(out.processor_reset_timestamps.begin(), out.processor_reset_timestamps.end());
  return out;
}

// ---- System Event Log -------------------------------------------------------------------------

struct ParsedSystemEvent {
  std::vector<HXP3EventRow> rows;
  std::vector<Timestamp> processor_reset_timestamps;
  std::set<std::string> used_columns;
  std::set<std::string> unused_columns;
  std::vector<std::string> unrecognized_lines;
};

using BoolMember = std::optional<bool> HXP3EventRow::*;
using IntMember = std::optional<std::int64_t> HXP3EventRow::*;
constexpr std::array<BoolMember, 9> kEventFlags = {
    &HXP3EventRow::mdr,  &HXP3EventRow::aux,  &HXP3EventRow::isl1,
    &HXP3EventRow::cwe1, &HXP3EventRow::isl2, &HXP3EventRow::cwe2,
    &HXP3EventRow::aux1, &HXP3EventRow::aux2, &HXP3EventRow::aux3};
constexpr std::array<IntMember, 4> kEventNumbers = {&HXP3EventRow::rx1, &HXP3EventRow::rx2,
                                                    &HXP3EventRow::phase1, &HXP3EventRow::phase2};
// The track columns that carry their last value forward; mdr, aux and aux1-3 never do.
constexpr std::array<BoolMember, 4> kTrackFillFlags = {&HXP3EventRow::isl1, &HXP3EventRow::cwe1,
                                                       &HXP3EventRow::isl2, &HXP3EventRow::cwe2};

// The remark names the track whose rx and phase the row holds: "TK1" or "TK2", nothing else.
// Returns the field inputs with rx/phase renamed for that track, or nullopt.
std::optional<FieldInputs> remap_event_columns(const Timestamp& dt, const ExtractedFields& fields) {
  std::string_view remarks, rx, phase;
  bool has_rx = false, has_phase = false;
  FieldInputs inputs;
  inputs.reserve(14);
  inputs.emplace_back("date_time", dt);
  for (const auto& [name, value] : fields) {
    if (name == "remarks") {
      remarks = value;
    } else if (name == "rx") {
      rx = value;
      has_rx = true;
    } else if (name == "phase") {
      phase = value;
      has_phase = true;
    } else {
      inputs.emplace_back(name, std::string(value));
    }
  }
  int track = remarks == "TK1" ? 1 : remarks == "TK2" ? 2 : 0;
  if (track == 0) return std::nullopt;
  // A blank column still names the track's field, with no value.
  auto value_of = [](bool has, std::string_view v) -> Value {
    if (!has) return std::monostate{};
    return std::string(v);
  };
  inputs.emplace_back(track == 1 ? "rx1" : "rx2", value_of(has_rx, rx));
  inputs.emplace_back(track == 1 ? "phase1" : "phase2", value_of(has_phase, phase));
  return inputs;
}

// Rows of one second next to each other become one: per field, the value of the later row unless
// it has none. Rows of one second that something else separates stay apart.
std::vector<HXP3EventRow> merge_tk_rows(std::vector<HXP3EventRow> rows) {
  if (rows.empty()) return rows;
  std::vector<HXP3EventRow> out;
  out.reserve(rows.size());
  out.push_back(std::move(rows.front()));
  for (std::size_t i = 1; i < rows.size(); ++i) {
    HXP3EventRow& last = out.back();
    const HXP3EventRow& row = rows[i];
    if (row.date_time != last.date_time) {
      out.push_back(std::move(rows[i]));
      continue;
    }
    for (BoolMember f : kEventFlags)
      if (row.*f) last.*f = row.*f;
    for (IntMember f : kEventNumbers)
      if (row.*f) last.*f = row.*f;
  }
  return out;
}

// Each track column keeps its last value until the next row that has one, over the whole section.
void forward_fill_track_columns(std::vector<HXP3EventRow>& rows) {
  std::array<std::optional<bool>, kTrackFillFlags.size()> last_flag;
  std::array<std::optional<std::int64_t>, kEventNumbers.size()> last_number;
  for (HXP3EventRow& row : rows) {
    for (std::size_t i = 0; i < kTrackFillFlags.size(); ++i) {
      auto& v = row.*kTrackFillFlags[i];
      if (v)
        last_flag[i] = v;
      else
        v = last_flag[i];
    }
    for (std::size_t i = 0; i < kEventNumbers.size(); ++i) {
      auto& v = row.*kEventNumbers[i];
      if (v)
        last_number[i] = v;
      else
        v = last_number[i];
    }
  }
}

std::optional<HXP3EventRow> parse_sys_event_row(std::string_view line, const Timestamp& dt,
                                                std::vector<std::string>& unrecognized) {
  ExtractedFields fields = extract_fixed_width_columns(line, sys_event_col_slices());
  std::optional<FieldInputs> inputs;
  if (validate_bool_fields(fields)) inputs = remap_event_columns(dt, fields);
  if (!inputs) {
    unrecognized.emplace_back(line);
    return std::nullopt;
  }
  return HXP3EventRow::build(*inputs);
}

ParsedSystemEvent parse_system_event_lines(const std::vector<std::string_view>& lines,
                                           const Timestamp& file_date) {
  ParsedSystemEvent out;
  DateTracker tracker(file_date);
  for (std::string_view line : lines) {
    if (skip_line_re().match(line)) continue;
    auto m = event_data_row_re().match(line);
    if (!m) {
      if (!is_blank(line)) out.unrecognized_lines.emplace_back(line);
      continue;
    }
    // Every data row moves the tracker, also resets and rows rejected below: the day numbers
    // of all of them tell where a month ends.
    Timestamp dt = tracker.datetime_from_day_time(to_small_int(m->group(2)), m->group(3));
    if (line.find(kResetText) != std::string_view::npos) {
      out.processor_reset_timestamps.push_back(dt);
      continue;
    }
    if (auto row = parse_sys_event_row(line, dt, out.unrecognized_lines))
      out.rows.push_back(std::move(*row));
  }
  std::reverse(out.rows.begin(), out.rows.end());
  out.rows = merge_tk_rows(std::move(out.rows));
  forward_fill_track_columns(out.rows);
  std::sort(out.processor_reset_timestamps.begin(), out.processor_reset_timestamps.end());
  std::tie(out.used_columns, out.unused_columns) = compute_used_unused(out.rows);
  return out;
}

// ---- Train Data Log ---------------------------------------------------------------------------

// Of each run of rows of one second (oldest first) the first two stay, the second moved by half
// a second; the recorder logs at most two samples a second, so further ones are repeats.
std::vector<HXP3TrainDataRow> adjust_half_second_timestamps(std::vector<HXP3TrainDataRow> rows) {
  std::vector<HXP3TrainDataRow> out;
  out.reserve(rows.size());
  std::size_t i = 0;
  while (i < rows.size()) {
    std::size_t j = i + 1;
    while (j < rows.size() && rows[j].date_time == rows[i].date_time) ++j;
    out.push_back(std::move(rows[i]));
    if (j - i >= 2) {
      HXP3TrainDataRow second = std::move(rows[i + 1]);
      second.date_time = second.date_time.plus_micros(500'000);
      out.push_back(std::move(second));
    }
    i = j;
  }
  return out;
}

// Gives the section's own track columns the generic names isl and cwe; the other track's columns
// are dropped. For a track other than 1 and 2 no column is the track's own.
void remap_train_data_columns(FieldInputs& inputs, std::int64_t track_number) {
  std::string_view other_isl = track_number == 1 ? "isl2" : "isl1";
  std::string_view other_cwe = track_number == 1 ? "cwe2" : "cwe1";
  std::string own_isl = "isl" + std::to_string(track_number);
  std::string own_cwe = "cwe" + std::to_string(track_number);
  std::erase_if(inputs,
                [&](const auto& in) { return in.first == other_isl || in.first == other_cwe; });
  for (auto& in : inputs) {
    if (in.first == own_isl)
      in.first = "isl";
    else if (in.first == own_cwe)
      in.first = "cwe";
  }
}

std::optional<HXP3TrainDataRow> parse_train_data_row(std::string_view line, const Timestamp& dt,
                                                     std::int64_t track_number) {
  ExtractedFields fields = extract_fixed_width_columns(line, train_data_col_slices());
  // Checked before the remap: a bad flag in the other track's columns rejects the row as well.
  if (!validate_bool_fields(fields)) return std::nullopt;
  FieldInputs inputs;
  inputs.reserve(fields.size() + 1);
  inputs.emplace_back("date_time", dt);
  for (const auto& [name, value] : fields) inputs.emplace_back(name, std::string(value));
  remap_train_data_columns(inputs, track_number);
  return HXP3TrainDataRow::build(inputs);
}

std::pair<HXP3TrackData, std::vector<std::string>> parse_train_data_lines(
    const std::vector<std::string_view>& lines, const Timestamp& file_date,
    std::int64_t track_number) {
  std::vector<HXP3TrainDataRow> rows;
  std::vector<std::string> unrecognized;
  DateTracker tracker(file_date);
  for (std::string_view line : lines) {
    if (skip_line_re().match(line)) continue;
    // The end marker closes one printout; another may follow in the same section.
    if (end_marker_re().match(line)) continue;
    auto m = event_data_row_re().match(line);
    if (!m) {
      if (!is_blank(line)) unrecognized.emplace_back(line);
      continue;
    }
    Timestamp dt = tracker.datetime_from_day_time(to_small_int(m->group(2)), m->group(3));
    if (auto row = parse_train_data_row(line, dt, track_number))
      rows.push_back(std::move(*row));
    else
      unrecognized.emplace_back(line);
  }
  std::reverse(rows.begin(), rows.end());
  HXP3TrackData data;
  data.track_number = track_number;
  data.rows = adjust_half_second_timestamps(std::move(rows));
  std::tie(data.used_columns, data.unused_columns) =
      compute_used_unused(data.rows, {"date_time", "speed", "rx", "phase"});
  return {std::move(data), std::move(unrecognized)};
}

}  // namespace
}  // namespace detail::hxp3

// ---- setup mapping -------------------------------------------------------------------------

const HXP3SystemSetup::Value* HXP3SystemSetup::find(std::string_view key) const noexcept {
  for (const Item& item : items_)
    if (item.first == key) return &item.second;
  return nullptr;
}

void HXP3SystemSetup::set(std::string_view key, Value value) {
  for (Item& item : items_)
    if (item.first == key) {
      item.second = std::move(value);
      return;
    }
  items_.emplace_back(std::string(key), std::move(value));
}

// ---- log classes ---------------------------------------------------------------------------

const LogKind& HXP3Base::log_kind() {
  static const LogKind kind{"_HXP3Base", &Marquetel::log_kind(), nullptr};
  return kind;
}

HXP3Base::HXP3Base(std::string_view log_str)
    : Marquetel(log_str, HeaderHooks{&no_crc_chk_from_lines, nullptr}) {
  file_datetime_ = detail::hxp3::parse_file_datetime(log_str);
  // The kind's constructor takes the lines afterwards for its sections.
  system_setup_ = detail::hxp3::parse_system_setup(lines());
}

MARQUETEL_DEFINE_KIND(HXP3TrainRecordLog, HXP3Base)
MARQUETEL_DEFINE_KIND(HXP3SystemEventLog, HXP3Base)
MARQUETEL_DEFINE_KIND(HXP3TrainDataLog, HXP3Base)

HXP3TrainRecordLog::HXP3TrainRecordLog(std::string_view log_str) : HXP3Base(log_str) {
  detail::hxp3::Sections sections = detail::hxp3::split_into_sections(take_lines());
  if (sections.train_record_lines.empty())
    throw FileFormatError("No Train Record Log section found");
  auto parsed =
      detail::hxp3::parse_train_record_lines(sections.train_record_lines, file_datetime());
  rows_ = std::move(parsed.rows);
  resets_ = std::move(parsed.processor_reset_timestamps);
  unrecognized_lines_ = std::move(parsed.unrecognized_lines);
}

HXP3SystemEventLog::HXP3SystemEventLog(std::string_view log_str) : HXP3Base(log_str) {
  detail::hxp3::Sections sections = detail::hxp3::split_into_sections(take_lines());
  if (sections.system_event_lines.empty())
    throw FileFormatError("No System Event Log section found");
  auto parsed =
      detail::hxp3::parse_system_event_lines(sections.system_event_lines, file_datetime());
  rows_ = std::move(parsed.rows);
  resets_ = std::move(parsed.processor_reset_timestamps);
  used_columns_ = std::move(parsed.used_columns);
  unused_columns_ = std::move(parsed.unused_columns);
  unrecognized_lines_ = std::move(parsed.unrecognized_lines);
}

HXP3TrainDataLog::HXP3TrainDataLog(std::string_view log_str) : HXP3Base(log_str) {
  detail::hxp3::Sections sections = detail::hxp3::split_into_sections(take_lines());
  if (sections.train_data_lines.empty()) throw FileFormatError("No Train Data Log section found");
  auto& tracks = sections.train_data_lines;
  std::sort(tracks.begin(), tracks.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> unrecognized;
  for (const auto& [number, lines] : tracks) {
    auto [data, lost] = detail::hxp3::parse_train_data_lines(lines, file_datetime(), number);
    track_data_.push_back(std::move(data));
    unrecognized.insert(unrecognized.end(), std::make_move_iterator(lost.begin()),
                        std::make_move_iterator(lost.end()));
  }
  unrecognized_lines_ = std::move(unrecognized);
}

}  // namespace marquetel
