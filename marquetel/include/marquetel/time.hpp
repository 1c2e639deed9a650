// Time zones and timestamps.
//
// `Zone` is an IANA zone loaded by name (cctz). `Timestamp` is a civil date-time with microseconds
// and an optional zone, with Python datetime semantics:
//   - naive (no zone) or aware (a zone);
//   - two aware timestamps in the same zone compare by wall clock, in different zones by instant;
//     naive ones compare by wall clock; comparing naive with aware is a TypeError;
//   - adding a duration moves the wall clock (no zone arithmetic), as Python does.
// Local wall-clock time becomes UTC with the offset in force *before* a transition, for skipped and
// repeated times alike (02:30 on 2024-03-10 in US/Eastern is 07:30Z).
#pragma once

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>

#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace marquetel {

// A loaded IANA zone. Cheap to copy; zones with the same name are the same zone.
class Zone {
 public:
  // The zone "UTC".
  Zone();
  // Throws ZoneNotFoundError when the IANA database does not hold `name`.
  static Zone load(std::string_view name);
  static Zone utc();

  const std::string& name() const noexcept;
  const cctz::time_zone& tz() const noexcept;
  bool operator==(const Zone& other) const noexcept { return info_ == other.info_; }

 private:
  struct Info;
  explicit Zone(const Info* info) : info_(info) {}
  const Info* info_;  // interned for the life of the program
};

// Shorthand for Zone::load.
inline Zone load_zone(std::string_view name) { return Zone::load(name); }

class Timestamp {
 public:
  Timestamp() = default;  // 1970-01-01T00:00:00, naive
  // A wall-clock time, naive or in `zone`. Requires 0 <= microsecond < 1'000'000.
  Timestamp(const cctz::civil_second& civil, int microsecond = 0,
            std::optional<Zone> zone = std::nullopt);
  // Checked construction from fields: throws ValueError for an impossible date or time.
  static Timestamp from_fields(int year, int month, int day, int hour = 0, int minute = 0,
                               int second = 0, int microsecond = 0,
                               std::optional<Zone> zone = std::nullopt);
  // The instant `unix_micros` (microseconds since 1970-01-01T00:00:00Z) shown in `zone`.
  static Timestamp from_unix_micros(std::int64_t unix_micros, const Zone& zone);

  cctz::civil_second civil() const noexcept;
  int year() const noexcept;
  int month() const noexcept;
  int day() const noexcept;
  int hour() const noexcept;
  int minute() const noexcept;
  int second() const noexcept;
  int microsecond() const noexcept;
  const std::optional<Zone>& zone() const noexcept { return zone_; }
  bool is_aware() const noexcept { return zone_.has_value(); }

  // Microseconds since 1970-01-01T00:00:00 on the wall clock (no zone applied).
  std::int64_t wall_micros() const noexcept { return wall_us_; }
  // The instant in microseconds since the Unix epoch; a naive timestamp is taken as UTC.
  std::int64_t unix_micros() const;
  // UTC offset in seconds of this wall-clock time in its zone (pre-transition rule); 0 if naive.
  std::int64_t utc_offset_seconds() const;

  // The same instant in another zone (a naive timestamp is taken as UTC).
  Timestamp in_zone(const Zone& zone) const;
  Timestamp to_utc() const { return in_zone(Zone::utc()); }
  // The same wall clock with another zone, or none (Python's replace(tzinfo=...)).
  Timestamp with_zone(std::optional<Zone> zone) const;
  // The instant in UTC with the zone dropped (how the database stores time).
  Timestamp to_naive_utc() const;

  // Wall-clock arithmetic, as Python's datetime + timedelta.
  Timestamp plus_micros(std::int64_t micros) const;
  // a - b in microseconds: wall clock when both share a zone (or are naive), else by instant.
  friend std::int64_t micros_between(const Timestamp& a, const Timestamp& b);

  // Python isoformat(): "YYYY-MM-DDTHH:MM:SS[.ffffff][+HH:MM]" (sep is 'T' unless given).
  std::string isoformat(char sep = 'T') const;
  // Python strftime for %Y %m %d %H %M %S %f %y %b %p %I %% and literal text.
  std::string format(std::string_view fmt) const;

  friend bool operator==(const Timestamp& a, const Timestamp& b);
  friend std::strong_ordering operator<=>(const Timestamp& a, const Timestamp& b);
  // Consistent with ==: equal timestamps hash alike.
  std::size_t hash() const noexcept;

 private:
  std::int64_t wall_us_ = 0;
  std::optional<Zone> zone_;
};

struct TimestampHash {
  std::size_t operator()(const Timestamp& t) const noexcept { return t.hash(); }
};

// Local wall-clock time in `zone` to the same instant carrying UTC, with the pre-transition offset.
Timestamp local_to_utc(const cctz::civil_second& civil, int microsecond, const Zone& zone);

// A date-time read with Python strptime semantics. Directives: %d %m %y %Y %H %I %M %S %f %p %b %B
// %j %%. Numbers take one or two digits where Python allows (%Y four, %f one to six), %b/%B/%p are
// case-insensitive, a run of white space in the format matches a run of one or more white-space
// characters, every other character matches itself, and the whole text must be consumed.
// Throws ValueError when the text does not match the format or the values form no real date/time.
// The result is naive.
Timestamp parse_datetime(std::string_view text, std::string_view format);

// A strptime format compiled once, for reading many texts with it (keep it in a function-local
// static). parse(text) reads exactly as parse_datetime(text, format) does and throws the same
// errors; the constructor throws ValueError for a bad directive.
class DateTimeFormat {
 public:
  explicit DateTimeFormat(std::string_view format);
  ~DateTimeFormat();
  DateTimeFormat(DateTimeFormat&&) noexcept;
  DateTimeFormat& operator=(DateTimeFormat&&) noexcept;
  DateTimeFormat(const DateTimeFormat&) = delete;
  DateTimeFormat& operator=(const DateTimeFormat&) = delete;

  Timestamp parse(std::string_view text) const;
  const std::string& format() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace marquetel

template <>
struct std::hash<marquetel::Timestamp> {
  std::size_t operator()(const marquetel::Timestamp& t) const noexcept { return t.hash(); }
};
