// XP4 crossing predictor logs: the predictor detail table of the System Event and Train Data
// Logs, its cleaning, and the Train Record Log. The line layouts are described in xp4_log.hpp.
//
// Tolerated damage, decided here and nowhere else:
//   - a table line whose date column does not read, or a train record line that does not start
//     with a timestamp or has a foreign character in a number column, is kept in
//     unrecognized_lines and reading goes on: one garbled line must not cost the site a day of
//     records;
//   - a reset line whose time does not read is dropped silently: resets are informational and
//     the line carries nothing else;
//   - rows that break the newest-first order are set aside in removed_rows with their reason,
//     so that what reaches the database is in time order.
// A train record line whose timestamp has the right shape but names no real date stops the
// parse: that is a corrupted file, not a stray line.
#include "marquetel/xp4_log.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "detail/regex.hpp"
#include "detail/xp4_log.hpp"
#include "marquetel/errors.hpp"
#include "marquetel/text.hpp"

namespace marquetel {
namespace {

static_assert(detail::kXP4HeaderText.size() == 100);
static_assert(detail::kXP4ColSlices.back().end == 103);

constexpr std::string_view kProcessorReset = "Processor Reset";
constexpr std::string_view kRecordingStart = "Recording Start";
constexpr std::string_view kStaleReason = "stale row at start of log";
constexpr std::ptrdiff_t kResetTimeChars = 17;
// Every character a train record number column may hold.
constexpr std::string_view kValidIntChars = " 0123456789+-*";

[[noreturn]] void throw_format_error(const char* message) { throw FileFormatError(message); }

bool contains(std::string_view line, std::string_view word) {
  return line.find(word) != std::string_view::npos;
}

bool is_blank(std::string_view line) {
  // Every white-space character of ASCII is at most a blank: a line that starts with a visible
  // ASCII character, as every row does, needs no stripping to be known.
  if (!line.empty()) {
    const auto c = static_cast<unsigned char>(line.front());
    if (c > 0x20 && c < 0x80) return false;
  }
  return text::strip(line).empty();
}

// The reset time of a reset line: its first 17 characters, stripped. Empty when there is none.
std::string_view reset_time_text(std::string_view line) {
  return text::strip(text::slice_chars(line, 0, kResetTimeChars));
}

// Reset and recording-start lines carry no row. A reset's time, read in `tz`, joins `resets`;
// an unreadable or missing one loses only that reset. True when `line` was such a line.
bool take_marker_line(std::string_view line, const Zone& tz, std::vector<Timestamp>& resets) {
  if (contains(line, kProcessorReset)) {
    const std::string_view when = reset_time_text(line);
    if (when.empty()) return true;
    try {
      resets.push_back(ixs_datetime_to_utc(when, tz));
    } catch (const ValueError&) {
      // An unreadable reset time loses only that reset.
    }
    return true;
  }
  return contains(line, kRecordingStart);
}

// "YYYY-MM-DD HH:MM:SS[.ffffff]+00:00", the form the cleaning reasons use.
std::string reason_time(const Timestamp& ts) { return ts.isoformat(' '); }

// The row fields' inputs in declaration order, reused from line to line so that the short
// column texts are assigned in place.
FieldInputs make_predictor_inputs() {
  FieldInputs inputs;
  inputs.reserve(detail::kXP4ColSlices.size());
  for (const auto& col : detail::kXP4ColSlices) inputs.emplace_back(col.name, std::string());
  return inputs;
}

}  // namespace

// ---- XP4PredictorRow -------------------------------------------------------------------------

const std::vector<FieldDef<XP4PredictorRow>>& XP4PredictorRow::fields() {
  using R = XP4PredictorRow;
  constexpr auto B = Conversion::kCoercedBool;
  constexpr auto F = Conversion::kCoercedFloat;
  static const std::vector<FieldDef<R>> defs = {
      {"date_time", &R::date_time, Conversion::kNone, true},
      {"isl1", &R::isl1, B},
      {"isl2", &R::isl2, B},
      {"isl3", &R::isl3, B},
      {"isl4", &R::isl4, B},
      {"mdr1", &R::mdr1, B},
      {"mdr2", &R::mdr2, B},
      {"mdr3", &R::mdr3, B},
      {"mdr4", &R::mdr4, B},
      {"mdr5", &R::mdr5, B},
      {"mdr6", &R::mdr6, B},
      {"mdr7", &R::mdr7, B},
      {"mdr8", &R::mdr8, B},
      {"mdr9", &R::mdr9, B},
      {"mdr10", &R::mdr10, B},
      {"mdr11", &R::mdr11, B},
      {"mdr12", &R::mdr12, B},
      {"aux1", &R::aux1, B},
      {"aux2", &R::aux2, B},
      {"aux3", &R::aux3, B},
      {"aux4", &R::aux4, B},
      {"aux5", &R::aux5, B},
      {"aux6", &R::aux6, B},
      {"aux7", &R::aux7, B},
      {"aux8", &R::aux8, B},
      {"aux9", &R::aux9, B},
      {"aux10", &R::aux10, B},
      {"aux11", &R::aux11, B},
      {"aux12", &R::aux12, B},
      {"cwe1", &R::cwe1, B},
      {"cwe2", &R::cwe2, B},
      {"cwe3", &R::cwe3, B},
      {"cwe4", &R::cwe4, B},
      {"cwe5", &R::cwe5, B},
      {"cwe6", &R::cwe6, B},
      {"cwe7", &R::cwe7, B},
      {"cwe8", &R::cwe8, B},
      {"cwe9", &R::cwe9, B},
      {"cwe10", &R::cwe10, B},
      {"cwe11", &R::cwe11, B},
      {"cwe12", &R::cwe12, B},
      {"ap1", &R::ap1, B},
      {"ap2", &R::ap2, B},
      {"ap3", &R::ap3, B},
      {"ap4", &R::ap4, B},
      {"ap5", &R::ap5, B},
      {"ap6", &R::ap6, B},
      {"ap7", &R::ap7, B},
      {"ap8", &R::ap8, B},
      {"ap9", &R::ap9, B},
      {"ap10", &R::ap10, B},
      {"ap11", &R::ap11, B},
      {"ap12", &R::ap12, B},
      {"tk1rx", &R::tk1rx, F},
      {"tk1ph", &R::tk1ph, F},
      {"tk2rx", &R::tk2rx, F},
      {"tk2ph", &R::tk2ph, F},
      {"tk3rx", &R::tk3rx, F},
      {"tk3ph", &R::tk3ph, F},
      {"tk4rx", &R::tk4rx, F},
      {"tk4ph", &R::tk4ph, F},
  };
  return defs;
}

bool operator==(const XP4PredictorRow& a, const XP4PredictorRow& b) {
  if (!(a.date_time == b.date_time)) return false;
  for (const auto& f : XP4PredictorRow::fields()) {
    if (f.name == "date_time") continue;
    if (!values_equal(detail::read_member(a, f.member), detail::read_member(b, f.member)))
      return false;
  }
  return true;
}

// ---- the predictor detail table ----------------------------------------------------------

namespace {

// The header text may stand anywhere, so the search runs over the whole text. The white space
// after it (blanks, line breaks, whole blank lines) belongs to the header.
std::size_t get_end_header_idx(std::string_view log_str) {
  const std::size_t found = log_str.find(detail::kXP4HeaderText);
  if (found == std::string_view::npos)
    throw_format_error("Log file data table not formatted as expected.");
  std::string_view rest = log_str.substr(found + detail::kXP4HeaderText.size());
  return log_str.size() - text::lstrip(rest).size();
}

// ---- the short path for plain table lines (see detail::XP4TableReader) ----
//
// A plain line is ASCII in the 103 characters the columns take, so that characters are bytes,
// and its date column reads "MM-DD-YY HH:MM:SS" with two digits each. Such a line is cut by
// bytes, its time converted without the strptime reader, its column texts coerced in place and
// its record filled field by field; it gives exactly what the general reading gives.

// Characters from this one on belong to no column.
constexpr std::size_t kPlainChars = detail::kXP4ColSlices.back().end;

// Where the short path puts each column after the date: one of the two members is set.
struct PlainColumn {
  std::size_t start;
  std::size_t end;
  std::optional<bool> XP4PredictorRow::*flag = nullptr;
  std::optional<double> XP4PredictorRow::*reading = nullptr;
};

// Taken from the record's own field table, so that the short path fills the fields that the
// checked constructor would fill, with the coercion that field has.
const std::array<PlainColumn, 60>& plain_columns() {
  static const std::array<PlainColumn, 60> columns = [] {
    std::array<PlainColumn, 60> out{};
    const auto& defs = XP4PredictorRow::fields();
    for (std::size_t i = 1; i < detail::kXP4ColSlices.size(); ++i) {
      const text::Column& col = detail::kXP4ColSlices[i];
      PlainColumn& pc = out[i - 1];
      pc.start = static_cast<std::size_t>(col.start);
      pc.end = static_cast<std::size_t>(col.end);
      for (const auto& f : defs) {
        if (f.name != col.name) continue;
        if (f.conversion == Conversion::kCoercedBool)
          pc.flag = std::get<std::optional<bool> XP4PredictorRow::*>(f.member);
        if (f.conversion == Conversion::kCoercedFloat)
          pc.reading = std::get<std::optional<double> XP4PredictorRow::*>(f.member);
      }
    }
    return out;
  }();
  return columns;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// text::strip of ASCII text, where a byte is a character: spares 60 calls a row.
std::string_view strip_ascii(std::string_view s) {
  while (!s.empty() && text::is_ascii_space(static_cast<unsigned char>(s.front())))
    s.remove_prefix(1);
  while (!s.empty() && text::is_ascii_space(static_cast<unsigned char>(s.back())))
    s.remove_suffix(1);
  return s;
}

int two_digits(std::string_view s, std::size_t at) {
  return (s[at] - '0') * 10 + (s[at + 1] - '0');
}

bool is_leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int month_days(int y, int m) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap_year(y) ? 29 : kDays[static_cast<std::size_t>(m - 1)];
}

// "MM-DD-YY HH:MM:SS", two ASCII digits each, one blank between date and time, naming a real
// date and time: the local time it names, as the strptime reader would give it ("YY" up to 68
// is 20YY, else 19YY). nullopt for anything else (one-digit parts, other white space, values out
// of range), which the strptime reader then decides.
std::optional<cctz::civil_second> read_plain_ixs_time(std::string_view s) {
  static constexpr std::string_view kShape = "00-00-00 00:00:00";
  if (s.size() != kShape.size()) return std::nullopt;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == '0' ? !is_digit(s[i]) : s[i] != kShape[i]) return std::nullopt;
  }
  const int month = two_digits(s, 0), day = two_digits(s, 3), yy = two_digits(s, 6);
  const int hour = two_digits(s, 9), minute = two_digits(s, 12), second = two_digits(s, 15);
  const int year = yy + (yy <= 68 ? 2000 : 1900);
  if (month < 1 || month > 12 || day < 1 || day > month_days(year, month)) return std::nullopt;
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return cctz::civil_second(year, month, day, hour, minute, second);
}

