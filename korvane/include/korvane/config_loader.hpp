// Finding and loading the settings file of a `process` run.
//
// The file is plain ASCII holding one JSON object (other characters only as \u escapes); its
// name ends in ".json" in any letter case. Loading turns the failures it tests for into
// InvalidConfigError with these messages, tested in this order:
//   "Config file not found: <path>"
//   "Config file must have .json extension: <path>"
//   "Config file <file name> could not be opened: <system's description>"   (no permission)
//   "Invalid JSON syntax in <path>: <problem>: line <l> column <c> (char <offset>)"
//   "Configuration validation failed:\n<report>"
// Other failures pass through as they are: a byte outside ASCII (marquetel::DecodeError), any
// other failure to read (std::filesystem::filesystem_error), a JSON document that is no object
// (marquetel::TypeError).
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "korvane/models/config_model.hpp"

namespace korvane {

class ConfigLoader {
 public:
  // Stores the path as given; touches no file.
  explicit ConfigLoader(std::filesystem::path config_path) : config_path_(std::move(config_path)) {}

  const std::filesystem::path& config_path() const noexcept { return config_path_; }

  // Reads, parses and validates the file anew. Relative paths are taken from the current working
  // directory. Throws as the header comment says; causes are kept as nested exceptions.
  ProcessLogsConfig load() const;

  // The settings file named `name`: `name` itself when it names a regular file (links followed;
  // returned unchanged, relative or not), else the first regular file called exactly `name` in a
  // depth-first walk of `search_path` in listing order (links to folders followed, a folder that
  // is already being searched passed over). nullopt when none. A folder that cannot be listed
  // ends the search with its std::filesystem::filesystem_error.
  static std::optional<std::filesystem::path> find_config(std::string_view name,
                                                          const std::filesystem::path& search_path);

 private:
  std::filesystem::path config_path_;
};

}  // namespace korvane
