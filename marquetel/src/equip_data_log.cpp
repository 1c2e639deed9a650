// Data-recorder logs: one record builder for the six line formats, one for the VPM-2 hex packets,
// and the record mapping both fill.
//
// Line formats. Each kind is a set of three patterns and a time format (LogInfo) plus a few rules
// (how a log shows it is written newest first, whether a timestamp line dates the states before
// or after it, how the timestamp text is cut from its match). A line may be a timestamp line, hold
// state pairs, or be a reset line; a timestamp line may hold pairs too:
//
//   VPM-3   05-01-21 13:45:00                       SIG_A=T  TK_1 =F        Processor Reset
//   CWR     12:34:56.78  01/02/21  <text, 20>  TK1       On        A01     (pair on its own line)
//   MLKII   Sig_1 (bit 12) is SET                   then  01/02/21 10:23:45.6 AM
//   VHLC    13:45:07 05MAR21                        SIG_A  T   TK-2 F       VLPA Reset Occurred
//   XVPI     1/02/2021  9:05:00                     SIG_A  T
//   MMS     1/2/21 12:34:56.789                     SIG_A TRUE
//
// VPM-2 GDA. "D" + two hex digits numbers a bit-name line whose 96-character field holds eight
// names of 12 characters, bit 0 of the data byte first; a packet is a run of upper-case hex digits:
//
//   ..D00TRACK_1     SIGNAL_2    ...   (8 x 12 characters)7F
//   ..00 210102 103000 <2 hex digits per D-line> 0000            (without the blanks)
//
// Records of both builders go through one adder, which keeps each name once per instant by
// moving a repeat to the next free tenth of a second, and end with the clock-change windows.
#include "marquetel/equip_data_log.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <set>
#include <unordered_set>

#include "detail/regex.hpp"
#include "marquetel/errors.hpp"
#include "marquetel/text.hpp"

namespace marquetel {
namespace detail {

// The line format of a line-format kind.
struct LogInfo {
  Regex datetime_patt;  // searched in a line; its match is the timestamp's text
  Regex boolean_patt;   // every match in a line is a pair: group 1 name, group 2 state
  Regex reset_patt;     // searched in a line that holds no pair
  DateTimeFormat strptime_format;
};

// How a kind finds out that its log is written newest first.
enum class Direction {
  kStepsAroundStateLines,  // count the clock's steps that have a state line between them
  kFirstDifferentTime,     // compare the first time with the first one that differs
};

// Whether, once the lines stand oldest first, the states wait for the timestamp line after them.
enum class StoredEntry { kWhenReversed, kUnlessReversed, kNever };

// Which text of a timestamp match is read with the time format.
enum class DtText {
  kWholeMatch,
  kHundredthsWithDate,  // "12:34:56.78  01/02/21" -> "12:34:56.780000 01/02/21"
  kDateBlankTime,       // group 1, one blank, group 2
};

struct DataKindSpec {
  HeaderHooks header;
  // nullptr for the VPM-2, which reads hex packets instead of lines.
  const LogInfo& (*info)() = nullptr;
  Direction direction = Direction::kStepsAroundStateLines;
  StoredEntry stored_entry = StoredEntry::kWhenReversed;
  DtText dt_text = DtText::kWholeMatch;
  bool upper_case_names = true;
};

struct DataRecordsAccess {
  static std::vector<LogBitState>* find_mutable(DataRecords& rd, const Timestamp& key) {
    rd.admit(key);
    auto it = rd.index_.find(key);
    return it == rd.index_.end() ? nullptr : &rd.entries_[it->second].second;
  }

  static constexpr std::size_t kNoPosition = static_cast<std::size_t>(-1);
  // The position of `key` in the order, or kNoPosition.
  static std::size_t position(DataRecords& rd, const Timestamp& key) {
    rd.admit(key);
    auto it = rd.index_.find(key);
    return it == rd.index_.end() ? kNoPosition : it->second;
  }
  static std::vector<DataRecords::Entry>& entries(DataRecords& rd) { return rd.entries_; }
  // True while every key shares one zone, so that keys compare and hash by wall clock.
  static bool keys_by_wall_clock(const DataRecords& rd) {
    return !rd.index_.hash_function().by_instant;
  }
  static bool in_key_zone(const DataRecords& rd, const Timestamp& t) { return rd.in_key_zone(t); }
  static void erase_key(DataRecords& rd, const Timestamp& key) { rd.index_.erase(key); }
  // Adds `key`, which must not be a key yet, at the end of the order with `states`.
  static void append_new(DataRecords& rd, const Timestamp& key, std::vector<LogBitState> states) {
    rd.admit(key);
    rd.index_.emplace(key, rd.entries_.size());
    rd.entries_.emplace_back(key, std::move(states));
  }
  // Drops the entries for which `dead` holds, keeping the order of the rest.
  static void compact(DataRecords& rd, const std::vector<char>& dead) {
    std::vector<DataRecords::Entry> kept;
    kept.reserve(rd.entries_.size());
    for (std::size_t i = 0; i < rd.entries_.size(); ++i) {
      if (!dead[i]) kept.push_back(std::move(rd.entries_[i]));
    }
    rd.entries_ = std::move(kept);
    rd.rebuild_index(rd.index_.hash_function().by_instant);
  }