// coerce_float of a stripped ASCII column text: true with the value in `out`, false for empty.
// Plain digits are their value (up to 15 of them a double holds exactly, as strtod would give
// it). A number needs a digit or a letter (of "inf", "nan"), and holds nothing but digits,
// letters and ". _ + -": a text that breaks either rule (placeholders such as "--", two numbers
// run together such as "7 8") is no number. Anything else goes through coerce_float itself.
// (A bool and an out parameter, not an optional: the optional went through memory.)
bool plain_reading(std::string_view t, double& out) {
  if (t.empty()) return false;
  bool digits_only = t.size() <= 15;
  bool any_alnum = false;
  for (char c : t) {
    const bool digit = is_digit(c);
    const bool letter = text::ascii_lower(c) != text::ascii_upper(c);
    if (!digit && !letter && c != '.' && c != '_' && c != '+' && c != '-') return false;
    digits_only = digits_only && digit;
    any_alnum = any_alnum || digit || letter;
  }
  if (digits_only) {
    std::int64_t v = 0;
    for (char c : t) v = v * 10 + (c - '0');
    out = static_cast<double>(v);
    return true;
  }
  if (!any_alnum) return false;
  const std::optional<double> v = coerce_float(Value(std::string(t)));
  if (v) out = *v;
  return v.has_value();
}

