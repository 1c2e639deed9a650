// Zones (cctz), timestamps with Python datetime semantics, and a strptime-style reader.

#include "marquetel/time.hpp"

#include <array>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>

#include "detail/regex.hpp"
#include "marquetel/errors.hpp"
#include "marquetel/text.hpp"

namespace marquetel {

// Owned by the table in Zone::load, which removes nothing, so the plain pointer inside a Zone
// stays valid.
struct Zone::Info {
  std::string name;
  cctz::time_zone tz;
};

namespace {

constexpr std::int64_t kMicros = 1'000'000;
// A wall-clock origin without a zone; wall_us_ counts microseconds of local clock time from here.
const cctz::civil_second kEpoch(1970, 1, 1, 0, 0, 0);

// Rounds toward negative infinity, where C++ division truncates toward zero: -1 divided by 1000000
// gives -1, not 0. Times before the epoch depend on this. b must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// For a positive b the result lies in 0..b-1, so -1 microsecond gives 999999, which goes with
// second -1 from floor_div.
std::int64_t floor_mod(std::int64_t a, std::int64_t b) { return a - floor_div(a, b) * b; }

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be in 1..12, as it indexes the table; from_fields checks the month first for this
  // reason.
  return m == 2 && is_leap(y) ? 29 : kDays[static_cast<std::size_t>(m - 1)];
}

// The instant (seconds since the Unix epoch) of a wall-clock time in `tz`, with the offset in
// force before a transition for skipped and repeated times alike.
std::int64_t civil_to_unix_seconds(const cctz::civil_second& cs, const cctz::time_zone& tz) {
  // Where clocks jump from 02:00 to 03:00 as the offset goes from -5 to -4 hours, 02:30 is read
  // with -5 and becomes 07:30 UTC. A repeated time means its first pass, like Python's fold=0.
  const cctz::time_zone::civil_lookup cl = tz.lookup(cs);
  return std::chrono::duration_cast<std::chrono::seconds>(cl.pre.time_since_epoch()).count();
}

// The order carries meaning: the index plus one is the month number, both when formatting and when
// parsing.
constexpr std::array<std::string_view, 12> kMonthAbbr = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 12> kMonthFull = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};
// Starts on Monday because cctz numbers its weekdays from Monday as 0, and format uses that number
// as the index.
constexpr std::array<std::string_view, 7> kDayAbbr = {"Mon", "Tue", "Wed", "Thu",
                                                      "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kDayFull = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                      "Friday", "Saturday", "Sunday"};

}  // namespace

// ---- Zone --------------------------------------------------------------------------------------

Zone::Zone() : Zone(utc()) {}

// Loads a zone on first use and answers later calls from a table kept for the whole program. Each
// name has a single Info. An empty or unknown name throws ZoneNotFoundError.
Zone Zone::load(std::string_view name) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<Info>, std::less<>> zones;
  // Held while loading too, so two threads asking for a new name can't both load it.
  std::lock_guard<std::mutex> lock(mu);
  auto it = zones.find(name);
  if (it != zones.end()) return Zone(it->second.get());
  // Filled outside the table and added only after loading succeeds, so a failed name leaves no
  // entry behind.
  auto info = std::make_unique<Info>();
  info->name = std::string(name);
  // cctz quietly falls back to UTC for an unknown name: its result must be checked.
  if (name.empty() || !cctz::load_time_zone(info->name, &info->tz))
    throw ZoneNotFoundError("No time zone found with key " + std::string(name));
  // Taken before the move below, which leaves info null.
  const Info* raw = info.get();
  zones.emplace(info->name, std::move(info));
  return Zone(raw);
}

Zone Zone::utc() {
  // Looked up once; later calls copy it without taking the lock in load.
  static const Zone utc_zone = load("UTC");
  return utc_zone;
}

const std::string& Zone::name() const noexcept { return info_->name; }
const cctz::time_zone& Zone::tz() const noexcept { return info_->tz; }

// ---- Timestamp ---------------------------------------------------------------------------------

Timestamp::Timestamp(const cctz::civil_second& civil, int microsecond, std::optional<Zone> zone)
    : wall_us_((civil - kEpoch) * kMicros + microsecond), zone_(std::move(zone)) {}