  // Removes the keys for which `in_span` holds, keeping the order of the rest.
  template <typename Pred>
  static std::vector<DataRecords::Entry> extract_if(DataRecords& rd, Pred in_span) {
    std::vector<DataRecords::Entry> removed;
    std::vector<DataRecords::Entry> kept;
    for (auto& entry : rd.entries_) {
      (in_span(entry.first) ? removed : kept).push_back(std::move(entry));
    }
    rd.entries_ = std::move(kept);
    if (!removed.empty()) rd.rebuild_index(rd.index_.hash_function().by_instant);
    return removed;
  }
};

}  // namespace detail

const std::vector<LogBitState>* DataRecords::find(const Timestamp& key) const {
  if (entries_.empty()) return nullptr;
  if (!index_.hash_function().by_instant && !in_key_zone(key)) {
    // A key of another zone may equal one of ours by instant; rare enough to search.
    for (const Entry& entry : entries_) {
      if (entry.first == key) return &entry.second;
    }
    return nullptr;
  }
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

void DataRecords::append(const Timestamp& key, LogBitState state) {
  admit(key);
  auto [it, added] = index_.emplace(key, entries_.size());
  if (added) entries_.emplace_back(key, std::vector<LogBitState>{});
  entries_[it->second].second.push_back(std::move(state));
}

void DataRecords::admit(const Timestamp& t) {
  if (entries_.empty() && !index_.hash_function().by_instant) {
    key_zone_ = t.zone();
  } else if (!index_.hash_function().by_instant && !in_key_zone(t)) {
    rebuild_index(true);
  }
}

void DataRecords::rebuild_index(bool by_instant) {
  index_ = decltype(index_)(entries_.size(), KeyHash{by_instant});
  for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
}

namespace {

using detail::DataKindSpec;
using detail::DataRecordsAccess;
using detail::Direction;
using detail::DtText;
using detail::LogInfo;
using detail::StoredEntry;

constexpr std::string_view kResetName = "LOG_RESET_EVENT";
constexpr std::int64_t kTenthOfSecond = 100'000;  // microseconds
constexpr int kMaxMovedFraction = 900'000;        // microseconds

// The builders' "previous time" before the first timestamp: two days after the epoch, in UTC.
const Timestamp& start_time() {
  static const Timestamp start(cctz::civil_second(1970, 1, 3, 0, 0, 0), 0, Zone::utc());
  return start;
}

std::string_view state_text(std::optional<bool> state) {
  if (!state) return "None";
  return *state ? "True" : "False";
}

[[noreturn]] void throw_increment_limit(const Timestamp& mod_time, std::string_view name,
                                        std::optional<bool> state) {
  std::string message = "Record time was incremented too much.\nTime: ";
  message += mod_time.isoformat(' ');
  message += "\nName - State:";
  message += name;
  message += " - ";
  message += state_text(state);
  throw ValueError(message);
}

[[noreturn]] void throw_unknown_state(std::string_view line) {
  std::string message =
      "State change could not be identified as either True or False. Error line:\n";
  message += line;
  throw TypeError(message);
}

// Upper case by the full Unicode mapping (ASCII text skips ICU).
std::string upper(std::string_view s) { return text::to_upper(s); }

// The state words. Accepted, once stripped and upper-cased:
//   TRUE T SET ON UP       -> true
//   FALSE F CLEAR OFF DOWN -> false
// Anything else gives nullopt (the caller fails the log).
std::optional<bool> read_state_word(std::string_view raw) {
  const std::string word = upper(text::strip(raw));
  for (std::string_view w : {"TRUE", "T", "SET", "ON", "UP"}) {
    if (word == w) return true;
  }
  for (std::string_view w : {"FALSE", "F", "CLEAR", "OFF", "DOWN"}) {
    if (word == w) return false;
  }
  return std::nullopt;
}

// Records `name` at `timestamp`, or, when the instant already holds the name, at the next tenth
// of a second that does not. A moved time whose fraction passes .9 fails: a repeat from a whole
// tenth rolls into the next second and never fails, but from hundredths (.85 -> .95) it would
// land in a slot no other record can share in order, so the log is refused instead.
//
// This is the plain walk, one tenth at a time, that the faster adder below must agree with.
void add_by_walking(DataRecords& record_dict, Timestamp timestamp, std::string_view name_var,
                    std::optional<bool> state_var) {
  for (;;) {
    std::vector<LogBitState>* list = DataRecordsAccess::find_mutable(record_dict, timestamp);
    if (list == nullptr) {
      record_dict.append(timestamp, LogBitState{std::string(name_var), state_var});
      return;
    }
    const bool has_name = std::any_of(list->begin(), list->end(),
                                      [&](const LogBitState& s) { return s.name == name_var; });
    if (!has_name) {
      list->push_back(LogBitState{std::string(name_var), state_var});
      return;
    }
    timestamp = timestamp.plus_micros(kTenthOfSecond);
    if (timestamp.microsecond() > kMaxMovedFraction) {
      throw_increment_limit(timestamp, name_var, state_var);
    }
  }
}

// Adds records exactly as add_by_walking does, at a cost that does not grow with what came before.
// Logs repeat a name at one instant thousands of times (a chattering input, a stuck clock), and
// put tens of thousands of names under one timestamp, so neither the walk over the tenths nor the
// look for the name in an instant's list may cost more the more records came before:
//   - an instant whose list grows long gets a set of its names;
//   - a walk leaves, at every tenth it passed, a note of the tenth it filled. Every tenth before
//     that one holds the name and passed the fraction limit, so the next walk from any of them
//     jumps there at once. Records never leave the mapping while the builders add, which keeps
//     the notes true.
// Plain records, the usual case, touch neither: they cost one look-up of their instant.
//
// The notes are kept by wall clock, which is how keys of one zone compare. Should a time of
// another zone come (keys then match by instant), the adder walks the mapping tenth by tenth.
class RecordAdder {
 public:
  explicit RecordAdder(DataRecords& records) : records_(records) {}

  // Throws ValueError ("Record time was incremented too much.") when the walk passes the limit.
  void add(const Timestamp& timestamp, std::string_view name, std::optional<bool> state) {
    if (!zone_) zone_ = timestamp.zone();
    if (timestamp.zone() != *zone_) by_wall_clock_ = false;
    if (!by_wall_clock_) {
      add_by_walking(records_, timestamp, name, state);
    } else if (!try_add(timestamp, name, state)) {
      add_repeat(timestamp, name, state);
    }
  }

 private:
  // Shorter lists are searched; from this length on a list gets a set of its names.
  static constexpr std::size_t kScanLimit = 16;

  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  using NameSet = std::unordered_set<std::string, NameHash, std::equal_to<>>;

  struct Tenth {
    std::int64_t wall_micros;
    std::uint32_t name;
    bool operator==(const Tenth&) const = default;
  };
  struct TenthHash {
    std::size_t operator()(const Tenth& t) const noexcept {
      return std::hash<std::int64_t>{}(t.wall_micros) ^
             (std::hash<std::uint32_t>{}(t.name) * 0x9E3779B97F4A7C15u);
    }
  };

  static bool past_limit(std::int64_t wall_micros) {
    constexpr std::int64_t kSecond = 1'000'000;
    return ((wall_micros % kSecond) + kSecond) % kSecond > kMaxMovedFraction;
  }

  // Records the name at `at` unless that instant holds it already; false then.
  bool try_add(const Timestamp& at, std::string_view name, std::optional<bool> state) {
    const std::size_t pos = DataRecordsAccess::position(records_, at);
    if (pos == DataRecordsAccess::kNoPosition) {
      moving_to(DataRecordsAccess::entries(records_).size());
      records_.append(at, LogBitState{std::string(name), state});
      return true;
    }
    std::vector<LogBitState>& list = DataRecordsAccess::entries(records_)[pos].second;
    if (list.size() < kScanLimit) {
      for (const LogBitState& s : list) {
        if (s.name == name) return false;
      }
    } else {
      auto [set, added] = name_sets_.try_emplace(pos);
      if (added) {
        for (const LogBitState& s : list) set->second.insert(s.name);
      }
      if (!set->second.emplace(name).second) return false;
    }
    moving_to(pos);
    list.push_back(LogBitState{std::string(name), state});
    return true;
  }

  // A list grows by doubling, so an instant once done could keep up to half its room unused, for
  // every instant of the log: the adder trims an instant's list when it goes on to record at
  // another. Each list is trimmed once only, or an instant revisited again and again (a clock
  // toggling between two times) would be copied at every visit.
  void moving_to(std::size_t pos) {
    if (pos == current_) return;
    if (current_ != DataRecordsAccess::kNoPosition && !trimmed_[current_]) {
      DataRecordsAccess::entries(records_)[current_].second.shrink_to_fit();
      trimmed_[current_] = true;
    }
    if (pos >= trimmed_.size()) trimmed_.resize(pos + 1, false);
    current_ = pos;
  }

  // `timestamp` holds the name: walk on, jumping where earlier walks have been.
  void add_repeat(const Timestamp& timestamp, std::string_view name, std::optional<bool> state) {
    const std::uint32_t id = name_id(name);
    const std::int64_t origin = timestamp.wall_micros();
    std::int64_t at = origin;
    passed_.clear();
    for (;;) {
      passed_.push_back(at);
      const auto note = filled_from_.find(Tenth{at, id});
      at = note == filled_from_.end() ? at + kTenthOfSecond : note->second;
      const Timestamp moved = timestamp.plus_micros(at - origin);
      if (past_limit(at)) throw_increment_limit(moved, name, state);
      if (try_add(moved, name, state)) break;
    }
    for (std::int64_t from : passed_) filled_from_.insert_or_assign(Tenth{from, id}, at);
  }

  std::uint32_t name_id(std::string_view name) {
    auto it = name_ids_.find(name);
    if (it == name_ids_.end()) {
      it = name_ids_.emplace(std::string(name), static_cast<std::uint32_t>(name_ids_.size())).first;
    }
    return it->second;
  }

  DataRecords& records_;
  std::optional<std::optional<Zone>> zone_;  // of the first time added
  bool by_wall_clock_ = true;
  std::unordered_map<std::size_t, NameSet> name_sets_;  // entry position -> its names
  std::unordered_map<std::string, std::uint32_t, NameHash, std::equal_to<>> name_ids_;
  // (tenth, name) a walk passed -> the tenth it filled
  std::unordered_map<Tenth, std::int64_t, TenthHash> filled_from_;
  std::vector<std::int64_t> passed_;                      // reused by every walk
  std::size_t current_ = DataRecordsAccess::kNoPosition;  // where the last record went
  std::vector<bool> trimmed_;                             // per entry position
};

// A clock that steps back makes the local times of [dt_start, dt_end] occur twice, and their
// records can no longer be ordered. Each window, in the order found and on the mapping as the
// windows before it left it, loses every key inside it; each name seen there is re-added once at
// dt_start, at the end of the order, with an undetermined state. Names keep first-seen order.
//
// A log whose clock is set back again and again has as many windows as blocks, so a window must
// not look at the keys outside it: while all keys share one zone they are found through an index
// in wall-clock order, and removed keys are only marked until the last window is done.
class WindowFolder {
 public:
  explicit WindowFolder(DataRecords& records)
      : records_(records), dead_(DataRecordsAccess::entries(records).size(), 0) {}

  void fold(const TimeOverlapWindow& win) {
    if (!DataRecordsAccess::keys_by_wall_clock(records_) ||
        !DataRecordsAccess::in_key_zone(records_, win.dt_start) ||
        !DataRecordsAccess::in_key_zone(records_, win.dt_end)) {
      fold_by_scan(win);
      return;
    }
    if (win.dt_end < win.dt_start) return;  // holds no key
    if (!ordered_) build_order();
    std::vector<DataRecords::Entry>& entries = DataRecordsAccess::entries(records_);
    const auto first = by_time_.lower_bound({win.dt_start.wall_micros(), 0});
    const auto last = by_time_.upper_bound({win.dt_end.wall_micros(), SIZE_MAX});
    std::vector<std::size_t> inside;
    for (auto it = first; it != last; ++it) inside.push_back(it->second);
    if (inside.empty()) return;
    by_time_.erase(first, last);
    std::sort(inside.begin(), inside.end());  // the mapping's order

    std::vector<LogBitState> readded;
    std::unordered_set<std::string_view> seen;
    for (std::size_t pos : inside) {
      for (const LogBitState& s : entries[pos].second) {
        if (seen.insert(s.name).second) readded.push_back(LogBitState{s.name, std::nullopt});
      }
    }
    seen.clear();
    for (std::size_t pos : inside) {
      DataRecordsAccess::erase_key(records_, entries[pos].first);
      entries[pos].second = {};
      dead_[pos] = 1;
    }
    // dt_start lies in the window, so it is no key now, and the names are all different: none
    // of them moves to a later tenth.
    by_time_.emplace(win.dt_start.wall_micros(), entries.size());
    dead_.push_back(0);
    DataRecordsAccess::append_new(records_, win.dt_start, std::move(readded));
  }

  // Drops the removed keys for good.
  void finish() {
    if (std::find(dead_.begin(), dead_.end(), 1) == dead_.end()) return;
    DataRecordsAccess::compact(records_, dead_);
    dead_.assign(DataRecordsAccess::entries(records_).size(), 0);
    ordered_ = false;
  }

 private:
  void build_order() {
    const std::vector<DataRecords::Entry>& entries = DataRecordsAccess::entries(records_);
    by_time_.clear();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (!dead_[i]) by_time_.emplace(entries[i].first.wall_micros(), i);
    }
    ordered_ = true;
  }

  // Keys or bounds of different zones compare by instant, which the wall-clock index cannot
  // answer: look at every key, and re-add with the plain walk.
  void fold_by_scan(const TimeOverlapWindow& win) {
    finish();
    ordered_ = false;
    std::vector<DataRecords::Entry> removed = DataRecordsAccess::extract_if(
        records_, [&](const Timestamp& t) { return win.dt_start <= t && t <= win.dt_end; });
    std::vector<std::string_view> names;
    std::unordered_set<std::string_view> seen;
    for (const auto& entry : removed) {
      for (const LogBitState& s : entry.second) {
        if (seen.insert(s.name).second) names.push_back(s.name);
      }
    }
    for (std::string_view name : names) add_by_walking(records_, win.dt_start, name, std::nullopt);
    dead_.assign(DataRecordsAccess::entries(records_).size(), 0);
  }

  DataRecords& records_;
  std::vector<char> dead_;  // per entry: its key was removed
  // Live keys by wall clock, with their positions; built on first use.
  std::set<std::pair<std::int64_t, std::size_t>> by_time_;
  bool ordered_ = false;
};

void handle_time_change_windows(DataRecords& logged_info,
                                const std::vector<TimeOverlapWindow>& overlap_wins) {
  if (overlap_wins.empty()) return;
  WindowFolder folder(logged_info);
  for (const TimeOverlapWindow& win : overlap_wins) folder.fold(win);
  folder.finish();
}

// ---- Line-format builder -----------------------------------------------------------------

// Reads the timestamps of a log's lines, each line at most once, in whatever order the builder
// asks for them (a timestamp that does not read fails where the builder first needs it).
class TimestampReader {
 public:
  TimestampReader(const Lines& lines, const LogInfo& info, DtText dt_text, const Zone& zone)
      : lines_(lines), info_(info), dt_text_(dt_text), zone_(zone), slots_(lines.size(), kUnread) {}

  // The timestamp of line `i`, or nullptr when the line holds none. Valid as long as the reader.
  // Throws ValueError when the matched text does not read with the kind's time format.
  const Timestamp* at(std::size_t i) {
    std::uint32_t& slot = slots_[i];
    if (slot == kUnread) {
      slot = kNoTime;
      if (auto m = info_.datetime_patt.search(lines_[i])) {
        found_.push_back(read(*m));
        slot = static_cast<std::uint32_t>(found_.size() - 1);
      }
    }
    return slot == kNoTime ? nullptr : &found_[slot];
  }

 private:
  // Most lines of a big log hold states, not times: a line costs four bytes here, and only the
  // timestamp lines a whole Timestamp. A log of four billion lines would not fit in memory anyway.
  static constexpr std::uint32_t kUnread = UINT32_MAX;
  static constexpr std::uint32_t kNoTime = UINT32_MAX - 1;

  // Accepted texts: those of the kind's time format (see parse_datetime); the result is the local
  // reading tagged with the log's zone, not converted.
  Timestamp read(const Match& m) {
    switch (dt_text_) {
      case DtText::kWholeMatch:
        return info_.strptime_format.parse(m.group(0)).with_zone(zone_);
      case DtText::kHundredthsWithDate: {
        // Hundredths become six fraction digits, and of the two separating white-space
        // characters only the second stays (counted in characters: it may be a no-break space).
        const std::string_view whole = m.group(0);
        text_ = text::slice_chars(whole, 0, 11);
        text_ += "0000";
        text_ += text::slice_chars(whole, 12);
        break;
      }
      case DtText::kDateBlankTime:
        text_ = m.group(1);
        text_ += ' ';
        text_ += m.group(2);
        break;
    }
    return info_.strptime_format.parse(text_).with_zone(zone_);
  }

  const Lines& lines_;
  const LogInfo& info_;
  DtText dt_text_;
  const Zone& zone_;
  std::vector<std::uint32_t> slots_;  // per line: kUnread, kNoTime or its place in found_
  std::deque<Timestamp> found_;       // a deque: at() hands out pointers into it
  std::string text_;                  // the timestamp text being read, kept to reuse its buffer
};

// True when more steps of the clock between two different times go back than forward; only
// steps with a state line (one without a timestamp) between them count, and a repeated equal
// timestamp neither counts nor forgets a state line seen before it.
bool steps_mostly_back(const Lines& lines, const LogInfo& info, TimestampReader& times) {
  const Timestamp* prev = nullptr;
  bool found_bool_statement = false;
  int ascending = 0;
  int descending = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (const Timestamp* curr = times.at(i)) {
      if (prev == nullptr || *curr != *prev) {
        if (prev != nullptr && found_bool_statement) ++(*prev > *curr ? descending : ascending);
        prev = curr;
        found_bool_statement = false;
      }
    } else if (info.boolean_patt.contains(lines[i])) {
      found_bool_statement = true;
    }
  }
  return descending > ascending;
}

// True when the first time is later than the first time that differs from it.
bool first_time_later(const Lines& lines, TimestampReader& times) {
  const Timestamp* first = nullptr;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Timestamp* curr = times.at(i);
    if (curr == nullptr) continue;
    if (first == nullptr) {
      first = curr;
    } else if (*curr != *first) {
      return *first > *curr;
    }
  }
  return false;
}

