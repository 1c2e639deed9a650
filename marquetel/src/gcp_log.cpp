// Parsers of the four GCP logs (event, stat, train history, train move history report); the line
// layouts are in gcp_log.hpp.
//
// Damaged input, decided here once for every GCP log:
//   - a table line that cannot be read becomes an unrecognized line and parsing goes on, because
//     one garbled line on a unit's printout must not cost the maintainer the rest of the log;
//   - a header date that cannot be read (event "Log pulled on", "From", "To"; train history
//     creation date and time) fails the whole log: a log whose own dates are wrong is not trusted;
//   - a stat line of row shape whose date or time is impossible fails the whole log, since the
//     shape says the line *is* a row and the clock of the unit is then in doubt;
//   - only our ValueError is caught per line; any other error (zone database, PCRE2) propagates.
#include "marquetel/gcp_log.hpp"

#include <algorithm>
#include <cctype>
#include <string>
#include <unordered_map>
#include <utility>

#include "detail/gcp_log.hpp"
#include "detail/regex.hpp"
#include "marquetel/errors.hpp"
#include "marquetel/text.hpp"

namespace marquetel {
namespace {

using text::strip;

constexpr std::string_view kEventFormat = "%d-%b-%Y %H:%M:%S";
constexpr std::string_view kStatFormat = "%d%b%y %H:%M:%S";
constexpr std::string_view kTrainHistoryFormat = "%d-%b-%Y %H:%M:%S";
constexpr std::string_view kCreationFormat = "%b %d %Y %H:%M:%S";
constexpr std::string_view kCreationFormat12h = "%b %d %Y %I:%M:%S %p";
constexpr std::string_view kTrainMoveFormat = "%d-%b-%y %H:%M:%S";

bool starts_with(std::string_view s, std::string_view prefix) noexcept {
  return s.substr(0, prefix.size()) == prefix;
}

// Builds a GCPInfoMap: first place of a key, last value. The index keeps a long header (or a
// table read as header when its heading is missing) linear.
class InfoMapBuilder {
 public:
  void set(std::string_view key, std::string_view value) {
    auto [it, inserted] = index_.try_emplace(std::string(key), map_.size());
    if (inserted) {
      map_.emplace_back(key, value);
    } else {
      map_[it->second].second.assign(value);
    }
  }
  GCPInfoMap take() { return std::move(map_); }

 private:
  GCPInfoMap map_;
  std::unordered_map<std::string, std::size_t> index_;
};

// The wall-clock time of `naive` with `micros`, labelled with `tz` as written.
Timestamp label(const Timestamp& naive, int micros, const Zone& tz) {
  return Timestamp(naive.civil(), micros, tz);
}

// 1970-01-01 00:00:00 on the log's own clock (the Unix epoch only in UTC).
Timestamp local_epoch(const Zone& tz) { return Timestamp(cctz::civil_second(1970, 1, 1), 0, tz); }

// A code point's value at the front of `s` (which must not be empty) and its length in bytes.
std::pair<char32_t, std::size_t> first_code_point(std::string_view s) {
  std::size_t len = 0;
  const char32_t c = text::next_char(s, len);
  return {c, len};
}

bool ascii_ieq(char a, char b) noexcept { return text::ascii_lower(a) == text::ascii_lower(b); }

// True when the lower-cased line contains "time zone".
bool mentions_time_zone(std::string_view line) {
  constexpr std::string_view kNeedle = "time zone";
  if (!text::is_ascii(line)) return text::to_lower(line).find(kNeedle) != std::string::npos;
  auto it = std::search(line.begin(), line.end(), kNeedle.begin(), kNeedle.end(), ascii_ieq);
  return it != line.end();
}

std::string join_words(const std::vector<std::string_view>& words, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (i > from) out += ' ';
    out += words[i];
  }
  return out;
}

std::optional<std::int64_t> to_int(std::string_view s) { return coerce_int(Value(std::string(s))); }

// ---- stat rows
// -----------------------------------------------------------------------------------

// The stat row shape, up to the message. The message part "(.+?)\s*$" is finished by hand in
// stat_message(): as a pattern it backtracks quadratically over long runs of blanks.
const Regex& stat_row_re() {
  static const Regex re(
      R"(^([0-9A-Fa-f]{3})\s+(\d{2}[A-Z]{3}\d{2})\s+(\d{2}:\d{2}:\d{2})\.(\d)\s{2}(.+))");
  return re;
}

// The message of a stat row from everything after the two white-space characters (never
// empty): that text without trailing white space, or, when it is all white space, its first
// character.
std::string_view stat_message(std::string_view tail) {
  std::string_view msg = text::rstrip(tail);
  if (!msg.empty()) return msg;
  return tail.substr(0, first_code_point(tail).second);
}

int two_digits(std::string_view s, std::size_t at) noexcept {
  char a = s[at], b = s[at + 1];
  if (a < '0' || a > '9' || b < '0' || b > '9') return -1;
  return (a - '0') * 10 + (b - '0');
}

// "DDMMMYY" and "HH:MM:SS" in plain ASCII that surely form a real date-time; nullopt for anything
// else, which then goes to the general reader (and its error messages).
std::optional<cctz::civil_second> quick_stat_civil(std::string_view date, std::string_view time) {
  static constexpr std::string_view kMonths = "JANFEBMARAPRMAYJUNJULAUGSEPOCTNOVDEC";
  if (date.size() != 7 || time.size() != 8 || time[2] != ':' || time[5] != ':') return std::nullopt;
  int day = two_digits(date, 0), yy = two_digits(date, 5);
  int hour = two_digits(time, 0), minute = two_digits(time, 3), second = two_digits(time, 6);
  std::size_t m = kMonths.find(date.substr(2, 3));
  if (day < 1 || yy < 0 || m == std::string_view::npos || m % 3 != 0) return std::nullopt;
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59)
    return std::nullopt;
  int year = yy <= 68 ? 2000 + yy : 1900 + yy;
  int month = static_cast<int>(m / 3) + 1;
  cctz::civil_day d(year, month, day);
  if (d.month() != month || d.day() != day) return std::nullopt;  // past the month's end
  return cctz::civil_second(year, month, day, hour, minute, second);
}