// Notes column `i` (0-59, after the date) of `row` in `usage`.
void note_column(detail::XP4ColumnUsage& usage, std::size_t i, const XP4PredictorRow& row) {
  const PlainColumn& c = plain_columns()[i];
  if (c.flag != nullptr) {
    if (const std::optional<bool>& v = row.*(c.flag)) usage.note_flag(i, *v);
  } else if (const std::optional<double>& v = row.*(c.reading)) {
    usage.note_reading(i, *v);
  }
}

// compute_used_unused of the cleaned rows, with the same outcome, from the usage the reader
// noted over every row read. More rows can only make a column used: a column unused over all of
// them is unused over the rows kept, and when no row was removed the two are the same rows.
// Otherwise the kept rows are read for the columns found used, until each has shown itself
// used again. The generic version reads every field of every row as a Value, and most columns
// of a predictor log never differ, so its scan never ends early.
std::pair<std::set<std::string>, std::set<std::string>> predictor_used_unused(
    const std::vector<XP4PredictorRow>& kept, const detail::XP4ColumnUsage& over_read,
    bool rows_removed) {
  std::array<bool, 60> used{};
  std::vector<std::size_t> open;
  for (std::size_t i = 0; i < used.size(); ++i) {
    used[i] = over_read.used(i);
    if (used[i] && rows_removed) open.push_back(i);
  }
  if (!open.empty()) {
    for (std::size_t i : open) used[i] = false;
    detail::XP4ColumnUsage over_kept;
    for (const XP4PredictorRow& row : kept) {
      for (std::size_t k = 0; k < open.size();) {
        const std::size_t i = open[k];
        note_column(over_kept, i, row);
        if (over_kept.used(i)) {
          used[i] = true;
          open[k] = open.back();
          open.pop_back();
        } else {
          ++k;
        }
      }
      if (open.empty()) break;
    }
  }
  std::set<std::string> used_names{"date_time"};
  std::set<std::string> unused_names;
  for (std::size_t i = 0; i < used.size(); ++i)
    (used[i] ? used_names : unused_names).emplace(detail::kXP4ColSlices[i + 1].name);
  return {std::move(used_names), std::move(unused_names)};
}

