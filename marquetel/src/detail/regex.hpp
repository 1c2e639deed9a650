// Regular expressions with Python `re` semantics over UTF-8 text, on PCRE2.
//
// Patterns are compiled once (keep them in function-local statics) with UTF and UCP, the newline
// fixed to LF: "." matches anything but LF, "^"/"$" in multi-line mode stop at LF only, and "$"
// also matches before a final LF. Before compiling, the pattern is rewritten so that
//   \s  (also inside a character class) means exactly marquetel::text::is_space,
//   \S  its complement, and \Z means the very end of the text (Python's \Z).
// A match-limit or UTF error from PCRE2 throws ValueError; it is never reported as "no match".
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marquetel {

class Regex;

// One successful match. It refers to the subject text, which must outlive it.
// Offsets are byte offsets into the subject; use text::char_index_of_byte for characters.
class Match {
 public:
  // The text of group `i` (0 is the whole match); "" when the group did not take part.
  std::string_view group(int i = 0) const;
  std::string_view group(std::string_view name) const;
  // The text of a group, or nullopt when it did not take part (Python's None).
  std::optional<std::string_view> group_opt(int i) const;
  std::optional<std::string_view> group_opt(std::string_view name) const;
  bool matched(int i) const;
  std::size_t start(int i = 0) const;  // npos when the group did not take part
  std::size_t end(int i = 0) const;
  int group_count() const;  // number of capturing groups, without group 0

 private:
  friend class Regex;
  const Regex* re_ = nullptr;
  std::string_view subject_;
  // Pairs of byte offsets (npos for unset), held inline for the usual few groups so that a match
  // costs no allocation.
  static constexpr std::size_t kInlinePairs = 8;
  const std::size_t* offsets() const noexcept {
    return pairs_ <= kInlinePairs ? inline_.data() : heap_.data();
  }
  std::size_t pairs_ = 0;
  std::array<std::size_t, 2 * kInlinePairs> inline_{};
  std::vector<std::size_t> heap_;
};

class Regex {
 public:
  struct Options {
    bool multiline = false;    // Python re.MULTILINE
    bool ignore_case = false;  // Python re.IGNORECASE
    bool dotall = false;       // Python re.DOTALL
    bool verbose = false;      // Python re.VERBOSE
  };

  // Throws ValueError when the pattern does not compile (message names the pattern and position).
  explicit Regex(std::string_view pattern);
  Regex(std::string_view pattern, Options options);
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Python re.search: the first match at or after byte offset `pos`.
  std::optional<Match> search(std::string_view subject, std::size_t pos = 0) const;
  // Python re.match: a match that starts at byte offset `pos`.
  std::optional<Match> match(std::string_view subject, std::size_t pos = 0) const;
  // Python re.fullmatch: a match that spans the whole subject.
  std::optional<Match> fullmatch(std::string_view subject) const;
  // Python re.finditer: non-overlapping matches, left to right (an empty match advances by one
  // character).
  std::vector<Match> finditer(std::string_view subject) const;
  // The same matches handed to `on_match` one at a time as they are found, so a line of a hundred
  // thousand matches never holds them all. Returns the number of matches.
  std::size_t for_each_match(std::string_view subject,
                             const std::function<void(const Match&)>& on_match) const;
  // Cheap yes/no forms.
  bool contains(std::string_view subject) const { return search(subject).has_value(); }

  int group_count() const;
  // Number of the named group, or -1.
  int group_index(std::string_view name) const;
  const std::string& pattern() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::optional<Match> run(std::string_view subject, std::size_t pos, unsigned options) const;
};

}  // namespace marquetel