// ---- event log
// -----------------------------------------------------------------------------------

constexpr text::Column kEventDateTime{6, 29, "date_time"};
constexpr text::Column kEventCardSlot{66, 77, "card_slot"};
constexpr text::Column kEventType{79, 84, "entry_type"};
constexpr text::Column kEventEntryText{86, text::npos, "entry_text"};

const Regex& event_dt_re() {
  static const Regex re(R"((\d{2}-[A-Za-z]{3}-\d{4}\s+\d{2}:\d{2}:\d{2})\.(\d{2}))");
  return re;
}

// The zone named on the first line that mentions "time zone" in key : value form. That line
// decides even when its value is no zone name we know (UTC then).
Zone event_timezone_from_lines(const Lines& lines) {
  for (std::string_view line : lines) {
    if (!mentions_time_zone(line)) continue;
    if (auto kv = detail::gcp::match_kv(line)) return detail::gcp::parse_tz_name(kv->value);
  }
  return Zone::utc();
}

Timestamp read_event_header_datetime(std::string_view s, const Zone& tz) {
  return parse_datetime(s, kEventFormat).with_zone(tz);
}

struct EventHeader {
  GCPInfoMap site_info;
  GCPInfoMap software_info;
  std::pair<Timestamp, Timestamp> report_period;
  Timestamp log_pulled_on;
  std::size_t data_start = 0;
};

