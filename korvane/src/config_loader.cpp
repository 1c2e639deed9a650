// Loading the settings file: existence, extension, strict ASCII, line ends, JSON syntax, then the
// record.
//
// JSON problems are described by our own syntax check, which names the problem and where it was
// found ("Expecting value: line 1 column 1 (char 0)"); the JSON reader's own messages are never
// shown, since they quote file content, which may be a password.
#include "korvane/config_loader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "korvane/exceptions.hpp"
#include "marquetel/errors.hpp"
#include "marquetel/text.hpp"

namespace fs = std::filesystem;

namespace korvane {

namespace {

// ---------------------------------------------------------------------------------------------
// Reading

std::string read_ascii_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == EACCES || err == EPERM) {
      try {
        throw std::system_error(err, std::generic_category(), path.string());
      } catch (const std::system_error&) {
        std::throw_with_nested(InvalidConfigError("Config file " + path.filename().string() +
                                                  " could not be opened: " + std::strerror(err)));
      }
    }
    throw fs::filesystem_error("cannot open settings file", path,
                               std::error_code(err, std::generic_category()));
  }
  std::string bytes;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      throw fs::filesystem_error("cannot read settings file", path,
                                 std::error_code(err, std::generic_category()));
    }
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);

  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (byte > 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02x", byte);
      throw marquetel::DecodeError(std::string("'ascii' codec can't decode byte ") + hex +
                                   " in position " + std::to_string(i) +
                                   ": ordinal not in range(128)");
    }
  }
  return marquetel::text::normalize_newlines(bytes);
}

// ---------------------------------------------------------------------------------------------
// JSON syntax check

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

  // A value starts at pos_ (white space skipped). Containers push themselves and return.
  void value() {
    if (pos_ >= s_.size()) problem("Expecting value", pos_);
    const char c = s_[pos_];
    if (c == '"') {
      string();
    } else if (c == '{') {
      ++pos_;
      skip_ws();
      if (at('}')) {
        ++pos_;
        return;
      }
      stack_.push_back('{');
      member_key();
    } else if (c == '[') {
      ++pos_;
      skip_ws();
      if (at(']')) {
        ++pos_;
        return;
      }
      stack_.push_back('[');
      skip_ws();
      value();
    } else if (s_.substr(pos_, 4) == "null" || s_.substr(pos_, 4) == "true") {
      pos_ += 4;
    } else if (s_.substr(pos_, 5) == "false") {
      pos_ += 5;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      number();
    } else {
      problem("Expecting value", pos_);
    }
  }

  // Inside an object, after '{' or ',': a key, ':' and the start of its value.
  void member_key() {
    skip_ws();
    if (!at('"')) problem("Expecting property name enclosed in double quotes", pos_);
    string();
    skip_ws();
    if (!at(':')) problem("Expecting ':' delimiter", pos_);
    ++pos_;
    skip_ws();
    value();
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
    if (open == '{') {
      member_key();
    } else {
      value();
    }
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

// ".json" of "site.json"; "" for ".json", "a." and names without a dot.
std::string suffix_of(const fs::path& path) {
  const std::string name = path.filename().string();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {};
  return name.substr(dot);
}

}  // namespace

ProcessLogsConfig ConfigLoader::load() const {
  // The path as a path object holds it ("x.json/" and "./x.json" are "x.json"): tested, read
  // and shown in this form, so a trailing separator does not make an existing file "missing".
  const fs::path shown = pure_path(config_path_.string());
  const std::string path_text = shown.string();

  std::error_code ec;
  const fs::file_status status = fs::status(shown, ec);
  if (ec || !fs::exists(status)) throw InvalidConfigError("Config file not found: " + path_text);

  if (marquetel::text::to_lower(suffix_of(shown)) != ".json") {
    throw InvalidConfigError("Config file must have .json extension: " + path_text);
  }

  const std::string text = read_ascii_file(shown);

  nlohmann::ordered_json document;
  if (const auto problem = JsonChecker(text).check()) {
    try {
      throw marquetel::ValueError(position_text(text, *problem));
    } catch (const marquetel::ValueError& e) {
      std::throw_with_nested(
          InvalidConfigError("Invalid JSON syntax in " + path_text + ": " + e.what()));
    }
  }
  try {
    document = nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::json::exception&) {
    // The check above accepts only what the reader accepts; should they ever disagree, say so
    // without the reader's own text.
    std::throw_with_nested(InvalidConfigError("Invalid JSON syntax in " + path_text +
                                              ": Invalid JSON: line 1 column 1 (char 0)"));
  }

  try {
    return ProcessLogsConfig::from_json(document);
  } catch (const marquetel::ValidationError& e) {
    std::throw_with_nested(
        InvalidConfigError(std::string("Configuration validation failed:\n") + e.what()));
  }
}

std::optional<fs::path> ConfigLoader::find_config(std::string_view name,
                                                  const fs::path& search_path) {
  const fs::path direct{std::string(name)};
  std::error_code ec;
  if (!name.empty() && fs::is_regular_file(direct, ec)) return direct;

  // Depth-first in listing order, with an explicit stack of open listings. A folder already open
  // on the stack (a cycle of links) is passed over.
  struct Frame {
    fs::directory_iterator it;
    fs::path canonical;
  };
  std::vector<Frame> stack;
  std::set<fs::path> open;
  const auto enter = [&](const fs::path& folder) {
    std::error_code cec;
    fs::path canonical = fs::canonical(folder, cec);
    if (cec) canonical = fs::absolute(folder);
    if (open.count(canonical) != 0) return;
    fs::directory_iterator it(folder);  // throws when the folder cannot be listed
    open.insert(canonical);
    stack.push_back({std::move(it), std::move(canonical)});
  };
  enter(search_path);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.it == fs::directory_iterator()) {
      open.erase(top.canonical);
      stack.pop_back();
      continue;
    }
    const fs::path entry = top.it->path();
    ++top.it;  // throws when the listing fails part-way
    std::error_code sec;
    const fs::file_status st = fs::status(entry, sec);
    if (sec) continue;  // kind unknown: neither file nor folder
    if (fs::is_regular_file(st)) {
      if (!name.empty() && entry.filename().string() == name) return entry;
    } else if (fs::is_directory(st)) {
      // The recursive call's first step: the name itself as a path (unchanged result).
      if (!name.empty() && fs::is_regular_file(direct, ec)) return direct;
      enter(entry);
    }
  }
  return std::nullopt;
}

}  // namespace korvane