// Builds the records of a line-format log.
//
// The lines are read oldest data first (reversed when the log is newest first). A timestamp line
// sets the current time; pairs are dated by it, or, where the log writes a timestamp after the
// states it dates, held until the next timestamp line (with resets held in their place, so that
// both get the time of their own block; a reset standing on a timestamp line is dated by that line
// at once). Held items left at the end have no time and are dropped, and so are pairs and resets
// met before any timestamp line: dated at the builders' start time they would claim 1970 and
// stretch the log's span over the site's whole history.
//
// Every backward step of the clock opens a window, except in a reversed log before the first time
// older than the top of the file: those lines are the stale tail of a wrapped log.
DataRecords records_from_lines(const Lines& file_lines, const DataKindSpec& spec,
                               const Zone& zone) {
  const LogInfo& info = spec.info();
  TimestampReader times(file_lines, info, spec.dt_text, zone);
  DataRecords record_dict;

  const Timestamp* first_dt_entry = nullptr;
  for (std::size_t i = 0; i < file_lines.size() && first_dt_entry == nullptr; ++i) {
    first_dt_entry = times.at(i);
  }
  if (first_dt_entry == nullptr) return record_dict;

  const bool was_reversed = spec.direction == Direction::kFirstDifferentTime
                                ? first_time_later(file_lines, times)
                                : steps_mostly_back(file_lines, info, times);
  bool stored_entry = false;
  switch (spec.stored_entry) {
    case StoredEntry::kWhenReversed:
      stored_entry = was_reversed;
      break;
    case StoredEntry::kUnlessReversed:
      stored_entry = !was_reversed;
      break;
    case StoredEntry::kNever:
      stored_entry = false;
      break;
  }

  bool past_tail = !was_reversed;
  bool dated = false;  // a timestamp line has been read
  Timestamp curr_datetime = start_time();
  Timestamp prev_datetime = start_time();
  std::vector<LogBitState> holding_states;
  std::vector<TimeOverlapWindow> overlap_windows;

  RecordAdder adder(record_dict);
  auto record = [&](std::string_view name, bool state) {
    if (stored_entry) {
      holding_states.push_back(LogBitState{std::string(name), state});
    } else if (dated) {
      adder.add(curr_datetime, name, state);
    }
  };

  const std::size_t line_count = file_lines.size();
  for (std::size_t k = 0; k < line_count; ++k) {
    const std::size_t idx = was_reversed ? line_count - 1 - k : k;
    const std::string_view line = file_lines[idx];
    const Timestamp* ts = times.at(idx);
    if (ts != nullptr) {
      curr_datetime = *ts;
      if (prev_datetime > curr_datetime && past_tail) {
        overlap_windows.push_back(TimeOverlapWindow{curr_datetime, prev_datetime});
      }
      if (curr_datetime < *first_dt_entry) past_tail = true;
      prev_datetime = curr_datetime;
      dated = true;
      for (const LogBitState& held : holding_states) {
        adder.add(curr_datetime, held.name, held.state);
      }
      holding_states.clear();
    }
    const std::size_t pairs = info.boolean_patt.for_each_match(line, [&](const Match& pair) {
      const std::string_view raw_name = text::strip(pair.group(1));
      const std::string name = spec.upper_case_names ? upper(raw_name) : std::string(raw_name);
      const std::optional<bool> state = read_state_word(pair.group(2));
      if (!state) throw_unknown_state(line);
      record(name, *state);
    });
    if (pairs == 0 && info.reset_patt.contains(line)) {
      // A reset on a timestamp line belongs to that line's block even where pairs wait: held, it
      // would take the next newer block's time, or be dropped at the top of the log.
      if (ts != nullptr) {
        adder.add(curr_datetime, kResetName, true);
      } else {
        record(kResetName, true);
      }
    }
  }

  handle_time_change_windows(record_dict, overlap_windows);
  return record_dict;
}

