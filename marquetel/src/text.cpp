// Text helpers: cp1252 decoding, the white-space set, line splitting, character positions,
// Unicode case mapping (ICU) and number texts.

#include "marquetel/text.hpp"

#include <locale.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <array>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "marquetel/errors.hpp"

namespace marquetel::text {
namespace {

// cp1252 bytes 0x80..0x9F; 0 marks the five bytes without a character.
constexpr std::array<char16_t, 32> kCp1252High = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80-87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,       // 88-8F
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90-97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,  // 98-9F
};

}  // namespace

// Decodes the character whose first byte is s[i] and moves i past it; i must be below s.size().
// The bytes are not validated: a stray continuation byte comes back as its own value with length
// 1. Since i moves by at least one byte per call, loops over it end. Example: E2 82 AC starts as
// 0x02, becomes 0x82, then 0x20AC, and i grows by 3.
char32_t next_char(std::string_view s, std::size_t& i) noexcept {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  char32_t cp = len == 4 ? (c & 0x07) : len == 3 ? (c & 0x0F) : len == 2 ? (c & 0x1F) : c;
  std::size_t end = i + static_cast<std::size_t>(len);
  // A sequence cut off by the end of the text is decoded from the bytes that are there, so the
  // loop below can't read past the view.
  if (end > s.size()) end = s.size();
  for (std::size_t j = i + 1; j < end; ++j)
    cp = (cp << 6) | (static_cast<unsigned char>(s[j]) & 0x3F);
  i = end;
  return cp;
}