// One pass over the header, each line tested with case against these prefixes, first hit wins:
//   "Log pulled on"       the rest after 13 characters, stripped, is the pull time (else throws)
//   "Site Information"    a key-value block from the next line replaces site_info
//   "Non-Vital Software"  likewise for software_info
//   "From" / "To"         in key : value form with the key exactly "From" / "To": the value is the
//                         report start / end (else throws). "Total Entries : 57" is no "To".
//   "====" with "  "      the rule line: the table starts on the next line
// The line that ends a block is tested in its turn, so a heading right after a block still counts.
// Any other line is passed over. Without a rule line there is no table.
EventHeader parse_event_header(const Lines& lines, const Zone& tz) {
  EventHeader h;
  h.data_start = lines.size();
  std::optional<Timestamp> start, end, pulled;
  std::size_t i = 0;
  while (i < lines.size()) {
    std::string_view line = lines[i];
    if (starts_with(line, "Log pulled on")) {
      pulled = read_event_header_datetime(strip(line.substr(13)), tz);
      ++i;
    } else if (starts_with(line, "Site Information")) {
      std::tie(h.site_info, i) = detail::gcp::parse_kv_block(lines, i + 1);
    } else if (starts_with(line, "Non-Vital Software")) {
      std::tie(h.software_info, i) = detail::gcp::parse_kv_block(lines, i + 1);
    } else if (starts_with(line, "From")) {
      auto kv = detail::gcp::match_kv(line);
      if (kv && kv->key == "From") start = read_event_header_datetime(kv->value, tz);
      ++i;
    } else if (starts_with(line, "To")) {
      auto kv = detail::gcp::match_kv(line);
      if (kv && kv->key == "To") end = read_event_header_datetime(kv->value, tz);
      ++i;
    } else if (starts_with(line, "====") && line.find("  ") != std::string_view::npos) {
      h.data_start = i + 1;
      break;
    } else {
      ++i;
    }
  }
  Timestamp epoch = local_epoch(tz);
  h.log_pulled_on = pulled.value_or(epoch);
  // A half-given period is no period.
  h.report_period = start && end ? std::make_pair(*start, *end) : std::make_pair(epoch, epoch);
  return h;
}

// The date-time of an event line from its columns 6 to 28, unstripped; nullopt when the pattern
// is not there. Throws ValueError for an impossible date or time.
std::optional<Timestamp> find_event_datetime(std::string_view s, const Zone& tz) {
  auto m = event_dt_re().search(s);
  if (!m) return std::nullopt;
  std::string_view hundredths = m->group(2);
  auto h = text::parse_int(hundredths);
  // \d also takes digits of other scripts, which plain parsing does not read.
  if (!h || hundredths.size() != 2) {
    throw ValueError("Cannot parse event datetime: " + text::py_repr(s));
  }
  static const DateTimeFormat event_format(kEventFormat);
  return label(event_format.parse(m->group(1)), static_cast<int>(*h) * 10000, tz);
}

// Table lines from the line after the rule:
//   white space only                      passed over
//   a date-time in columns 6 to 28        a row (card/slot, type and entry text may be empty)
//   anything else, or an impossible date  an unrecognized line, kept unchanged
void parse_event_rows(const Lines& lines, std::size_t from, const Zone& tz,
                      std::vector<GCPEventRow>& rows, std::vector<std::string>& unrecognized) {
  for (std::size_t i = from; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (strip(line).empty()) continue;
    const text::CharCutter cutter(line);
    std::optional<Timestamp> dt;
    try {
      dt = find_event_datetime(cutter.cut(kEventDateTime), tz);
    } catch (const ValueError&) {
      dt.reset();
    }
    if (!dt) {
      unrecognized.emplace_back(line);
      continue;
    }
    GCPEventRow row;
    row.date_time = *dt;
    row.card_slot = strip(cutter.cut(kEventCardSlot));
    row.entry_type = strip(cutter.cut(kEventType));
    if (cutter.length() > static_cast<std::size_t>(kEventEntryText.start))
      row.entry_text = strip(cutter.cut(kEventEntryText));
    rows.push_back(std::move(row));
  }
}

// ---- train history log
// ---------------------------------------------------------------------------

constexpr text::Column kHistDateTime{0, 20, "date_time"};
constexpr text::Column kHistTrack{21, 24, "track"};
constexpr text::Column kHistWarnTime{25, 38, "warn_time"};
constexpr text::Column kHistDetSpeed{40, 51, "det_speed"};
constexpr text::Column kHistIslSpeed{52, 63, "isl_speed"};
constexpr text::Column kHistAvgSpeed{64, 75, "avg_speed"};

constexpr std::string_view kCreationDate = "Creation Date:";
constexpr std::string_view kCreationTime = "Creation Time:";

const Regex& history_row_re() {
  static const Regex re(R"(^\d{2}-[A-Za-z]{3}-\d{4}\s+\d{2}:\d{2}:\d{2})");
  return re;
}

const Regex& clock_time_re() {
  static const Regex re(R"((\d{1,2}:\d{2}:\d{2}))");
  return re;
}

// The zone named by the last word of the first "Creation Time:" line (raw prefix, with case);
// a time as last word, or no word, gives UTC.
Zone history_timezone_from_lines(const Lines& lines) {
  for (std::string_view line : lines) {
    if (!starts_with(line, kCreationTime)) continue;
    auto words = text::split_ws(line.substr(kCreationTime.size()));
    return detail::gcp::parse_tz_name(words.empty() ? std::string_view() : words.back());
  }
  return Zone::utc();
}