// ---- VPM-2 GDA builder --------------------------------------------------------------------

constexpr std::size_t kVarNameMaxLen = 12;  // characters per bit-name field
constexpr std::size_t kNamesPerDLine = 8;
constexpr std::size_t kPacketOverhead = 18;  // hex digits around the bit data

bool is_upper_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

int hex_value(char c) { return c <= '9' ? c - '0' : c - 'A' + 10; }

// D-lines, searched anywhere in every line: "D", two hex digits (the line's number), a field of
// 96 characters from [0-9A-Z_-] and white space (eight names of 12), two unread hex digits.
// Returns the names in the order of the packet's data bits, most significant first (so per
// D-line: field 7, the byte's top bit, first and field 0 last), trimmed; a blank field gives "".
// Throws FileFormatError without a message when the numbers are not 0, 1, ... in text order.
std::vector<std::string> get_bit_names(const Lines& lines) {
  static const Regex dline(R"(D([0-9A-F]{2})([0-9A-Z_\-\s]{96})[0-9A-F]{2})");
  std::vector<std::string> bit_names;
  std::size_t expected_number = 0;
  for (std::string_view line : lines) {
    const auto m = dline.search(line);
    if (!m) continue;
    const std::string_view number = m->group(1);
    if (static_cast<std::size_t>(hex_value(number[0]) * 16 + hex_value(number[1])) !=
        expected_number) {
      throw FileFormatError();
    }
    ++expected_number;
    const std::string_view field = m->group(2);
    std::vector<std::string> pieces;
    for (std::size_t j = 0; j < kNamesPerDLine; ++j) {
      const auto start = static_cast<std::ptrdiff_t>(j * kVarNameMaxLen);
      pieces.emplace_back(
          text::strip(text::slice_chars(field, start, start + std::ptrdiff_t{kVarNameMaxLen})));
    }
    bit_names.insert(bit_names.end(), std::make_move_iterator(pieces.rbegin()),
                     std::make_move_iterator(pieces.rend()));
  }
  return bit_names;
}