// Rows in file order whose leading part is not newer than the last row: those rows are stale
// (all of them when no row is newer than the last). Returns (kept, removed), both in file order.
std::pair<std::vector<XP4PredictorRow>, std::vector<RemovedRow>> remove_stale_rows_at_start(
    std::vector<XP4PredictorRow> rows) {
  if (rows.size() < 2 || rows.front().date_time > rows.back().date_time)
    return {std::move(rows), std::vector<RemovedRow>()};
  // The predictor may leave rows of an older recording at the top of the table; they are no
  // newer than the oldest row of the current one.
  const Timestamp last = rows.back().date_time;
  std::size_t first_kept = 0;
  while (first_kept < rows.size() && !(rows[first_kept].date_time > last)) ++first_kept;
  std::vector<RemovedRow> removed;
  removed.reserve(first_kept);
  for (std::size_t i = 0; i < first_kept; ++i)
    removed.push_back(RemovedRow{std::move(rows[i]), std::string(kStaleReason)});
  rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(first_kept));
  return {std::move(rows), std::move(removed)};
}

// Rows in file order (newest first): a row later than the last kept row is out of order and
// removed; every kept row lowers the ceiling to its own time. Returns (kept, removed).
std::pair<std::vector<XP4PredictorRow>, std::vector<RemovedRow>> remove_mid_log_anomalies(
    std::vector<XP4PredictorRow> rows) {
  std::vector<RemovedRow> removed;
  std::optional<Timestamp> ceiling;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (ceiling && rows[i].date_time > *ceiling) {
      std::string reason =
          "timestamp " + reason_time(rows[i].date_time) + " > ceiling " + reason_time(*ceiling);
      removed.push_back(RemovedRow{std::move(rows[i]), std::move(reason)});
      continue;
    }
    ceiling = rows[i].date_time;
    if (kept != i) rows[kept] = std::move(rows[i]);
    ++kept;
  }
  rows.resize(kept);
  return {std::move(rows), std::move(removed)};
}