// Checks every field like Python's datetime constructor and throws ValueError for the first bad
// one. The checks are needed because cctz normalizes: month 13 would quietly become January of the
// next year.
Timestamp Timestamp::from_fields(int year, int month, int day, int hour, int minute, int second,
                                 int microsecond, std::optional<Zone> zone) {
  if (year < 1 || year > 9999)
    throw ValueError("year " + std::to_string(year) + " is out of range");
  if (month < 1 || month > 12) throw ValueError("month must be in 1..12");
  // Must follow the month check, since days_in_month indexes a table with the month.
  if (day < 1 || day > days_in_month(year, month))
    throw ValueError("day is out of range for month");
  if (hour < 0 || hour > 23) throw ValueError("hour must be in 0..23");
  if (minute < 0 || minute > 59) throw ValueError("minute must be in 0..59");
  if (second < 0 || second > 59) throw ValueError("second must be in 0..59");
  if (microsecond < 0 || microsecond > 999999) throw ValueError("microsecond must be in 0..999999");
  return Timestamp(cctz::civil_second(year, month, day, hour, minute, second), microsecond,
                   std::move(zone));
}

// Gives the wall clock that zone shows at an instant. The floor split keeps the microseconds
// positive before the epoch: -1 becomes second -1 plus 999999, the last microsecond of the day
// before. The year is not limited to 1..9999 as in from_fields.
Timestamp Timestamp::from_unix_micros(std::int64_t unix_micros, const Zone& zone) {
  const std::int64_t secs = floor_div(unix_micros, kMicros);
  const auto tp =
      std::chrono::time_point_cast<cctz::seconds>(std::chrono::system_clock::time_point{}) +
      cctz::seconds(secs);
  const cctz::civil_second cs = cctz::convert(tp, zone.tz());
  return Timestamp(cs, static_cast<int>(floor_mod(unix_micros, kMicros)), zone);
}

cctz::civil_second Timestamp::civil() const noexcept {
  // The fields are not stored; they are worked out from wall_us_ on each call, which is why
  // isoformat and format keep the result in a local.
  return kEpoch + floor_div(wall_us_, kMicros);
}
int Timestamp::year() const noexcept { return static_cast<int>(civil().year()); }
int Timestamp::month() const noexcept { return civil().month(); }
int Timestamp::day() const noexcept { return civil().day(); }
int Timestamp::hour() const noexcept { return civil().hour(); }
int Timestamp::minute() const noexcept { return civil().minute(); }
int Timestamp::second() const noexcept { return civil().second(); }
int Timestamp::microsecond() const noexcept {
  return static_cast<int>(floor_mod(wall_us_, kMicros));
}

// The instant behind the wall clock. A timestamp without a zone is taken as UTC. With one, the
// zone lookup works in whole seconds and the microseconds are added afterwards.
std::int64_t Timestamp::unix_micros() const {
  if (!zone_) return wall_us_;
  return civil_to_unix_seconds(civil(), zone_->tz()) * kMicros + microsecond();
}

std::int64_t Timestamp::utc_offset_seconds() const {
  if (!zone_) return 0;
  // Wall clock minus instant: 12:00 on the clock for 10:00 UTC gives 7200. The microseconds are
  // the same on both sides and cancel out.
  return floor_div(wall_us_ - unix_micros(), kMicros);
}

// Keeps the instant and changes the wall clock; with_zone does the reverse.
Timestamp Timestamp::in_zone(const Zone& zone) const {
  return from_unix_micros(unix_micros(), zone);
}

// Keeps the wall clock and only swaps or drops the zone, so the instant can change.
Timestamp Timestamp::with_zone(std::optional<Zone> zone) const {
  Timestamp t = *this;
  t.zone_ = std::move(zone);
  return t;
}

// Conversion must come first: dropping the zone before it would make the local clock pass for UTC.
Timestamp Timestamp::to_naive_utc() const { return to_utc().with_zone(std::nullopt); }