// The first `length` digits of the first run of at least `length` upper-case hex digits in the
// line, or "" when there is none. Lower-case letters are not hex digits here.
std::string_view find_packet(std::string_view line, std::size_t length) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    run = is_upper_hex(line[i]) ? run + 1 : 0;
    if (run == length) return line.substr(i + 1 - length, length);
  }
  return {};
}

[[noreturn]] void throw_bad_packet_time(std::string_view packet) {
  throw ValueError("Data packet holds no real date and time: '" +
                   text::truncate_for_message(packet) + "'");
}

// The packet's time: digits 2-13 as YYMMDDhhmmss, year 2000 + YY. Hour 24 with minute and second
// 00 is midnight at the start of the next day. Throws ValueError for a non-decimal digit or a
// date or time that does not exist.
Timestamp packet_time(std::string_view packet, const Zone& zone) {
  int fields[6];
  for (int f = 0; f < 6; ++f) {
    const char hi = packet[2 + 2 * f];
    const char lo = packet[3 + 2 * f];
    if (hi < '0' || hi > '9' || lo < '0' || lo > '9') throw_bad_packet_time(packet);
    fields[f] = (hi - '0') * 10 + (lo - '0');
  }
  const int year = 2000 + fields[0];
  const int month = fields[1];
  const int day = fields[2];
  int hour = fields[3];
  const int minute = fields[4];
  const int second = fields[5];
  bool next_day = false;
  if (hour == 24 && minute == 0 && second == 0) {
    hour = 0;
    next_day = true;
  }
  if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) {
    throw_bad_packet_time(packet);
  }
  const cctz::civil_day date(year, month, day);
  if (date.month() != month || date.day() != day) throw_bad_packet_time(packet);
  cctz::civil_second civil(year, month, day, hour, minute, second);
  if (next_day) civil += 86400;
  return Timestamp(civil, 0, zone);
}