// "AM" or "PM" in any case right after the clock time (white space between allowed), ending
// there or followed by a character that is no letter or digit; "" when there is none.
std::string_view am_pm_after(std::string_view rest) {
  rest = text::lstrip(rest);
  if (rest.size() < 2) return {};
  char a = rest[0], m = rest[1];
  if (!(ascii_ieq(a, 'a') || ascii_ieq(a, 'p')) || !ascii_ieq(m, 'm')) return {};
  if (rest.size() > 2) {
    auto c = static_cast<unsigned char>(rest[2]);
    if (c < 0x80 ? std::isalnum(c) != 0 : !text::is_space(first_code_point(rest.substr(2)).first))
      return {};
  }
  return rest.substr(0, 2);
}

struct HistoryHeader {
  GCPInfoMap site_info;
  Timestamp creation_datetime;
};

// Header lines from the top, first hit wins (raw prefixes, with case):
//   "Creation Date:"     the stripped rest is the date text (a later line replaces it)
//   "Creation Time:"     the first H:MM:SS in it is the time text, with an AM/PM marker after it
//                        when there is one; a line without a time changes nothing
//   "Train History Log"  the header ends
//   key : value          a site_info entry
// A date text of at least four words ("Mon Mar 11 2024") loses its first word and is read with
// the time; fewer words leave the default. Throws ValueError when that text does not read.
HistoryHeader parse_history_header(const Lines& lines, const Zone& tz) {
  InfoMapBuilder site;
  std::string_view date_text, time_text, marker;
  for (std::string_view line : lines) {
    if (starts_with(line, kCreationDate)) {
      date_text = strip(line.substr(kCreationDate.size()));
    } else if (starts_with(line, kCreationTime)) {
      std::string_view rest = strip(line.substr(kCreationTime.size()));
      if (auto m = clock_time_re().search(rest)) {
        time_text = m->group(1);
        marker = am_pm_after(rest.substr(m->end(1)));
      }
    } else if (starts_with(line, "Train History Log")) {
      break;
    } else if (auto kv = detail::gcp::match_kv(line)) {
      site.set(kv->key, kv->value);
    }
  }
  HistoryHeader h{site.take(), local_epoch(tz)};
  if (date_text.empty() || time_text.empty()) return h;
  auto words = text::split_ws(date_text);
  if (words.size() < 4) return h;
  std::string joined = join_words(words, 1) + ' ' + std::string(time_text);
  // A marker puts the time on the 12-hour clock: "2:05:09 PM" is 14:05:09.
  if (!marker.empty()) joined += ' ' + std::string(marker);
  h.creation_datetime =
      parse_datetime(joined, marker.empty() ? kCreationFormat : kCreationFormat12h).with_zone(tz);
  return h;
}

// The index after the heading line and the line under it, or 0 without a heading.
std::size_t table_start(const Lines& lines) {
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (starts_with(strip(lines[i]), "Date/Time")) return i + 2;
  return 0;
}

struct RawHistoryRow {
  Timestamp date_time;
  std::string_view track, warn_time, det_speed, isl_speed, avg_speed;
};

// Table lines from the start to the end of the text:
//   white space only                                     passed over
//   not starting dd-Mon-yyyy<ws>HH:MM:SS                 unrecognized
//   columns 0 to 19 not a real date-time ("31-Feb-2024") unrecognized
//   otherwise                                            a raw row of stripped column texts
void parse_history_rows(const Lines& lines, const Zone& tz, std::vector<RawHistoryRow>& raw,
                        std::vector<std::string>& unrecognized) {
  for (std::size_t i = table_start(lines); i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (strip(line).empty()) continue;
    if (!history_row_re().match(line)) {
      unrecognized.emplace_back(line);
      continue;
    }
    const text::CharCutter cutter(line);
    RawHistoryRow r;
    try {
      r.date_time = detail::gcp::parse_train_history_datetime(cutter.cut(kHistDateTime), tz);
    } catch (const ValueError&) {
      unrecognized.emplace_back(line);
      continue;
    }
    r.track = strip(cutter.cut(kHistTrack));
    r.warn_time = strip(cutter.cut(kHistWarnTime));
    r.det_speed = strip(cutter.cut(kHistDetSpeed));
    r.isl_speed = strip(cutter.cut(kHistIslSpeed));
    r.avg_speed = strip(cutter.cut(kHistAvgSpeed));
    raw.push_back(r);
  }
}