// Moves the wall clock, not elapsed time, as Python's timedelta addition does. Adding 24 hours
// across a clock change lands on the same time of day, though 23 or 25 hours really pass.
Timestamp Timestamp::plus_micros(std::int64_t micros) const {
  Timestamp t = *this;
  t.wall_us_ += micros;
  return t;
}

// Returns a minus b. As in Python, two times in one zone are subtracted by wall clock, so a clock
// change between them is not counted; different zones are compared as instants. Mixing times with
// and without a zone throws TypeError.
std::int64_t micros_between(const Timestamp& a, const Timestamp& b) {
  if (a.is_aware() != b.is_aware())
    throw TypeError("can't subtract offset-naive and offset-aware datetimes");
  if (!a.is_aware() || *a.zone_ == *b.zone_) return a.wall_us_ - b.wall_us_;
  return a.unix_micros() - b.unix_micros();
}

bool operator==(const Timestamp& a, const Timestamp& b) {
  // Equality between a time with a zone and one without is false, while ordering them throws, as
  // in Python.
  if (a.is_aware() != b.is_aware()) return false;
  if (!a.is_aware() || *a.zone_ == *b.zone_) return a.wall_us_ == b.wall_us_;
  return a.unix_micros() == b.unix_micros();
}

// Follows the comparison rules of micros_between, including the throw, so a sorted container must
// not mix times with and without a zone.
std::strong_ordering operator<=>(const Timestamp& a, const Timestamp& b) {
  if (a.is_aware() != b.is_aware())
    throw TypeError("can't compare offset-naive and offset-aware datetimes");
  if (!a.is_aware() || *a.zone_ == *b.zone_) return a.wall_us_ <=> b.wall_us_;
  return a.unix_micros() <=> b.unix_micros();
}

std::size_t Timestamp::hash() const noexcept {
  try {
    // Equal timestamps must hash alike. Times from different zones are equal when their instants
    // are, so the instant is hashed, not the wall clock.
    return std::hash<std::int64_t>{}(is_aware() ? unix_micros() : wall_us_);
  } catch (...) {
    // unix_micros() may throw, and an exception leaving a noexcept function would end the program.
    return std::hash<std::int64_t>{}(wall_us_);
  }
}