// The predictor samples four times a second but stamps every entry with the whole second.
// Requires rows in non-decreasing time order, so that one second is one run.
std::vector<XP4PredictorRow> adjust_quarter_second_timestamps(std::vector<XP4PredictorRow> rows) {
  constexpr std::size_t kPerSecond = 4;
  constexpr std::int64_t kStepMicros = 250'000;
  std::vector<XP4PredictorRow> out;
  out.reserve(rows.size());
  std::size_t start = 0;
  while (start < rows.size()) {
    std::size_t end = start + 1;
    while (end < rows.size() && rows[end].date_time == rows[start].date_time) ++end;
    const std::size_t keep = std::min(end - start, kPerSecond);
    for (std::size_t pos = 0; pos < keep; ++pos) {
      const XP4PredictorRow& row = rows[start + pos];
      out.push_back(row.copy_with(
          {{"date_time",
            row.date_time.plus_micros(static_cast<std::int64_t>(pos) * kStepMicros)}}));
    }
    start = end;
  }
  return out;
}

}  // namespace

namespace detail {

XP4TableReader::XP4TableReader(const Zone& tz) : tz_(tz), inputs_(make_predictor_inputs()) {}

void XP4TableReader::read(std::string_view line) {
  if (is_blank(line)) return;
  if (take_marker_line(line, tz_, table_.resets)) return;
  if (!read_plain_row(line)) read_general(line);
}

void XP4TableReader::read_general(std::string_view line) {
  if (is_blank(line)) return;
  if (take_marker_line(line, tz_, table_.resets)) return;

  const text::CharCutter cutter(line);
  const auto& date_col = kXP4ColSlices.front();
  std::optional<Timestamp> when;
  try {
    when = ixs_datetime_to_utc(text::strip(cutter.cut(date_col)), tz_);
  } catch (const ValueError&) {
    table_.unrecognized.emplace_back(line);
    return;
  }
  inputs_.front().second = *when;
  for (std::size_t i = 1; i < kXP4ColSlices.size(); ++i) {
    const auto& col = kXP4ColSlices[i];
    const std::string_view raw = text::strip(cutter.cut(col));
    if (auto* s = std::get_if<std::string>(&inputs_[i].second)) {
      s->assign(raw);
    } else {
      inputs_[i].second = std::string(raw);
    }
  }
  table_.rows.push_back(XP4PredictorRow::build(inputs_));
  usage_.note_row(table_.rows.back());
}

// Requires a line that is neither blank nor a marker line. False, with nothing read, when the
// line is not for the short path.
bool XP4TableReader::read_plain_row(std::string_view line) {
  const std::string_view plain = line.substr(0, std::min(line.size(), kPlainChars));
  // Only the characters the columns take must be ASCII: those are then bytes, whatever follows.
  if (!text::is_ascii(plain)) return false;
  const std::size_t date_end = static_cast<std::size_t>(kXP4ColSlices.front().end);
  const std::optional<cctz::civil_second> local =
      read_plain_ixs_time(strip_ascii(plain.substr(0, std::min(plain.size(), date_end))));
  if (!local) return false;

  XP4PredictorRow& row = table_.rows.emplace_back();
  row.date_time = utc_of(*local);
  const auto& columns = plain_columns();
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const PlainColumn& c = columns[i];
    // A column past the end of a short line stays empty, as the checked constructor leaves it.
    if (c.start >= plain.size()) break;
    const std::string_view raw(plain.data() + c.start, std::min(c.end, plain.size()) - c.start);
    if (c.flag != nullptr) {
      // A flag is a "1" or "0" between white space; a one-character column is that character.
      char f = raw[0];
      if (raw.size() > 1) {
        const std::string_view t = strip_ascii(raw);
        f = t.size() == 1 ? t[0] : ' ';
      }
      if (f == '1' || f == '0') {
        row.*(c.flag) = f == '1';
        usage_.note_flag(i, f == '1');
      }
    } else if (double v = 0.0; plain_reading(strip_ascii(raw), v)) {
      row.*(c.reading) = v;
      usage_.note_reading(i, v);
    }
  }
  return true;
}

void XP4ColumnUsage::note_row(const XP4PredictorRow& row) {
  for (std::size_t i = 0; i < columns_.size(); ++i) note_column(*this, i, row);
}

Timestamp XP4TableReader::utc_of(const cctz::civil_second& local) {
  if (!last_local_ || *last_local_ != local) {
    last_utc_ = local_to_utc(local, 0, tz_);
    last_local_ = local;
  }
  return last_utc_;
}

}  // namespace detail

// ---- XP4BaseLog, XP4PredictorLog, XP4SystemEventLog, XP4TrainDataLog -------------------------