namespace {

// Decodes the code point that ends just before `i` and moves `i` to its first byte.
inline char32_t prev_cp(std::string_view s, std::size_t& i) noexcept {
  // Requires i > 0, or the subtraction wraps around.
  std::size_t j = i - 1;
  while (j > 0 && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) --j;
  // next_char moves its index to the end of the character, while the caller wants the start, so it
  // works on a copy.
  std::size_t k = j;
  char32_t cp = next_char(s, k);
  i = j;
  return cp;
}

// The eight bytes at s[i], in memory order. Requires i + 8 <= s.size().
inline std::uint64_t load8(std::string_view s, std::size_t i) noexcept {
  std::uint64_t w;
  // The position may be unaligned, so the bytes are copied instead of being read through a cast
  // pointer.
  std::memcpy(&w, s.data() + i, sizeof w);
  return w;
}

// Multiplying this by a byte value repeats the value in all eight bytes: times 0x20 it gives
// 0x2020202020202020.
constexpr std::uint64_t kEachByte = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// True when a byte of `w` is 0x80 or more, or below 0x20. Exact as a whole: subtracting 0x20
// from each byte sets a high bit only for a byte below 0x20, or for one that a borrow from such
// a byte reaches.
constexpr bool has_control_or_high_byte(std::uint64_t w) noexcept {
  // OR-ing in w catches bytes that had the high bit already. For a line feed, 0x0A - 0x20 wraps to
  // 0xEA, whose high bit is set; for 'A', 0x41 - 0x20 is 0x21, whose high bit is clear.
  return (((w - kEachByte * 0x20) | w) & kHighBits) != 0;
}

// The line boundaries of Python's str.splitlines(). A CR LF pair counts as two here; split_lines
// joins it.
bool is_line_break(char32_t c) noexcept {
  switch (c) {
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x85:
    case 0x2028:
    case 0x2029:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Turns cp1252 bytes into UTF-8 and in the same pass folds CR LF and lone CR into a line feed. An
// undefined byte throws DecodeError, so no partial text is returned.
std::string decode_cp1252(std::string_view bytes) {
  std::string out;
  // Bytes from 0x80 up grow to two or three bytes; the extra eighth is an estimate, and the string
  // still grows if it is too small.
  out.reserve(bytes.size() + bytes.size() / 8);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      if (b == '\r') {
        out.push_back('\n');
        if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
      } else {
        out.push_back(static_cast<char>(b));
      }
      continue;
    }
    // From 0xA0 up, cp1252 bytes equal their Unicode code points; only 0x80..0x9F need the table.
    // Byte 0x80 gives 0x20AC, which is three bytes in UTF-8.
    char32_t cp = b >= 0xA0 ? b : kCp1252High[b - 0x80];
    // Zero can only come from the table here, because a real NUL byte was copied by the ASCII
    // branch.
    if (cp == 0) {
      static const char* hex = "0123456789abcdef";
      std::string msg = "'charmap' codec can't decode byte 0x";
      msg += hex[b >> 4];
      msg += hex[b & 0xF];
      // The position counts input bytes, not characters written, so folded newlines don't shift
      // it.
      msg += " in position " + std::to_string(i) + ": character maps to <undefined>";
      throw DecodeError(msg);
    }
    append_utf8(out, cp);
  }
  return out;
}

// Applies the newline rule of decode_cp1252 to text that is already UTF-8. Working by bytes is
// enough because CR and LF never occur inside a multi-byte character. "a\r\nb\rc" becomes
// "a\nb\nc", and "\r\r\n" becomes two line feeds.
std::string normalize_newlines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool is_space(char32_t c) noexcept {
  if (c < 0x80) return is_ascii_space(static_cast<unsigned char>(c));
  // The non-ASCII part of the set that Python's str.isspace() accepts. The range stops at 0x200A,
  // so the zero-width space 0x200B does not count.
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Returns views into s without their line breaks, so the text must outlive them. Empty input gives
// no lines and a final break adds no empty one: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    // Most of a log is printable ASCII, which holds no break: pass it eight bytes at a time.
    if (i + 8 <= s.size() && !has_control_or_high_byte(load8(s, i))) {
      // The line's start stays put, as the skipped block has no break. A block with a tab or a
      // non-ASCII byte takes the slower path below for one character, then the fast test is tried
      // again.
      i += 8;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80) {
      ++i;
      continue;
    }
    // Keeps where the break begins, since next_char moves i behind it and the line must end before
    // it.
    std::size_t at = i;
    char32_t cp = next_char(s, i);
    if (!is_line_break(cp)) continue;
    lines.push_back(s.substr(start, at - start));
    // Without this, CR LF would give an extra empty line.
    if (cp == '\r' && i < s.size() && s[i] == '\n') ++i;
    start = i;
  }
  // Text after the last break is a line too; when the text ends with a break, start equals the
  // size and nothing is added.
  if (start < s.size()) lines.push_back(s.substr(start));
  // A big log's index is kept while the log is parsed: drop the room the doubling left.
  lines.shrink_to_fit();
  return lines;
}

namespace {

// Column texts are mostly ASCII: an ASCII byte is tested as it stands, and only a byte that
// starts or ends a longer character is decoded.
std::size_t lstrip_end(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (!is_ascii_space(c)) break;
      ++i;
      continue;
    }
    // Decoding goes through a copy so that i still points at the character when it turns out not
    // to be a space.
    std::size_t j = i;
    if (!is_space(next_char(s, j))) break;
    i = j;
  }
  return i;
}

std::size_t rstrip_end(std::string_view s) noexcept {
  std::size_t i = s.size();
  while (i > 0) {
    // A last byte below 0x80 is a whole character. Otherwise it belongs to a longer one, and
    // prev_cp walks back to its first byte.
    const auto c = static_cast<unsigned char>(s[i - 1]);
    if (c < 0x80) {
      if (!is_ascii_space(c)) break;
      --i;
      continue;
    }
    std::size_t j = i;
    if (!is_space(prev_cp(s, j))) break;
    i = j;
  }
  return i;
}

}  // namespace

std::string_view lstrip(std::string_view s) noexcept { return s.substr(lstrip_end(s)); }

std::string_view rstrip(std::string_view s) noexcept { return s.substr(0, rstrip_end(s)); }