// Builds the records of a VPM-2 log: the first packet whole, then only the names whose state
// differs from the packet just before (recorded or not). Packets keep their text order; a packet
// clock that steps back opens a window as in the line builder.
DataRecords records_from_packets(const Lines& lines, const Zone& zone) {
  const std::vector<std::string> bit_names = get_bit_names(lines);
  if (bit_names.empty()) {
    throw ValueError("No bit-name line (\"D00 ...\") found: the log names no bits to read");
  }

  // A name standing in several fields is one entry, at its first place, with its last state.
  std::vector<std::string_view> names;
  std::vector<std::ptrdiff_t> slot_of_bit(bit_names.size(), -1);
  {
    std::unordered_map<std::string_view, std::size_t> slot_of_name;
    for (std::size_t k = 0; k < bit_names.size(); ++k) {
      if (bit_names[k].empty()) continue;
      auto [it, added] = slot_of_name.emplace(bit_names[k], names.size());
      if (added) names.push_back(bit_names[k]);
      slot_of_bit[k] = static_cast<std::ptrdiff_t>(it->second);
    }
  }

  const std::size_t data_digits = bit_names.size() / 8 * 2;
  const std::size_t packet_len = data_digits + kPacketOverhead;
  std::vector<char> prev_states;
  std::vector<char> states(names.size());
  Timestamp prev_datetime = start_time();
  std::vector<TimeOverlapWindow> overlap_windows;
  DataRecords record_dict;
  RecordAdder adder(record_dict);

  for (std::string_view line : lines) {
    const std::string_view packet = find_packet(line, packet_len);
    if (packet.empty()) continue;
    const Timestamp t = packet_time(packet, zone);
    // Decoded one hex digit at a time: with up to 256 data bytes the number fits no integer.
    for (std::size_t k = 0; k < bit_names.size(); ++k) {
      if (slot_of_bit[k] < 0) continue;
      const int digit = hex_value(packet[14 + k / 4]);
      states[static_cast<std::size_t>(slot_of_bit[k])] =
          static_cast<char>((digit >> (3 - k % 4)) & 1);
    }
    std::vector<std::size_t> changed;
    for (std::size_t s = 0; s < names.size(); ++s) {
      if (prev_states.empty() || states[s] != prev_states[s]) changed.push_back(s);
    }
    prev_states = states;
    if (changed.empty()) continue;

    if (prev_datetime > t) overlap_windows.push_back(TimeOverlapWindow{t, prev_datetime});
    prev_datetime = t;
    for (std::size_t s : changed) adder.add(t, names[s], states[s] != 0);
  }

  handle_time_change_windows(record_dict, overlap_windows);
  return record_dict;
}

