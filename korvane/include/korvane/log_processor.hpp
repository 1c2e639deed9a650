// The per-file pipeline of a `process` run: one log file from its name to stored rows and a file
// moved into the processed folder.
//
// A log file is tied to its equipment by its name: the first word of the name without its last
// extension is the equipment's IPv4 address in strict dotted-decimal form, e.g.
//
//   "192.168.1.1 logname.txt"   -> 192.168.1.1
//   "10.0.0.7.log"              -> 10.0.0.7
//   "\t 10.0.0.7 north.LOG"     -> 10.0.0.7
//
// Words are separated by runs of Unicode white space. Whatever follows the first word is free text.
//
// The order of one file's steps is chosen so that the cheap refusals come first: a bad name costs
// no file access, an unknown or unwanted kind costs no database access, and the text read by the
// detector is the text the parser gets (each file is read once).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "korvane/exceptions.hpp"
#include "korvane/models/config_model.hpp"

namespace marquetel {
struct LogKind;
}

namespace korvane {

namespace db {
class LogWorker;
}

// What one processed file did to the table.
struct ProcessResult {
  std::filesystem::path file_path;  // the path as process_file received it (before the move)
  // The rows the load's own statements inserted minus those they deleted (the end-of-log rows of
  // data logs), as the server reported them; other writers of the table do not count. Can be 0
  // or negative.
  std::int64_t records_added = 0;

  friend bool operator==(const ProcessResult&, const ProcessResult&) = default;
};

// The log's rows were stored, but the file could not be moved into the processed folder. The file
// stays in the log folder; a later run stores nothing twice and moves it then. The file-system
// failure is the nested cause. Message:
//   "Could not move '<file name>' to processed folder '<folder>'[: <reason>]"
class MoveToProcessedError : public KorvaneException {
 public:
  MoveToProcessedError(const std::string& file_name, const std::string& folder,
                       const std::string& reason = {},
                       std::source_location where = std::source_location::current());
};

// The file was no longer what was read when its rows had been stored (appended to, rewritten, or
// another file renamed over its name), so it is not moved: what was stored is correct, and the
// next run loads the file again and stores what is new. Message:
//   "'<file name>' changed while it was loaded; it stays for the next run"
class LogChangedError : public KorvaneException {
 public:
  explicit LogChangedError(const std::string& file_name,
                           std::source_location where = std::source_location::current());
};

class LogProcessor {
 public:
  // Keeps references to both; does no I/O. Requires: both outlive the processor.
  LogProcessor(const ProcessLogsConfig& config, db::LogWorker& worker)
      : config_(config), worker_(worker) {}

  const ProcessLogsConfig& config() const noexcept { return config_; }
  db::LogWorker& worker() const noexcept { return worker_; }

  // The equipment address of `log_path` (see the header comment), exactly as written; at most 15
  // characters. Touches no file.
  // Throws InvalidFilenameFormatError naming the file (extension included), with the reason the
  // word was refused as its nested cause (marquetel::ValueError).
  static std::string extract_ip_from_filename(const std::filesystem::path& log_path);

  // Identifies, checks, parses and stores one file, then moves it into the processed folder.
  // Throws, leaving the file where it is:
  //   InvalidFilenameFormatError  the name holds no address (the file is not opened);
  //   InvalidLogTypeError         "Not an allowed log type" (extension refused by the detector,
  //                               detector failure nested) or "Log type not identified";
  //   LogTypeMismatchError        no candidate kind is or derives from the configured kind;
  //   std::filesystem::filesystem_error / marquetel::DecodeError from reading the file;
  //   the parser's and the worker's failures, unchanged (nothing of a failed load is committed);
  //   LogChangedError             after the rows were committed, when the path no longer names
  //                               the file as it was read;
  //   MoveToProcessedError        after the rows were committed (also when the processed
  //                               folder's entry of its name is the file itself: nothing is
  //                               removed then).
  ProcessResult process_file(const std::filesystem::path& log_path);

 private:
  // Whether `log_kind` is, or derives from, the library class that log_type_info gives for
  // logs_type.
  bool is_matching_log_type(const marquetel::LogKind& log_kind) const;
  // Moves the file into the processed folder, never replacing an entry there: a namesake with the
  // same bytes has the file deleted, one with other bytes has it go in as "<stem> (N)<ext>"
  // (korvane/src/file_move.hpp). Throws std::filesystem::filesystem_error.
  void move_to_processed(const std::filesystem::path& log_path) const;

  const ProcessLogsConfig& config_;
  db::LogWorker& worker_;
};

}  // namespace korvane