std::string_view strip(std::string_view s) noexcept {
  const std::size_t begin = lstrip_end(s);
  // The front goes first, so rstrip_end measures the shortened view. Text made only of spaces is
  // empty by then and yields an empty view rather than crossed bounds.
  s.remove_prefix(begin);
  return s.substr(0, rstrip_end(s));
}

// Splits on runs of white space like Python's split() without arguments: "  a  b " gives "a" and
// "b", with no empty items. The words are views into s.
std::vector<std::string_view> split_ws(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  // npos means that the scan is between words.
  std::size_t word_start = std::string_view::npos;
  while (i < s.size()) {
    std::size_t at = i;
    char32_t cp = next_char(s, i);
    if (is_space(cp)) {
      if (word_start != std::string_view::npos) {
        words.push_back(s.substr(word_start, at - word_start));
        word_start = std::string_view::npos;
      }
    } else if (word_start == std::string_view::npos) {
      word_start = at;
    }
  }
  // A word that runs to the end of the text has no space after it to close it.
  if (word_start != std::string_view::npos) words.push_back(s.substr(word_start));
  return words;
}

// Keeps empty parts, unlike split_ws: "a,,b" gives "a", "" and "b", and empty text gives one empty
// part, so the result has at least one item.
std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> parts;
  // An empty separator would be found at start each time without moving it, and the loop would not
  // end.
  if (sep.empty()) throw ValueError("empty separator");
  std::size_t start = 0;
  for (;;) {
    std::size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::size_t char_count(std::string_view s) noexcept {
  std::size_t n = 0;
  // Each character has exactly one byte that is not of the form 10xxxxxx, so counting those bytes
  // counts characters without decoding.
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

bool is_ascii(std::string_view s) noexcept {
  std::size_t i = 0;
  // Tests the high bits of eight bytes at once; the loop after it handles the last seven or fewer.
  // Empty text counts as ASCII.
  for (; i + 8 <= s.size(); i += 8)
    if ((load8(s, i) & kHighBits) != 0) return false;
  for (; i < s.size(); ++i)
    if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
  return true;
}

std::size_t byte_offset_of_char(std::string_view s, std::size_t index) noexcept {
  std::size_t i = 0;
  std::size_t n = 0;
  while (i < s.size() && n < index) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++n;
  }
  return i;
}

std::size_t char_index_of_byte(std::string_view s, std::size_t offset) noexcept {
  if (offset > s.size()) offset = s.size();
  // An offset inside a character counts that character as well, because its first byte lies before
  // the offset.
  return char_count(s.substr(0, offset));
}

// Finds the character positions once so that repeated cuts of a line need no rescan. It holds a
// view, so the line's text must outlive the cutter. For ASCII, character and byte positions agree
// and no table is built.
CharCutter::CharCutter(std::string_view line) : line_(line), ascii_(is_ascii(line)) {
  if (!ascii_) {
    offsets_.reserve(line.size());
    for (std::size_t i = 0; i < line.size(); ++i)
      if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) offsets_.push_back(i);
  }
  length_ = ascii_ ? line.size() : offsets_.size();
}

// Cuts by character positions with Python's slice rules: negative positions count from the end,
// and those out of range are pulled to the nearest edge. With 10 characters, cut(-3, 100) covers 7
// to 10.
std::string_view CharCutter::cut(std::ptrdiff_t start, std::ptrdiff_t end) const noexcept {
  const auto len = static_cast<std::ptrdiff_t>(length_);
  auto clamp = [len](std::ptrdiff_t p) {
    if (p < 0) p += len;
    if (p < 0) p = 0;
    if (p > len) p = len;
    return static_cast<std::size_t>(p);
  };
  const std::size_t b = clamp(start);
  const std::size_t e = clamp(end);
  // Crossed or equal bounds give an empty view; without this test the subtraction below could
  // wrap.
  if (e <= b) return line_.substr(0, 0);
  const std::size_t b0 = byte_of(b);
  return line_.substr(b0, byte_of(e) - b0);
}

