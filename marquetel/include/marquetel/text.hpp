// Text helpers shared by every log family and by the application.
//
// All text is UTF-8 in std::string / std::string_view. Positions and lengths that the log formats
// speak of ("column 12", "the first 4 characters") count characters (code points), never bytes:
// use the *_chars helpers below for them. White space is one fixed set (`is_space`), the same
// wherever text is stripped or a pattern says \s:
//   tab, LF, VT, FF, CR, U+001C..U+001F, blank, U+0085, U+00A0, U+1680, U+2000..U+200A,
//   U+2028, U+2029, U+202F, U+205F, U+3000.
// Never use std::isspace / std::toupper on log text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marquetel::text {

// Decodes bytes as Windows code page 1252, strictly, and makes line ends uniform (CR LF and lone
// CR become LF). No byte-order mark is recognised.
// Throws DecodeError naming the byte and its offset when the bytes hold 0x81, 0x8D, 0x8F, 0x90 or
// 0x9D (no character in the code page).
std::string decode_cp1252(std::string_view bytes);

// CR LF pairs and lone CRs become LF; nothing else changes.
std::string normalize_newlines(std::string_view s);

// True for the white-space code points listed above.
bool is_space(char32_t c) noexcept;
// is_space for a byte below 0x80, which is a whole character; false for every other byte. For
// loops that test ASCII text byte by byte.
constexpr bool is_ascii_space(unsigned char c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
}

// Cuts a text into lines. Breaks: LF, VT, FF, CR, CR LF (one break), FS, GS, RS, NEL, LS, PS.
// Breaks belong to no line, nothing is trimmed, a final break opens no line, "" gives no lines.
// The views point into `s` and stay valid as long as the text does.
std::vector<std::string_view> split_lines(std::string_view s);

// Removes white space (is_space) from both ends / the start / the end. Views into `s`.
std::string_view strip(std::string_view s) noexcept;
std::string_view lstrip(std::string_view s) noexcept;
std::string_view rstrip(std::string_view s) noexcept;

// Python's str.split(): runs of white space separate words, empty words never appear.
std::vector<std::string_view> split_ws(std::string_view s);
// Python's str.split(sep) with a non-empty separator: every occurrence separates, empty pieces
// stay.
std::vector<std::string_view> split(std::string_view s, std::string_view sep);

// Number of code points. Requires valid UTF-8 (as every decoded text is).
std::size_t char_count(std::string_view s) noexcept;
// True when every byte is below 0x80.
bool is_ascii(std::string_view s) noexcept;

inline constexpr std::ptrdiff_t npos = PTRDIFF_MAX;

// One column of a fixed-width table: characters [start, end) of a line, 0-based; end = npos runs
// to the end of the line. `name` is the field the column fills.
struct Column {
  std::ptrdiff_t start;
  std::ptrdiff_t end;
  std::string_view name;
};

// Cuts one line into character ranges, scanning it once however many columns are cut. Pure ASCII
// lines are cut by byte; any other line gets a table of its characters' byte offsets, so that a
// no-break space or an en dash early in the line does not shift the columns after it.
// Requires valid UTF-8. The views point into the line and stay valid as long as it does.
class CharCutter {
 public:
  explicit CharCutter(std::string_view line);

  // Number of characters in the line.
  std::size_t length() const noexcept { return length_; }
  // The characters [start, end), with Python slice semantics: negative positions count from the
  // end, positions are clamped to the line, an empty or inverted range gives "". Never throws.
  std::string_view cut(std::ptrdiff_t start, std::ptrdiff_t end = npos) const noexcept;
  std::string_view cut(const Column& column) const noexcept {
    return cut(column.start, column.end);
  }

 private:
  std::size_t byte_of(std::size_t chars) const noexcept {
    if (ascii_) return chars;
    return chars < offsets_.size() ? offsets_[chars] : line_.size();
  }

  std::string_view line_;
  bool ascii_;
  std::vector<std::size_t> offsets_;  // byte offset of each character; non-ASCII lines only
  std::size_t length_ = 0;
};

// CharCutter(s).cut(start, end), for a single range. Throws only std::bad_alloc.
std::string_view slice_chars(std::string_view s, std::ptrdiff_t start, std::ptrdiff_t end = npos);
// Byte offset of code point `index` (clamped to s.size()).
std::size_t byte_offset_of_char(std::string_view s, std::size_t index) noexcept;
// Code point index of byte offset `offset` (which must be on a code point boundary).
std::size_t char_index_of_byte(std::string_view s, std::size_t offset) noexcept;

// ASCII case mapping: only A-Z / a-z change, every other byte (so every byte of a multi-byte
// character) stays. For words the formats spell in ASCII (month names, labels, extensions); log
// text in general goes through to_upper / to_lower.
constexpr char ascii_lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char ascii_upper(char c) noexcept {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
// Equal once both are ASCII-lower-cased.
bool ascii_iequals(std::string_view a, std::string_view b) noexcept;

// Full Unicode default case mapping through ICU ("ß" -> "SS", "ÿ" -> "Ÿ").
std::string to_upper(std::string_view s);
std::string to_lower(std::string_view s);

// The code point whose first byte is s[i]; moves `i` past it. Requires i < s.size() and valid
// UTF-8 (a sequence cut short by the end of `s` gives what its bytes hold, never reads past it).
char32_t next_char(std::string_view s, std::size_t& i) noexcept;

// UTF-8 <-> code points. decode_utf8 requires valid UTF-8.
std::u32string decode_utf8(std::string_view s);
std::string encode_utf8(std::u32string_view s);
void append_utf8(std::string& out, char32_t c);

// Python's repr() of a str: single quotes unless the text holds a single quote and no double
// quote, backslash escapes for \\ \n \r \t and the quote, \xNN / \uNNNN / \UNNNNNNNN for
// non-printable characters; printable non-ASCII characters stay as they are.
std::string py_repr(std::string_view s);

// Whole-number text: stripped, an optional sign, ASCII digits with single underscores between
// two digits. Returns nullopt when the text is not one or its value does not fit 64 bits.
std::optional<long long> parse_int(std::string_view s) noexcept;
// Decimal text (see parse_int for the stripping and underscores), or inf / infinity / nan in any
// case with an optional sign. The value is the nearest double ("1e400" gives +inf).
std::optional<double> parse_float(std::string_view s) noexcept;

// Cuts `s` to at most `max_chars` characters, adding "..." when it was cut; for error messages.
std::string truncate_for_message(std::string_view s, std::size_t max_chars = 100);

}  // namespace marquetel::text