namespace {

// v must be in 0..99; larger values would give characters that are not digits.
void put2(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// The width counts digits without the sign, so -5 at width 4 gives "-0005". Longer numbers are not
// cut.
void put_padded(std::string& out, long long v, int width) {
  std::string digits = std::to_string(v < 0 ? -v : v);
  if (v < 0) out.push_back('-');
  for (int i = static_cast<int>(digits.size()); i < width; ++i) out.push_back('0');
  out += digits;
}

std::string offset_text(std::int64_t off, bool colon) {
  std::string out;
  // The sign is written first so that the divisions below work on the magnitude: -12600 gives
  // "-03:30", or "-0330" without the colon.
  out.push_back(off < 0 ? '-' : '+');
  if (off < 0) off = -off;
  put2(out, static_cast<int>(off / 3600));
  if (colon) out.push_back(':');
  put2(out, static_cast<int>(off / 60 % 60));
  // Some old local offsets aren't whole minutes; seconds appear only then, as in Python.
  if (off % 60 != 0) {
    if (colon) out.push_back(':');
    put2(out, static_cast<int>(off % 60));
  }
  return out;
}

}  // namespace

std::string Timestamp::isoformat(char sep) const {
  const cctz::civil_second cs = civil();
  std::string out;
  out.reserve(32);
  put_padded(out, cs.year(), 4);
  out.push_back('-');
  put2(out, cs.month());
  out.push_back('-');
  put2(out, cs.day());
  out.push_back(sep);
  put2(out, cs.hour());
  out.push_back(':');
  put2(out, cs.minute());
  out.push_back(':');
  put2(out, cs.second());
  // The fraction is left out when zero and has six digits otherwise: 78 microseconds is written
  // ".000078".
  if (int us = microsecond(); us != 0) {
    out.push_back('.');
    put_padded(out, us, 6);
  }
  if (zone_) out += offset_text(utc_offset_seconds(), true);
  return out;
}

// Expands a subset of strftime with fixed English names, independent of the process locale. An
// unknown directive is copied with its percent sign instead of failing, unlike in compile_format.
std::string Timestamp::format(std::string_view fmt) const {
  const cctz::civil_second cs = civil();
  std::string out;
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    // A lone '%' at the very end has no letter after it and is copied as text.
    if (fmt[i] != '%' || i + 1 == fmt.size()) {
      out.push_back(fmt[i]);
      continue;
    }
    char d = fmt[++i];
    switch (d) {
      case 'Y':
        put_padded(out, cs.year(), 4);
        break;
      case 'y':
        // floor_mod keeps the result in 0..99, as put2 requires, even for a negative year.
        put2(out, static_cast<int>(floor_mod(cs.year(), 100)));
        break;
      case 'm':
        put2(out, cs.month());
        break;
      case 'd':
        put2(out, cs.day());
        break;
      case 'H':
        put2(out, cs.hour());
        break;
      case 'I':
        // Hours 0 and 12 both show as 12; 13 shows as 1.
        put2(out, cs.hour() % 12 == 0 ? 12 : cs.hour() % 12);
        break;
      case 'M':
        put2(out, cs.minute());
        break;
      case 'S':
        put2(out, cs.second());
        break;
      case 'f':
        put_padded(out, microsecond(), 6);
        break;
      case 'p':
        out += cs.hour() < 12 ? "AM" : "PM";
        break;
      case 'b':
        out += kMonthAbbr[static_cast<std::size_t>(cs.month() - 1)];
        break;
      case 'B':
        out += kMonthFull[static_cast<std::size_t>(cs.month() - 1)];
        break;
      case 'a':
        out += kDayAbbr[static_cast<std::size_t>(cctz::get_weekday(cctz::civil_day(cs)))];
        break;
      case 'A':
        out += kDayFull[static_cast<std::size_t>(cctz::get_weekday(cctz::civil_day(cs)))];
        break;
      case 'j':
        put_padded(out, cctz::get_yearday(cctz::civil_day(cs)), 3);
        break;
      case 'z':
        if (zone_) out += offset_text(utc_offset_seconds(), false);
        break;
      case 'Z':
        // Writes the name the zone was loaded under, not an abbreviation such as CET.
        if (zone_) out += zone_->name();
        break;
      case '%':
        out.push_back('%');
        break;
      default:
        out.push_back('%');
        out.push_back(d);
    }
  }
  return out;
}

// Converts local clock fields straight to a timestamp in UTC, with skipped and repeated times
// resolved by civil_to_unix_seconds. The microseconds are simply added, so a value outside
// 0..999999 carries into the seconds.
Timestamp local_to_utc(const cctz::civil_second& civil, int microsecond, const Zone& zone) {
  // UTC has no offset: the instant is its own wall clock, so it needs no breaking into fields.
  static const Timestamp utc_epoch(kEpoch, 0, Zone::utc());
  return utc_epoch.plus_micros(civil_to_unix_seconds(civil, zone.tz()) * kMicros + microsecond);
}

// ---- strptime ----------------------------------------------------------------------------------

namespace {

// Makes a character of the format match only itself, so the '.' in "%S.%f" doesn't match any
// character.
std::string regex_escape(char c) {
  static const std::string_view special = ".^$*+?()[]{}|\\/-#&~";
  if (special.find(c) != std::string_view::npos) return std::string("\\") + c;
  return std::string(1, c);
}

std::string alternatives(const std::array<std::string_view, 12>& names) {
  std::string out = "(";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += '|';
    out += names[i];
  }
  return out + ")";
}

