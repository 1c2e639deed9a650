// Loading the settings file: existence, extension, strict ASCII, line ends, JSON syntax, then the
// record.
//
// JSON problems are described by our own syntax check (json_syntax.hpp), which names the problem
// and where it was found ("Expecting value: line 1 column 1 (char 0)"); the JSON reader's own
// messages are never shown, since they quote file content, which may be a password.
#include "korvane/config_loader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "json_syntax.hpp"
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
  if (const auto problem = json_syntax_problem(text)) {
    try {
      throw marquetel::ValueError(*problem);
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