std::string_view slice_chars(std::string_view s, std::ptrdiff_t start, std::ptrdiff_t end) {
  // The result points into s, not into the temporary cutter, so it stays usable. Each call scans s
  // anew; for several cuts of one line, keep a CharCutter.
  return CharCutter(s).cut(start, end);
}

namespace {

// ASCII text maps byte by byte; anything else goes through ICU's full default case mapping.
std::string map_case(std::string_view s, bool upper) {
  if (is_ascii(s)) {
    std::string out(s);
    for (char& c : out) c = upper ? ascii_upper(c) : ascii_lower(c);
    return out;
  }
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  if (upper) {
    // The root locale keeps the result independent of the machine's language, such as Turkish with
    // its dotless i. Full mapping can change the length: U+00DF becomes "SS".
    u.toUpper(icu::Locale::getRoot());
  } else {
    u.toLower(icu::Locale::getRoot());
  }
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  // The form with four iterators also compares lengths, so a mere prefix is not equal.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::string to_upper(std::string_view s) { return map_case(s, true); }

std::string to_lower(std::string_view s) { return map_case(s, false); }

std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  // The byte count is an upper bound on the number of characters, so the string won't grow again.
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) out.push_back(next_char(s, i));
  return out;
}

// The inverse of next_char for valid characters, using the shortest form. It does not check for
// surrogates or values above 0x10FFFF. For 0x20AC the three-byte branch writes E2, 82 and AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string encode_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

namespace {

// Python's str.isprintable() for one character.
bool py_printable(char32_t c) {
  // The plain space is the one separator that Python calls printable; it must be tested first
  // because its category is refused below.
  if (c == ' ') return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

}  // namespace

std::string py_repr(std::string_view s) {
  const bool has_single = s.find('\'') != std::string_view::npos;
  const bool has_double = s.find('"') != std::string_view::npos;
  // Python's choice: single quotes, unless the text holds a single quote and no double one. With
  // both kinds present, single quotes are used and the inner ones get a backslash.
  const char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, quote);
  static const char* hex = "0123456789abcdef";
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t at = i;
    char32_t c = next_char(s, i);
    if (c == static_cast<char32_t>(quote) || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out.push_back(hex[(c >> 4) & 0xF]);
      out.push_back(hex[c & 0xF]);
    } else if (c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else if (py_printable(c)) {
      // Copies the character's original bytes instead of encoding it again.
      out.append(s.substr(at, i - at));
    } else {
      int digits = c < 0x100 ? 2 : c < 0x10000 ? 4 : 8;
      out += digits == 2 ? "\\x" : digits == 4 ? "\\u" : "\\U";
      for (int d = digits - 1; d >= 0; --d) out.push_back(hex[(c >> (4 * d)) & 0xF]);
    }
  }
  out.push_back(quote);
  return out;
}

namespace {

// ASCII digits with single underscores between two digits, starting at s[i]; appends the digits
// to `out` and returns the position after them, or npos when the run is malformed (no digit,
// a leading, trailing or doubled underscore).
std::size_t read_digits(std::string_view s, std::size_t i, std::string& out) {
  std::size_t start = i;
  bool last_digit = false;
  while (i < s.size()) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      out.push_back(c);
      last_digit = true;
    } else if (c == '_') {
      // Looking at the next byte refuses trailing and doubled underscores here, while last_digit
      // refuses a leading one. "1_000" appends "1000"; "1__0" gives npos, with "1" already in out.
      if (!last_digit || i + 1 >= s.size() || s[i + 1] < '0' || s[i + 1] > '9')
        return std::string_view::npos;
      last_digit = false;
    } else {
      break;
    }
    ++i;
  }
  // Finding no digit is not npos: the start position comes back and out is unchanged, which
  // callers detect by its length.
  if (i == start) return i;  // no digits at all: caller decides
  return i;
}