// Builds the same regular expression that Python's strptime builds for a format; `directives`
// receives the directive of each capturing group, in order.
Regex compile_format(std::string_view fmt, std::vector<char>& directives) {
  std::string pattern;
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    // A '%' that ends the format has no directive letter and falls through to be matched
    // literally.
    if (c == '%' && i + 1 < fmt.size()) {
      char d = fmt[++i];
      std::string group;
      switch (d) {
        case 'd':
          // Alternatives are tried from left to right, so the two-digit ones come first; otherwise
          // "12" would first be read as 1. The last one accepts a day padded with a space, which
          // parse strips.
          group = "(3[01]|[12]\\d|0[1-9]|[1-9]| [1-9])";
          break;
        case 'm':
          group = "(1[0-2]|0[1-9]|[1-9])";
          break;
        case 'y':
          group = "(\\d\\d)";
          break;
        case 'Y':
          group = "(\\d\\d\\d\\d)";
          break;
        case 'H':
          group = "(2[0-3]|[0-1]\\d|\\d)";
          break;
        case 'I':
          group = "(1[0-2]|0[1-9]|[1-9])";
          break;
        case 'M':
          group = "([0-5]\\d|\\d)";
          break;
        case 'S':
          // Accepts 60 and 61 as Python's pattern does, but from_fields then refuses them with its
          // own message.
          group = "(6[0-1]|[0-5]\\d|\\d)";
          break;
        case 'f':
          group = "([0-9]{1,6})";
          break;
        case 'p':
          group = "(am|pm)";
          break;
        case 'b':
          group = alternatives(kMonthAbbr);
          break;
        case 'B':
          group = alternatives(kMonthFull);
          break;
        case 'j':
          group = "(36[0-6]|3[0-5]\\d|[12]\\d\\d|0[1-9]\\d|00[1-9]|[1-9]\\d|0[1-9]|[1-9])";
          break;
        case '%':
          pattern += "%";
          // Skips the bookkeeping below: "%%" captures nothing, and recording it would shift the
          // directives of all later groups.
          continue;
        default:
          throw ValueError(std::string("'") + d + "' is a bad directive in format '" +
                           std::string(fmt) + "'");
      }
      pattern += group;
      // Each directive adds exactly one capturing group, so group g + 1 belongs to directives[g].
      // parse relies on this; a helper group in a pattern must not capture.
      directives.push_back(d);
      continue;
    }
    // A run of white space in the format matches one or more spaces of any length in the input.
    // The ASCII test is needed because bytes are looked at singly: 0xA0 inside a longer character
    // would pass for a no-break space.
    if (text::is_space(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80) {
      while (i + 1 < fmt.size() && static_cast<unsigned char>(fmt[i + 1]) < 0x80 &&
             text::is_space(static_cast<unsigned char>(fmt[i + 1])))
        ++i;
      pattern += "\\s+";
      continue;
    }
    pattern += regex_escape(c);
  }
  Regex::Options opts;
  // Lets "JAN" or "Pm" match; parse compares the names without case as well.
  opts.ignore_case = true;
  return Regex(pattern, opts);
}

// Does no checking. Its callers pass matched groups of at most six characters, already known to be
// ASCII, so the value fits an int.
int to_int(std::string_view digits) {
  int v = 0;
  for (char c : digits) v = v * 10 + (c - '0');
  return v;
}

// The month number of an ASCII month name (1-12), or 0.
int month_index(std::string_view name, const std::array<std::string_view, 12>& names) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (text::ascii_iequals(names[i], name)) return static_cast<int>(i) + 1;
  return 0;
}

// Marked noreturn so that parse can go on to use the match without another branch.
[[noreturn]] void throw_no_match(std::string_view input, std::string_view fmt) {
  throw ValueError("time data " + text::py_repr(input) + " does not match format " +
                   text::py_repr(fmt));
}

}  // namespace

// The directives describe the groups of re, so the two must come from the same compile_format
// call.
struct DateTimeFormat::Impl {
  std::string format;
  std::vector<char> directives;  // the directive of each capturing group, in order
  Regex re;
};

DateTimeFormat::DateTimeFormat(std::string_view format) {
  std::vector<char> directives;
  Regex re = compile_format(format, directives);
  // compile_format has to finish first, since it fills directives, which is moved here.
  impl_ = std::make_unique<Impl>(Impl{std::string(format), std::move(directives), std::move(re)});
}

// Defined here because unique_ptr needs the complete Impl to destroy it. A moved-from object has
// no Impl left and can only be assigned to or destroyed.
DateTimeFormat::~DateTimeFormat() = default;
DateTimeFormat::DateTimeFormat(DateTimeFormat&&) noexcept = default;
DateTimeFormat& DateTimeFormat::operator=(DateTimeFormat&&) noexcept = default;