const LogKind& XP4BaseLog::log_kind() {
  static const LogKind kind{"_XP4BaseLog", &Marquetel::log_kind(), nullptr};
  return kind;
}

const LogKind& XP4PredictorLog::log_kind() {
  static const LogKind kind{"_XP4PredictorLog", &XP4BaseLog::log_kind(),
                            [](std::string_view text) -> std::unique_ptr<Marquetel> {
                              return std::make_unique<XP4PredictorLog>(text);
                            }};
  return kind;
}
const LogKind& XP4PredictorLog::kind() const { return log_kind(); }

XP4PredictorLog::XP4PredictorLog(std::string_view log_str) : XP4PredictorLog(log_str, nullptr) {}

XP4PredictorLog::XP4PredictorLog(std::string_view log_str, RowsStep last_step)
    : XP4BaseLog(log_str, HeaderHooks{&ixs_crc_chk_from_lines, &ixs_timezone_from_lines}) {
  const Lines lines = take_lines();
  const std::size_t end_header_idx = get_end_header_idx(log_str);
  // The line holding the first character after the header (the underline) is never read; with
  // no line feed after it the whole text is read.
  const std::size_t lf = log_str.find('\n', end_header_idx + 1);
  const std::size_t begin_tbl_idx = lf == std::string_view::npos ? 0 : lf + 1;

  // Every line break ends a line, so the table's first line is the first one that starts at or
  // after begin_tbl_idx.
  const char* table_start = log_str.data() + begin_tbl_idx;
  const auto first = std::find_if(lines.begin(), lines.end(), [table_start](std::string_view line) {
    return line.data() >= table_start;
  });
  detail::XP4TableReader reader(timezone_);
  reader.table().rows.reserve(static_cast<std::size_t>(lines.end() - first));
  for (auto it = first; it != lines.end(); ++it) reader.read(*it);
  detail::XP4RawTable& raw = reader.table();
  unrecognized_lines_ = std::move(raw.unrecognized);
  std::sort(raw.resets.begin(), raw.resets.end());
  processor_reset_timestamps_ = std::move(raw.resets);

  const std::size_t rows_read = raw.rows.size();
  auto [fresh, stale_removed] = remove_stale_rows_at_start(std::move(raw.rows));
  // Rows written oldest first (or all in one second) would all count as stale; loading none of
  // them and calling the file done would lose the whole log without a word.
  if (rows_read >= 2 && fresh.empty())
    throw_format_error("Log rows are not in newest-first order.");
  auto [cleaned, anomaly_removed] = remove_mid_log_anomalies(std::move(fresh));

  removed_rows_ = std::move(stale_removed);
  removed_rows_.insert(removed_rows_.end(), std::make_move_iterator(anomaly_removed.begin()),
                       std::make_move_iterator(anomaly_removed.end()));
  std::tie(used_columns_, unused_columns_) =
      predictor_used_unused(cleaned, reader.usage(), !removed_rows_.empty());
  std::reverse(cleaned.begin(), cleaned.end());
  rows_ = last_step ? last_step(std::move(cleaned)) : std::move(cleaned);
}

MARQUETEL_DEFINE_KIND(XP4SystemEventLog, XP4PredictorLog)

XP4SystemEventLog::XP4SystemEventLog(std::string_view text) : XP4PredictorLog(text, nullptr) {}

MARQUETEL_DEFINE_KIND(XP4TrainDataLog, XP4PredictorLog)

XP4TrainDataLog::XP4TrainDataLog(std::string_view text)
    : XP4PredictorLog(text, &adjust_quarter_second_timestamps) {}

// ---- XP4TrainRecordRow, XP4TrainRecordLog ----------------------------------------------------

const std::vector<FieldDef<XP4TrainRecordRow>>& XP4TrainRecordRow::fields() {
  using R = XP4TrainRecordRow;
  constexpr auto I = Conversion::kCoercedInt;
  static const std::vector<FieldDef<R>> defs = {
      {"date_time", &R::date_time, Conversion::kNone, true},
      {"track", &R::track, I},
      {"mdr_status", &R::mdr_status},
      {"det_speed", &R::det_speed, I},
      {"avg_speed", &R::avg_speed, I},
      {"isl_speed", &R::isl_speed, I},
      {"direction", &R::direction},
      {"detect_mode", &R::detect_mode},
      {"actual_warning_time", &R::actual_warning_time, I},
      {"predicted_warning_time", &R::predicted_warning_time, I},
  };
  return defs;
}