// The unit prints a passage over two consecutive lines of the same time and track (compared as
// written: "01" is not "1"), the second giving the second island speed. Pairs are taken greedily
// from the top; times compare by wall clock, so the two 02:30 and 03:30 of a spring-forward
// night stay apart. The result is oldest first.
std::vector<GCPTrainHistoryRow> merge_and_reverse(const std::vector<RawHistoryRow>& raw) {
  std::vector<GCPTrainHistoryRow> rows;
  rows.reserve(raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    const RawHistoryRow& r = raw[i];
    GCPTrainHistoryRow row;
    row.date_time = r.date_time;
    row.track = to_int(r.track);
    row.warn_time = to_int(r.warn_time);
    row.det_speed = to_int(r.det_speed);
    row.isl_speed = to_int(r.isl_speed);
    row.avg_speed = to_int(r.avg_speed);
    if (i + 1 < raw.size() && raw[i + 1].date_time == r.date_time && raw[i + 1].track == r.track) {
      row.isl_speed_2 = to_int(raw[i + 1].isl_speed);
      i += 2;
    } else {
      i += 1;
    }
    rows.push_back(std::move(row));
  }
  std::reverse(rows.begin(), rows.end());
  return rows;
}

// ---- train move log
// ------------------------------------------------------------------------------

constexpr text::Column kMoveDateTime{0, 18, "date_time"};
constexpr text::Column kMoveTrack{19, 22, "track"};
constexpr text::Column kMoveWarnTime{23, 28, "warn_time"};
constexpr text::Column kMoveType{29, 34, "move_type"};
constexpr text::Column kMoveDetSpeed{35, 40, "det_speed"};
constexpr text::Column kMoveAvgSpeed{41, 46, "avg_speed"};
constexpr text::Column kMoveIslSpeed{47, 52, "isl_speed"};
constexpr text::Column kMoveRoute{53, text::npos, "route"};

const Regex& move_row_re() {
  static const Regex re(R"(^\d{2}-[A-Za-z]{3}-\d{2}\s+\d{2}:\d{2}:\d{2})");
  return re;
}

// Key : value lines up to the first line whose stripped text starts with "Date/Time".
GCPInfoMap parse_move_header(const Lines& lines) {
  InfoMapBuilder site;
  for (std::string_view line : lines) {
    if (starts_with(strip(line), "Date/Time")) break;
    if (auto kv = detail::gcp::match_kv(line)) site.set(kv->key, kv->value);
  }
  return site.take();
}

// Table lines from the start, in this order:
//   white space only, or holding "Train History Log File"   the table ends
//   not starting dd-Mon-yy<ws>HH:MM:SS                      unrecognized
//   columns 0 to 17 not a real date-time ("31-Apr-24")      unrecognized
//   otherwise                                               a record; route empty -> null
void parse_move_rows(const Lines& lines, const Zone& tz, std::vector<GCPTrainMoveRow>& rows,
                     std::vector<std::string>& unrecognized) {
  for (std::size_t i = table_start(lines); i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (strip(line).empty()) break;
    if (line.find("Train History Log File") != std::string_view::npos) break;
    if (!move_row_re().match(line)) {
      unrecognized.emplace_back(line);
      continue;
    }
    const text::CharCutter cutter(line);
    GCPTrainMoveRow row;
    try {
      row.date_time = detail::gcp::parse_train_move_datetime(cutter.cut(kMoveDateTime), tz);
    } catch (const ValueError&) {
      unrecognized.emplace_back(line);
      continue;
    }
    row.track = to_int(strip(cutter.cut(kMoveTrack)));
    row.warn_time = to_int(strip(cutter.cut(kMoveWarnTime)));
    row.move_type = strip(cutter.cut(kMoveType));
    row.det_speed = to_int(strip(cutter.cut(kMoveDetSpeed)));
    row.avg_speed = to_int(strip(cutter.cut(kMoveAvgSpeed)));
    row.isl_speed = to_int(strip(cutter.cut(kMoveIslSpeed)));
    std::string_view route = strip(cutter.cut(kMoveRoute));
    if (!route.empty()) row.route = std::string(route);
    rows.push_back(std::move(row));
  }
}

}  // namespace