locale_t c_locale() {
  // Created once, on first use, and kept for the life of the program. It makes '.' the decimal
  // point whatever locale the process has set.
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

// Reads integers in the style of Python's int(): outer white space, one sign and single
// underscores are allowed, so " -1_000 " gives -1000. Empty, malformed or too large text gives
// nullopt.
std::optional<long long> parse_int(std::string_view s) noexcept {
  s = strip(s);
  if (s.empty()) return std::nullopt;
  std::size_t i = 0;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    i = 1;
  }
  std::string digits;
  std::size_t end = read_digits(s, i, digits);
  // npos can't equal s.size(), so malformed digits fail here together with trailing text. The
  // second test refuses a sign on its own.
  if (end != s.size() || digits.empty()) return std::nullopt;
  unsigned long long value = 0;
  // The magnitude is gathered unsigned, and a negative number may be larger by one:
  // 9223372036854775808 against 9223372036854775807.
  const unsigned long long limit =
      negative ? static_cast<unsigned long long>(std::numeric_limits<long long>::max()) + 1
               : static_cast<unsigned long long>(std::numeric_limits<long long>::max());
  for (char c : digits) {
    unsigned d = static_cast<unsigned>(c - '0');
    // Tests before multiplying, so value * 10 + d can't pass the limit. For a positive number at
    // 922337203685477580, a next digit 7 still fits and 8 is refused.
    if (value > (limit - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  if (negative) {
    // This magnitude doesn't fit in a long long, so it can't be converted and then negated like
    // the others.
    if (value == limit) return std::numeric_limits<long long>::min();
    return -static_cast<long long>(value);
  }
  return static_cast<long long>(value);
}

// Checks the text against Python's float() grammar while copying it without underscores and '+',
// then lets strtod_l compute the value. Checking first matters because strtod_l alone would accept
// hexadecimal numbers and ignore trailing text.
std::optional<double> parse_float(std::string_view s) noexcept {
  s = strip(s);
  if (s.empty()) return std::nullopt;
  std::size_t i = 0;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    i = 1;
  }
  std::string_view rest = s.substr(i);
  if (ascii_iequals(rest, "inf") || ascii_iequals(rest, "infinity"))
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  if (ascii_iequals(rest, "nan"))
    return negative ? -std::numeric_limits<double>::quiet_NaN()
                    : std::numeric_limits<double>::quiet_NaN();
  std::string clean = negative ? "-" : "";
  // Measured after the sign, so that int_digits counts digits only.
  std::size_t before = clean.size();
  std::size_t p = read_digits(s, i, clean);
  if (p == std::string_view::npos) return std::nullopt;
  std::size_t int_digits = clean.size() - before;
  std::size_t frac_digits = 0;
  if (p < s.size() && s[p] == '.') {
    clean.push_back('.');
    std::size_t mark = clean.size();
    p = read_digits(s, p + 1, clean);
    if (p == std::string_view::npos) return std::nullopt;
    frac_digits = clean.size() - mark;
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, "." does not.
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (p < s.size() && (s[p] == 'e' || s[p] == 'E')) {
    clean.push_back('e');
    ++p;
    if (p < s.size() && (s[p] == '+' || s[p] == '-')) clean.push_back(s[p++]);
    std::size_t mark = clean.size();
    p = read_digits(s, p, clean);
    // An exponent mark needs digits after it, so "1e" and "1e+" are refused.
    if (p == std::string_view::npos || clean.size() == mark) return std::nullopt;
  }
  if (p != s.size()) return std::nullopt;
  // strtod_l with the C locale: the grammar is already checked, and it rounds to nearest and
  // saturates to infinity or zero out of range, as wanted.
  errno = 0;
  return strtod_l(clean.c_str(), nullptr, c_locale());
}

// The limit counts characters, so no multi-byte character is cut in half. The dots come on top of
// it: a shortened text has max_chars + 3 characters.
std::string truncate_for_message(std::string_view s, std::size_t max_chars) {
  if (char_count(s) <= max_chars) return std::string(s);
  return std::string(slice_chars(s, 0, static_cast<std::ptrdiff_t>(max_chars))) + "...";
}

}  // namespace marquetel::text