// ---- Header hooks -------------------------------------------------------------------------

// The first line holding "Application CRC= XXXX<white space>Checksum= XXXX" (upper-case hex).
std::pair<std::string, std::string> vpm2_crc_chk(const Lines& lines) {
  static const Regex crc_line(R"(Application CRC= ([0-9A-F]{4})\s+Checksum= ([0-9A-F]{4}))");
  for (std::string_view line : lines) {
    if (auto m = crc_line.search(line)) {
      return {std::string(m->group(1)), std::string(m->group(2))};
    }
  }
  return {"NONE", "NONE"};
}

// The first line containing "Application CRC: ": its last four characters once stripped; the log
// carries no checksum. "NONE" twice without such a line.
std::pair<std::string, std::string> mlkii_crc_chk(const Lines& lines) {
  for (std::string_view line : lines) {
    if (line.find("Application CRC: ") != std::string_view::npos) {
      return {upper(text::slice_chars(text::strip(line), -4)), "NONE"};
    }
  }
  return {"NONE", "NONE"};
}

[[noreturn]] void throw_missing_label(std::string_view label, std::string_view line) {
  throw ValueError("Label \"" + std::string(label) +
                   "\" not found in the \"Equation Eprom 1\" line: '" +
                   text::truncate_for_message(line) + "'");
}

// The four characters that begin `offset` characters after the start of `label` in `line`
// (fewer where the line ends sooner), stripped and upper-cased.
std::string vhlc_value_after(std::string_view line, std::string_view label, std::ptrdiff_t offset) {
  const std::size_t at = line.find(label);
  if (at == std::string_view::npos) throw_missing_label(label, line);
  const auto start = static_cast<std::ptrdiff_t>(text::char_index_of_byte(line, at)) + offset;
  return upper(text::strip(text::slice_chars(line, start, start + 4)));
}

// The first line containing "Equation Eprom 1" holds "CRC:  XXXX" and "Checksum:  XXXX" (two
// characters between colon and value). "NONE" twice without such a line; ValueError when that
// line lacks a label (later such lines are not consulted).
std::pair<std::string, std::string> vhlc_crc_chk(const Lines& lines) {
  for (std::string_view line : lines) {
    if (line.find("Equation Eprom 1") == std::string_view::npos) continue;
    std::string checksum = vhlc_value_after(line, "Checksum:", 11);
    std::string crc = vhlc_value_after(line, "CRC:", 6);
    return {std::move(crc), std::move(checksum)};
  }
  return {"NONE", "NONE"};
}

// ---- Line formats -------------------------------------------------------------------------

const LogInfo& vpm3_info() {
  static const LogInfo info{Regex(R"(^[0-9]{2}-[0-9]{2}-[0-9]{2} [0-9:]{8})"),
                            Regex(R"(([0-9A-Z_\-\.]{1,12}) {0,20}=([TF])\b)"),
                            Regex("Processor Reset|Log Erased By"),
                            DateTimeFormat("%m-%d-%y %H:%M:%S")};
  return info;
}

const LogInfo& cwr_info() {
  static const LogInfo info{
      Regex(R"(^[0-9:.]{8}[.][0-9]{2}\s{2}[0-9/]{8})"),
      Regex(R"(([a-zA-Z0-9_. -]{8})\s{2}([a-zA-Z0-9_. -]{8})\s{2}[ADLTV][0-9]{2})"),
      Regex("System Power          Power     O(?:n|N|f|F)(?: |f|F)       S01"),
      DateTimeFormat("%H:%M:%S.%f %m/%d/%y")};
  return info;
}

const LogInfo& mlkii_info() {
  static const LogInfo info{Regex(R"(^[0-9]{2}/[0-9]{2}/[0-9]{2} [0-9]{2}[0-9:\.]{8} [AP]M)"),
                            Regex(R"(([0-9A-Za-z_\-\.]+) \(bit \d+\) is (SET|clear))"),
                            Regex("(?!)"), DateTimeFormat("%m/%d/%y %I:%M:%S.%f %p")};
  return info;
}