// ---- records
// -------------------------------------------------------------------------------------

const std::vector<FieldDef<GCPEventRow>>& GCPEventRow::fields() {
  static const std::vector<FieldDef<GCPEventRow>> defs = {
      {"date_time", &GCPEventRow::date_time, Conversion::kNone, true},
      {"card_slot", &GCPEventRow::card_slot, Conversion::kNone, true},
      {"entry_type", &GCPEventRow::entry_type, Conversion::kNone, true},
      {"entry_text", &GCPEventRow::entry_text, Conversion::kNone, true},
  };
  return defs;
}

const std::vector<FieldDef<GCPStatRow>>& GCPStatRow::fields() {
  static const std::vector<FieldDef<GCPStatRow>> defs = {
      {"date_time", &GCPStatRow::date_time, Conversion::kNone, true},
      {"message", &GCPStatRow::message, Conversion::kNone, true},
  };
  return defs;
}

const std::vector<FieldDef<GCPTrainHistoryRow>>& GCPTrainHistoryRow::fields() {
  using R = GCPTrainHistoryRow;
  static const std::vector<FieldDef<R>> defs = {
      {"date_time", &R::date_time, Conversion::kNone, true},
      {"track", &R::track, Conversion::kCoercedInt},
      {"warn_time", &R::warn_time, Conversion::kCoercedInt},
      {"det_speed", &R::det_speed, Conversion::kCoercedInt},
      {"isl_speed", &R::isl_speed, Conversion::kCoercedInt},
      {"avg_speed", &R::avg_speed, Conversion::kCoercedInt},
      {"isl_speed_2", &R::isl_speed_2, Conversion::kCoercedInt},
  };
  return defs;
}

const std::vector<FieldDef<GCPTrainMoveRow>>& GCPTrainMoveRow::fields() {
  using R = GCPTrainMoveRow;
  static const std::vector<FieldDef<R>> defs = {
      {"date_time", &R::date_time, Conversion::kNone, true},
      {"track", &R::track, Conversion::kCoercedInt},
      {"warn_time", &R::warn_time, Conversion::kCoercedInt},
      {"move_type", &R::move_type, Conversion::kNone, true},
      {"det_speed", &R::det_speed, Conversion::kCoercedInt},
      {"avg_speed", &R::avg_speed, Conversion::kCoercedInt},
      {"isl_speed", &R::isl_speed, Conversion::kCoercedInt},
      {"route", &R::route, Conversion::kNone},
  };
  return defs;
}

// ---- shared readers
// ------------------------------------------------------------------------------

namespace detail::gcp {

Zone parse_tz_name(std::string_view tz_name) {
  std::string key = text::to_lower(strip(tz_name));
  for (const auto& [name, zone] : TZ_MAP)
    if (key == name) return load_zone(zone);
  return Zone::utc();
}

std::optional<KeyValue> match_kv(std::string_view line) noexcept {
  // The first colon that has a character before it; it must also have one after it. A later
  // colon cannot do better: it would have the same text before it up to the first one.
  std::size_t colon = line.find(':', 1);
  if (colon == std::string_view::npos || colon + 1 >= line.size()) return std::nullopt;
  return KeyValue{strip(line.substr(0, colon)), strip(line.substr(colon + 1))};
}

std::pair<GCPInfoMap, std::size_t> parse_kv_block(const Lines& lines, std::size_t start) {
  std::size_t i = start;
  while (i < lines.size() && starts_with(lines[i], "=")) ++i;
  InfoMapBuilder block;
  for (; i < lines.size(); ++i) {
    auto kv = match_kv(lines[i]);
    if (!kv) break;
    block.set(kv->key, kv->value);
  }
  return {block.take(), i};
}

Timestamp parse_event_datetime(std::string_view s, const Zone& tz) {
  if (auto dt = find_event_datetime(s, tz)) return *dt;
  throw ValueError("Cannot parse event datetime: " + text::py_repr(s));
}

Timestamp parse_stat_datetime(std::string_view date_str, std::string_view time_str,
                              std::string_view decisecond, const Zone& tz) {
  auto tenths = text::parse_int(decisecond);
  if (!tenths || *tenths < 0 || *tenths > 9 || decisecond.size() != 1) {
    throw ValueError("invalid tenths of a second in stat row: " + text::py_repr(decisecond));
  }
  int micros = static_cast<int>(*tenths) * 100000;
  if (auto civil = quick_stat_civil(date_str, time_str)) return Timestamp(*civil, micros, tz);
  std::string joined = std::string(date_str) + ' ' + std::string(time_str);
  return label(parse_datetime(joined, kStatFormat), micros, tz);
}

Timestamp parse_train_history_datetime(std::string_view s, const Zone& tz) {
  static const DateTimeFormat history_format(kTrainHistoryFormat);
  return history_format.parse(strip(s)).with_zone(tz);
}

Timestamp parse_train_move_datetime(std::string_view s, const Zone& tz) {
  static const DateTimeFormat move_format(kTrainMoveFormat);
  return move_format.parse(strip(s)).with_zone(tz);
}

}  // namespace detail::gcp

