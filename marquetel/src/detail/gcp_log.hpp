// Internals of the GCP logs that their tests reach: the zone names, the key-value blocks and the
// date-time readers shared by the four logs.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include "marquetel/gcp_log.hpp"
#include "marquetel/log_abc.hpp"
#include "marquetel/time.hpp"

namespace marquetel::detail::gcp {

// Zone names that the logs write, lower case, and the zones they stand for.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> TZ_MAP = {{
    {"pacific", "US/Pacific"},
    {"mountain", "US/Mountain"},
    {"central", "US/Central"},
    {"eastern", "US/Eastern"},
}};

// The zone for a name as a log writes it: stripped and lower-cased, one of TZ_MAP; anything else
// ("", "CST", "Central Standard Time") is UTC. Throws ZoneNotFoundError only when the time-zone
// database lacks the mapped zone.
Zone parse_tz_name(std::string_view tz_name);

// A "key : value" line: it holds a colon with at least one character before it and one after it.
// The key is the text before the first such colon, the value everything after it (more colons
// included); both stripped, either may be empty ("  : x", "Key: "). Views into `line`.
struct KeyValue {
  std::string_view key;
  std::string_view value;
};
std::optional<KeyValue> match_kv(std::string_view line) noexcept;

// Reads a block of key-value lines from `start`: lines that begin with "=" are passed over first
// (the heading's underline), then pairs are taken until a line is not one. Returns the pairs and
// the index of the line that ended the block (lines.size() when none did). Never throws for
// start >= 0; start past the end gives ({}, start).
std::pair<GCPInfoMap, std::size_t> parse_kv_block(const Lines& lines, std::size_t start);

// Date-time readers. Each labels the wall-clock time with `tz` and throws ValueError when the
// text is not of its form or names no real date or time.
//   event:          the first "dd-Mon-yyyy<ws>HH:MM:SS.hh" anywhere in `s` (two digits each, any
//                   case of month); message "Cannot parse event datetime: <quoted s>" when there
//                   is none.
//   stat:           "<date_str> <time_str>" as %d%b%y %H:%M:%S, plus `decisecond` tenths.
//   train history:  strip(s) as %d-%b-%Y %H:%M:%S.
//   train move:     strip(s) as %d-%b-%y %H:%M:%S.
// (%d %H %M %S take one or two digits, %b an English month abbreviation in any case, %y 00-68
// for 2000-2068 and 69-99 for 1969-1999, a blank any run of white space.)
Timestamp parse_event_datetime(std::string_view s, const Zone& tz);
Timestamp parse_stat_datetime(std::string_view date_str, std::string_view time_str,
                              std::string_view decisecond, const Zone& tz);
Timestamp parse_train_history_datetime(std::string_view s, const Zone& tz);
Timestamp parse_train_move_datetime(std::string_view s, const Zone& tz);

}  // namespace marquetel::detail::gcp