const std::string& DateTimeFormat::format() const noexcept { return impl_->format; }

// Reads input by the compiled format and returns a timestamp without a zone. Values are gathered
// in the loop and combined after it, because directives can come in any order, such as %p before
// %I. Any mismatch or bad value throws ValueError.
Timestamp DateTimeFormat::parse(std::string_view input) const {
  const auto m = impl_->re.match(input);
  if (!m) throw_no_match(input, impl_->format);
  // A match may stop before the end of the input; the leftover gets its own message, as in Python.
  if (m->end() != input.size())
    throw ValueError("unconverted data remains: " + std::string(input.substr(m->end())));
  // Python's defaults for fields the format doesn't mention.
  int year = 1900, month = 1, day = 1, hour = 0, minute = 0, second = 0, micro = 0;
  int hour12 = -1, yday = -1;
  bool pm = false;
  const std::vector<char>& directives = impl_->directives;
  for (std::size_t g = 0; g < directives.size(); ++g) {
    std::string_view v = m->group(static_cast<int>(g) + 1);
    // Group texts hold ASCII digits only where numbers are read: \d under UCP may match other
    // scripts' digits, which Python would also read; logs hold none.
    if (!text::is_ascii(v)) throw_no_match(input, impl_->format);
    switch (directives[g]) {
      case 'd':
        day = to_int(text::strip(v));
        break;
      case 'm':
        month = to_int(v);
        break;
      case 'y':
        year = to_int(v);
        // The usual pivot for two-digit years: 68 becomes 2068 and 69 becomes 1969.
        year += year <= 68 ? 2000 : 1900;
        break;
      case 'Y':
        year = to_int(v);
        break;
      case 'H':
        hour = to_int(v);
        break;
      case 'I':
        hour12 = to_int(v);
        break;
      case 'M':
        minute = to_int(v);
        break;
      case 'S':
        second = to_int(v);
        break;
      case 'f': {
        // Fewer than six digits are the leading ones: ".78" is 780000 microseconds.
        micro = to_int(v);
        for (std::size_t n = v.size(); n < 6; ++n) micro *= 10;
        break;
      }
      case 'p':
        pm = text::ascii_iequals(v, "pm");
        break;
      case 'b':
        month = month_index(v, kMonthAbbr);
        break;
      case 'B':
        month = month_index(v, kMonthFull);
        break;
      case 'j':
        yday = to_int(v);
        break;
    }
  }
  if (hour12 >= 0) {
    hour = hour12;
    if (pm) {
      if (hour != 12) hour += 12;
    } else if (hour == 12) {
      hour = 0;
    }
  }
  // A day of the year replaces month and day. Day 60 is January 1 plus 59 days: February 29 in a
  // leap year, March 1 otherwise.
  if (yday > 0) {
    cctz::civil_day d = cctz::civil_day(year, 1, 1) + (yday - 1);
    // Day 366 of a common year would roll over into the next year.
    if (d.year() != year) throw ValueError("day of year out of range");
    month = d.month();
    day = d.day();
  }
  // The patterns check each field alone; from_fields catches combinations such as April 31.
  return Timestamp::from_fields(year, month, day, hour, minute, second, micro);
}

// Compiles each format once and reuses it. Entries are not removed, so the cache grows with the
// number of distinct formats and suits a small, fixed set.
Timestamp parse_datetime(std::string_view input, std::string_view fmt) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<DateTimeFormat>, std::less<>> cache;
  const DateTimeFormat* compiled = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu);
    auto it = cache.find(fmt);
    // A bad format throws while its object is being built, before the insertion, so nothing is
    // cached and the lock is released.
    if (it == cache.end())
      it = cache.emplace(std::string(fmt), std::make_unique<DateTimeFormat>(fmt)).first;
    // The object stays at its address when the map grows, and no entry is erased, so the pointer
    // can be used after unlocking.
    compiled = it->second.get();
  }
  // Runs outside the lock so that threads don't wait for each other's parsing. Several may use one
  // object at a time, so parse must not change shared state.
  return compiled->parse(input);
}

}  // namespace marquetel
