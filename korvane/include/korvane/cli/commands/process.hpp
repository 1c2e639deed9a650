// The `process` command: loads the log files of the folder that a settings file names into the
// database.
//
// One run: start the session capture; inside the fatal boundary "log processing setup" load the
// settings, make the processed folder, list the log files and open the database worker; then run
// every file through LogProcessor inside a non-fatal boundary named after the file; finally, on
// every way out (early result, fatal error, interrupt), close the worker, stop the capture and hand
// its text to the e-mail report when settings were loaded.
#pragma once

#include <CLI/CLI.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "korvane/models/config_model.hpp"

namespace korvane::cli {

struct ProcessOptions {
  std::string config_file;  // the settings file, as given on the command line
};

// Adds the `process` subcommand to `group` with its one argument CONFIG_FILE, which must name an
// existing, readable file (anything else is a usage error before the command runs).
void setup_process(CLI::App& group);

// Runs the command: process(options.config_file).
bool run_process(const ProcessOptions& options);

// The whole run. Returns true when the file loop ran (or there was no log file to load), false
// when the run stopped early after reporting why (settings not found or invalid, processed folder
// not creatable, database not reachable). Throws ProgramExit{1} after a fatal setup failure or
// after a file whose database session could not be ended cleanly (no later file is tried), and
// passes Interrupted, in both cases only after the closing steps ran. Closing the worker never
// fails; a failure of the other closing steps (stopping the capture, an unexpected e-mail failure)
// passes on in place of whatever was in flight, and one in stopping the capture leaves the report
// unsent.
bool process(const std::string& config_file);

// The settings named by `json_file` (a path, or a file name searched for below the working
// directory). Reports "Config file not found: <json_file>" or the InvalidConfigError message at
// ERROR and returns nullopt; other failures (undecodable text, no JSON object, a folder that
// cannot be searched) pass on.
std::optional<ProcessLogsConfig> load_config(const std::string& json_file);

// Creates `processed_folder` with its missing parents. An existing folder is fine; an existing
// entry that is not a folder, or any file-system failure, throws std::filesystem::filesystem_error.
void ensure_processed_folder(const std::filesystem::path& processed_folder);

// The regular files (links followed) directly in `folder` whose extension, in lower case, is
// ".log" or ".txt", in the order the file system lists them. The extension is read as the
// detector reads it: leading dots of a name never start one (".log" and "..log" have none).
// Throws std::filesystem::filesystem_error when the folder cannot be listed.
std::vector<std::filesystem::path> log_files_from_path(const std::filesystem::path& folder);

// log_files_from_path, warning "There were no files of type ('.log', '.txt') found in
// <logs_path>." when the list is empty.
std::vector<std::filesystem::path> get_log_files_or_warn(const std::filesystem::path& logs_path);

}  // namespace korvane::cli