const LogInfo& vhlc_info() {
  static const LogInfo info{Regex(R"(^[0-9:]{8} [0-9]{2}[A-Z]{3}[0-9]{2})"),
                            Regex(R"(([0-9A-Z_\-\.]{1,16}) {1,15}([TF])\b)"),
                            Regex(R"(VLP[\D] Reset Occurred)"), DateTimeFormat("%H:%M:%S %d%b%y")};
  return info;
}

const LogInfo& xvpi_info() {
  static const LogInfo info{Regex(R"(^ ?([0-9]{1,2}/[0-9]{2}/[0-9]{4})  ?([0-9:]{7,8}))"),
                            Regex(R"(([0-9A-Z_\-\.]{1,16}) {1,15}([TF])\b)"), Regex("(?!)"),
                            DateTimeFormat("%m/%d/%Y %H:%M:%S")};
  return info;
}

const LogInfo& mms_info() {
  static const LogInfo info{Regex(R"(^ ?([0-9]{1,2}/[0-9]{1,2}/[0-9]{2}) ([0-9:]{8}.[0-9]{3}))"),
                            Regex(R"(([0-9A-Z_\-\.]{1,16}) +(TRUE|FALSE)\b)"), Regex("(?!)"),
                            DateTimeFormat("%m/%d/%y %H:%M:%S.%f")};
  return info;
}

// The VPM-2 has no line format: its packets are read by records_from_packets.
const DataKindSpec kVpm2Spec{
    {&vpm2_crc_chk, nullptr}, nullptr, Direction::kStepsAroundStateLines, StoredEntry::kNever,
    DtText::kWholeMatch,      true};
const DataKindSpec kVpm3Spec{{&ixs_crc_chk_from_lines, &ixs_timezone_from_lines},
                             &vpm3_info,
                             Direction::kStepsAroundStateLines,
                             StoredEntry::kWhenReversed,
                             DtText::kWholeMatch,
                             true};
const DataKindSpec kCwrSpec{{&no_crc_chk_from_lines, nullptr}, &cwr_info,
                            Direction::kFirstDifferentTime,    StoredEntry::kNever,
                            DtText::kHundredthsWithDate,       true};
const DataKindSpec kMlkiiSpec{
    {&mlkii_crc_chk, nullptr},    &mlkii_info,         Direction::kStepsAroundStateLines,
    StoredEntry::kUnlessReversed, DtText::kWholeMatch, false};
const DataKindSpec kVhlcSpec{
    {&vhlc_crc_chk, nullptr},   &vhlc_info,          Direction::kStepsAroundStateLines,
    StoredEntry::kWhenReversed, DtText::kWholeMatch, true};
const DataKindSpec kXvpiSpec{{&no_crc_chk_from_lines, nullptr},
                             &xvpi_info,
                             Direction::kStepsAroundStateLines,
                             StoredEntry::kWhenReversed,
                             DtText::kDateBlankTime,
                             true};
const DataKindSpec kMmsSpec{{&no_crc_chk_from_lines, nullptr},
                            &mms_info,
                            Direction::kStepsAroundStateLines,
                            StoredEntry::kWhenReversed,
                            DtText::kDateBlankTime,
                            true};

}  // namespace

// ---- Classes ------------------------------------------------------------------------------

SignalDataLog::SignalDataLog(std::string_view log_str, const detail::DataKindSpec& spec)
    : Marquetel(log_str, spec.header) {
  const Lines lines = take_lines();
  data_records_ = spec.info != nullptr ? records_from_lines(lines, spec, timezone_)
                                       : records_from_packets(lines, timezone_);
}

MARQUETEL_DEFINE_ABSTRACT_KIND(SignalDataLog, Marquetel)

IXSVPM2GDALog::IXSVPM2GDALog(std::string_view text) : SignalDataLog(text, kVpm2Spec) {}
IXSVPM3DataLog::IXSVPM3DataLog(std::string_view text) : SignalDataLog(text, kVpm3Spec) {}
MicroAideCWR72B::MicroAideCWR72B(std::string_view text) : SignalDataLog(text, kCwrSpec) {}
MLKIIDataLog::MLKIIDataLog(std::string_view text) : SignalDataLog(text, kMlkiiSpec) {}
VHLCDataLog::VHLCDataLog(std::string_view text) : SignalDataLog(text, kVhlcSpec) {}
XVPIDataLog::XVPIDataLog(std::string_view text) : SignalDataLog(text, kXvpiSpec) {}
XVPIDataLog::XVPIDataLog(std::string_view text, const detail::DataKindSpec& spec)
    : SignalDataLog(text, spec) {}
XVPIMMSLog::XVPIMMSLog(std::string_view text) : XVPIDataLog(text, kMmsSpec) {}

MARQUETEL_DEFINE_KIND(IXSVPM2GDALog, SignalDataLog)
MARQUETEL_DEFINE_KIND(IXSVPM3DataLog, SignalDataLog)
MARQUETEL_DEFINE_KIND(MicroAideCWR72B, SignalDataLog)
MARQUETEL_DEFINE_KIND(MLKIIDataLog, SignalDataLog)
MARQUETEL_DEFINE_KIND(VHLCDataLog, SignalDataLog)
MARQUETEL_DEFINE_KIND(XVPIDataLog, SignalDataLog)
MARQUETEL_DEFINE_KIND(XVPIMMSLog, XVPIDataLog)

}  // namespace marquetel