// ---- log classes
// ---------------------------------------------------------------------------------

MARQUETEL_DEFINE_KIND(GCPEventLog, Marquetel)
MARQUETEL_DEFINE_KIND(GCPStatLog, Marquetel)
MARQUETEL_DEFINE_KIND(GCPTrainHistoryLog, Marquetel)
MARQUETEL_DEFINE_KIND(GCPTrainMoveLog, Marquetel)

GCPEventLog::GCPEventLog(std::string_view log_str)
    : Marquetel(log_str, HeaderHooks{&no_crc_chk_from_lines, &event_timezone_from_lines}) {
  Lines lines = take_lines();
  EventHeader h = parse_event_header(lines, timezone_);
  site_info_ = std::move(h.site_info);
  software_info_ = std::move(h.software_info);
  report_period_ = h.report_period;
  log_pulled_on_ = h.log_pulled_on;
  std::vector<std::string> unrecognized;
  parse_event_rows(lines, h.data_start, timezone_, rows_, unrecognized);
  unrecognized_lines_ = std::move(unrecognized);
}

GCPStatLog::GCPStatLog(std::string_view log_str)
    : Marquetel(log_str, HeaderHooks{&no_crc_chk_from_lines, nullptr}) {
  std::vector<std::string> unrecognized;
  for (std::string_view line : take_lines()) {
    std::string_view stripped = strip(line);
    if (stripped.empty()) continue;
    // Whatever the unit printed after its buffer ended is left over from an older buffer.
    if (stripped == "END OF BUFFER") break;
    auto m = stat_row_re().match(line);
    if (!m) {
      unrecognized.emplace_back(line);
      continue;
    }
    GCPStatRow row;
    row.date_time =
        detail::gcp::parse_stat_datetime(m->group(2), m->group(3), m->group(4), timezone_);
    row.message = stat_message(m->group(5));
    rows_.push_back(std::move(row));
  }
  unrecognized_lines_ = std::move(unrecognized);
}

GCPTrainHistoryLog::GCPTrainHistoryLog(std::string_view log_str)
    : Marquetel(log_str, HeaderHooks{&no_crc_chk_from_lines, &history_timezone_from_lines}) {
  Lines lines = take_lines();
  HistoryHeader h = parse_history_header(lines, timezone_);
  site_info_ = std::move(h.site_info);
  creation_datetime_ = h.creation_datetime;
  std::vector<RawHistoryRow> raw;
  std::vector<std::string> unrecognized;
  parse_history_rows(lines, timezone_, raw, unrecognized);
  unrecognized_lines_ = std::move(unrecognized);
  rows_ = merge_and_reverse(raw);
  std::tie(used_columns_, unused_columns_) =
      compute_used_unused(rows_, {"date_time", "track", "warn_time"});
}

GCPTrainMoveLog::GCPTrainMoveLog(std::string_view log_str)
    : Marquetel(log_str, HeaderHooks{&no_crc_chk_from_lines, nullptr}) {
  Lines lines = take_lines();
  site_info_ = parse_move_header(lines);
  std::vector<std::string> unrecognized;
  parse_move_rows(lines, timezone_, rows_, unrecognized);
  unrecognized_lines_ = std::move(unrecognized);
  std::reverse(rows_.begin(), rows_.end());
  std::tie(used_columns_, unused_columns_) =
      compute_used_unused(rows_, {"track", "move_type", "warn_time"});
}

}  // namespace marquetel
