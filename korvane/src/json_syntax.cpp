// The JSON syntax check of the settings file: one pass over the bytes with an explicit stack of
// open containers; the first problem ends it.
#include "json_syntax.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace korvane {

namespace {

struct JsonProblem {
  std::string what;
  std::size_t pos;
};

// Walks the document without recursion and reports its first problem with the offset where it
// was found, or nullopt for a valid document. Stricter than some readers on purpose: NaN,
// Infinity, unpaired surrogate escapes and numbers past the double range are refused, as the
// reader that builds the values refuses them too.
class JsonChecker {
 public:
  explicit JsonChecker(std::string_view s) : s_(s) {}

  std::optional<JsonProblem> check() {
    try {
      skip_ws();
      value();
      while (!stack_.empty()) after_value();
      skip_ws();
      if (pos_ != s_.size()) return JsonProblem{"Extra data", pos_};
      return std::nullopt;
    } catch (const JsonProblem& p) {
      return p;
    }
  }

 private:
  [[noreturn]] void problem(std::string what, std::size_t pos) {
    throw JsonProblem{std::move(what), pos};
  }

  void skip_ws() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }
  bool at(char c) const { return pos_ < s_.size() && s_[pos_] == c; }

  // A value starts at pos_ (white space skipped). A container pushes itself and goes on with its
  // first element, in this loop rather than by calling itself, so that no nesting depth can run
  // the stack out; it returns after a scalar or an empty container.
  void value() {
    for (;;) {
      if (pos_ >= s_.size()) problem("Expecting value", pos_);
      const char c = s_[pos_];
      if (c == '{' || c == '[') {
        const char close = c == '{' ? '}' : ']';
        ++pos_;
        skip_ws();
        if (at(close)) {
          ++pos_;
          return;
        }
        stack_.push_back(c);
        if (c == '{') member_key();
        skip_ws();
        continue;
      }
      if (c == '"') {
        string();
      } else if (s_.substr(pos_, 4) == "null" || s_.substr(pos_, 4) == "true") {
        pos_ += 4;
      } else if (s_.substr(pos_, 5) == "false") {
        pos_ += 5;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        number();
      } else {
        problem("Expecting value", pos_);
      }
      return;
    }
  }

  // Inside an object, after '{' or ',': a key and ':'; the value follows.
  void member_key() {
    skip_ws();
    if (!at('"')) problem("Expecting property name enclosed in double quotes", pos_);
    string();
    skip_ws();
    if (!at(':')) problem("Expecting ':' delimiter", pos_);
    ++pos_;
    skip_ws();
  }

  // After a complete value inside the innermost container.
  void after_value() {
    skip_ws();
    const char open = stack_.back();
    const char close = open == '{' ? '}' : ']';
    if (at(close)) {
      ++pos_;
      stack_.pop_back();
      return;
    }
    if (!at(',')) problem("Expecting ',' delimiter", pos_);
    ++pos_;
    skip_ws();
    if (open == '{') member_key();
    value();
  }

  void string() {
    const std::size_t start = pos_++;
    for (;;) {
      if (pos_ >= s_.size()) problem("Unterminated string starting at", start);
      const char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return;
      }
      if (static_cast<unsigned char>(c) < 0x20) problem("Invalid control character at", pos_);
      if (c != '\\') {
        ++pos_;
        continue;
      }
      const std::size_t esc = pos_;
      if (pos_ + 1 >= s_.size()) problem("Unterminated string starting at", start);
      const char e = s_[pos_ + 1];
      if (std::strchr("\"\\/bfnrt", e) != nullptr) {
        pos_ += 2;
        continue;
      }
      if (e != 'u') problem("Invalid \\escape", esc);
      const long unit = hex4(esc);
      pos_ += 6;
      if (unit >= 0xDC00 && unit <= 0xDFFF) problem("Invalid \\uXXXX escape", esc);
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        if (s_.substr(pos_, 2) != "\\u") problem("Invalid \\uXXXX escape", esc);
        const long low = hex4(pos_);
        if (low < 0xDC00 || low > 0xDFFF) problem("Invalid \\uXXXX escape", esc);
        pos_ += 6;
      }
    }
  }

  long hex4(std::size_t esc) {
    if (esc + 6 > s_.size()) problem("Invalid \\uXXXX escape", esc);
    long v = 0;
    for (std::size_t k = esc + 2; k < esc + 6; ++k) {
      const char h = s_[k];
      int d;
      if (h >= '0' && h <= '9')
        d = h - '0';
      else if (h >= 'a' && h <= 'f')
        d = h - 'a' + 10;
      else if (h >= 'A' && h <= 'F')
        d = h - 'A' + 10;
      else
        problem("Invalid \\uXXXX escape", esc);
      v = v * 16 + d;
    }
    return v;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)? ; what follows is judged by the caller.
  void number() {
    const std::size_t start = pos_;
    if (at('-')) ++pos_;
    const auto digits = [&] {
      const std::size_t from = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      return pos_ - from;
    };
    if (at('0')) {
      ++pos_;
    } else if (digits() == 0) {
      problem("Expecting value", start);
    }
    if (at('.')) {
      const std::size_t dot = pos_++;
      if (digits() == 0) pos_ = dot;
    }
    if (at('e') || at('E')) {
      const std::size_t mark = pos_++;
      if (at('+') || at('-')) ++pos_;
      if (digits() == 0) pos_ = mark;
    }
    const std::string text(s_.substr(start, pos_ - start));
    if (!std::isfinite(std::strtod(text.c_str(), nullptr))) problem("Number out of range", start);
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::vector<char> stack_;  // open containers, innermost last
};

std::string position_text(std::string_view doc, const JsonProblem& p) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < p.pos && i < doc.size(); ++i) {
    if (doc[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return p.what + ": line " + std::to_string(line) + " column " +
         std::to_string(p.pos - line_start + 1) + " (char " + std::to_string(p.pos) + ")";
}

}  // namespace

std::optional<std::string> json_syntax_problem(std::string_view document) {
  const std::optional<JsonProblem> problem = JsonChecker(document).check();
  if (!problem) return std::nullopt;
  return position_text(document, *problem);
}

}  // namespace korvane