namespace detail {

std::string clean_mdr_status(std::string_view raw) {
  static const Regex paren_re(R"(\(\d+\)$)");
  const auto m = paren_re.search(raw);
  if (!m) return std::string(raw);
  std::string out(raw.substr(0, m->start()));
  out.append(raw.substr(m->end()));
  return out;
}

}  // namespace detail

namespace {

bool is_int_column(std::string_view name) {
  return name == "track" || name == "det_speed" || name == "avg_speed" || name == "isl_speed";
}

bool only_valid_int_chars(std::string_view raw) {
  return raw.find_first_not_of(kValidIntChars) == std::string_view::npos;
}

}  // namespace

MARQUETEL_DEFINE_KIND(XP4TrainRecordLog, Marquetel)

XP4TrainRecordLog::XP4TrainRecordLog(std::string_view text)
    : Marquetel(text, HeaderHooks{&ixs_crc_chk_from_lines, &ixs_timezone_from_lines}) {
  const Lines lines = take_lines();
  Parsed parsed = parse_rows(lines);
  // Written newest first; reversed, not sorted, so that the file's own order survives.
  std::reverse(parsed.rows.begin(), parsed.rows.end());
  std::sort(parsed.resets.begin(), parsed.resets.end());
  rows_ = std::move(parsed.rows);
  processor_reset_timestamps_ = std::move(parsed.resets);
  unrecognized_lines_ = std::move(parsed.unrecognized);
  std::tie(used_columns_, unused_columns_) =
      compute_used_unused(rows_, std::set<std::string>{"mdr_status", "track"});
}

Timestamp XP4TrainRecordLog::parse_datetime_to_utc(std::string_view date_str) const {
  return ixs_datetime_to_utc(date_str, timezone_);
}

// Data starts after the first separator line ("-------- -------- -----" at the start of a line),
// or at the first line when there is none. Accepted data lines, first rule that applies:
//   white space only                     skipped
//   contains "Processor Reset"           reset: first 17 characters, stripped; an empty or
//                                        unreadable time drops the line
//   contains "Recording Start"           skipped
//   "MM-DD-YY HH:MM:SS" at the start,    a row; blank columns keep their defaults
//   number columns of " 0-9+-*" only
//   anything else                        unrecognized, kept as written
// Throws ValueError when a row's timestamp has the shape but is no real date and time.
XP4TrainRecordLog::Parsed XP4TrainRecordLog::parse_rows(const Lines& lines) const {
  static const Regex separator_re("^-{8} -{8} -{5}");
  static const Regex datetime_re(R"(^\d{2}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");

  Parsed out;
  std::size_t data_start = 0;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (separator_re.match(lines[i])) {
      data_start = i + 1;
      break;
    }

  FieldInputs inputs;
  for (std::size_t i = data_start; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (is_blank(line)) continue;
    if (take_marker_line(line, timezone_, out.resets)) continue;
    if (!datetime_re.match(line)) {
      out.unrecognized.emplace_back(line);
      continue;
    }

    const text::CharCutter cutter(line);
    inputs.clear();
    inputs.emplace_back("date_time", std::monostate{});
    bool readable = true;
    for (const auto& col : detail::kXP4TrColSlices) {
      const std::string_view raw = cutter.cut(col.start, col.end);
      if (is_int_column(col.name) && !only_valid_int_chars(raw)) {
        readable = false;
        break;
      }
      const std::string_view value = text::strip(raw);
      if (col.name == "direction") {
        if (value.empty()) {
          inputs.emplace_back(col.name, std::monostate{});
        } else {
          inputs.emplace_back(col.name, std::string(value));
        }
      } else if (!value.empty()) {
        if (col.name == "mdr_status") {
          inputs.emplace_back(col.name, detail::clean_mdr_status(value));
        } else {
          inputs.emplace_back(col.name, std::string(value));
        }
      }
    }
    if (!readable) {
      out.unrecognized.emplace_back(line);
      continue;
    }
    inputs.front().second = parse_datetime_to_utc(cutter.cut(0, kResetTimeChars));
    out.rows.push_back(XP4TrainRecordRow::build(inputs));
  }
  return out;
}

}  // namespace marquetel
