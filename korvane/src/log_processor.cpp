// The per-file pipeline: address from the name, kind from the detector, rows into the table, file
// into the processed folder. See log_processor.hpp for the file-name rule.
#include "korvane/log_processor.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "file_move.hpp"
#include "korvane/config.hpp"
#include "korvane/db/log_worker.hpp"
#include "korvane/message_text.hpp"
#include "marquetel/detector.hpp"
#include "marquetel/errors.hpp"
#include "marquetel/log_abc.hpp"
#include "marquetel/text.hpp"

namespace korvane {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kExpectedFilenameFormat =
    "filename must start with valid IPv4 address (e.g., '192.168.1.1 logname.txt')";

// Accepts exactly four parts joined by ".", each 1-3 ASCII digits, 0-255, no leading zero ("0"
// alone is fine). Refuses everything else (prefix lengths, ports, octal or hex forms, short forms
// like "10.1" that inet_aton would take) with a ValueError quoting the word.
void check_dotted_decimal_ipv4(std::string_view word) {
  const auto refuse = [&word](std::string_view why) {
    throw marquetel::ValueError("'" + marquetel::text::truncate_for_message(word) +
                                "' is not an IPv4 address: " + std::string(why));
  };
  std::size_t parts = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = word.find('.', start);
    const std::string_view part =
        word.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    ++parts;
    if (parts > 4) refuse("more than 4 parts");
    if (part.empty() || part.size() > 3) refuse("each part must have 1 to 3 digits");
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') refuse("each part must have 1 to 3 digits");
      value = value * 10 + (c - '0');
    }
    if (part.size() > 1 && part.front() == '0') refuse("a part has a leading zero");
    if (value > 255) refuse("a part is above 255");
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts != 4) refuse("fewer than 4 parts");
}

}  // namespace

MoveToProcessedError::MoveToProcessedError(const std::string& file_name, const std::string& folder,
                                           const std::string& reason, std::source_location where)
    : KorvaneException("Could not move '" + file_name + "' to processed folder '" + folder + "'" +
                           (reason.empty() ? "" : ": " + reason),
                       true, where) {}

LogChangedError::LogChangedError(const std::string& file_name, std::source_location where)
    : KorvaneException("'" + file_name + "' changed while it was loaded; it stays for the next run",
                       true, where) {}

std::string LogProcessor::extract_ip_from_filename(const fs::path& log_path) {
  const std::string name = log_path.filename().string();
  const std::string stem = split_extension(name).first;
  try {
    const std::vector<std::string_view> words = marquetel::text::split_ws(stem);
    if (words.empty()) throw marquetel::ValueError("the name holds no word before its extension");
    check_dotted_decimal_ipv4(words.front());
    return std::string(words.front());
  } catch (const marquetel::ValueError&) {
    std::throw_with_nested(
        InvalidFilenameFormatError(path_for_message(name), std::string(kExpectedFilenameFormat)));
  }
}

bool LogProcessor::is_matching_log_type(const marquetel::LogKind& log_kind) const {
  return log_kind.is_or_derives_from(log_type_info(config_.logs_type).log_kind());
}

ProcessResult LogProcessor::process_file(const fs::path& log_path) {
  const std::string name = path_for_message(log_path.filename());
  const std::string loc_ip = extract_ip_from_filename(log_path);

  // Noted before the read, so that any change from here on shows at the move.
  const std::optional<FileSnapshot> read_as = snapshot_of(log_path);
  marquetel::LogIdentification info;
  try {
    info = marquetel::get_log_info(log_path);
  } catch (const marquetel::InvalidFileTypeError&) {
    std::throw_with_nested(InvalidLogTypeError(name, "Not an allowed log type"));
  }
  if (info.candidates.empty() || !info.text) {
    throw InvalidLogTypeError(name, "Log type not identified");
  }

  const auto chosen = std::find_if(
      info.candidates.begin(), info.candidates.end(),
      [this](const marquetel::LogKind* k) { return k != nullptr && is_matching_log_type(*k); });
  if (chosen == info.candidates.end()) {
    const std::string expected(log_type_info(config_.logs_type).log_kind().name);
    std::string actual;
    for (const marquetel::LogKind* k : info.candidates) {
      if (!actual.empty()) actual += ", ";
      actual += k->name;
    }
    throw LogTypeMismatchError(name, expected, actual);
  }

  std::int64_t added = 0;
  {
    const std::unique_ptr<marquetel::Marquetel> log = (*chosen)->build(*info.text);
    info.text.reset();  // the parsed log holds what is needed; free the raw text early
    // The load's own count: other runs may be loading other sites into the table meanwhile.
    added = worker_.log_entries_to_db(*log, loc_ip);
  }

  // A file that grew or was replaced while its rows were stored holds records that were not read:
  // moving it would put them where no run loads them. (A path that cannot be looked at any more
  // is left to the move, which reports why.)
  const std::optional<FileSnapshot> now = snapshot_of(log_path);
  if (now && (!read_as || *now != *read_as)) throw LogChangedError(name);
  try {
    move_to_processed(log_path);
  } catch (const EntryIsTheFileError&) {
    std::throw_with_nested(MoveToProcessedError(
        name, path_for_message(config_.processed_folder()),
        "the entry of that name there is the log itself; nothing was removed"));
  } catch (const fs::filesystem_error&) {
    std::throw_with_nested(
        MoveToProcessedError(name, path_for_message(config_.processed_folder())));
  }
  return ProcessResult{log_path, added};
}

void LogProcessor::move_to_processed(const fs::path& log_path) const {
  move_without_replacing(log_path, config_.processed_folder());
}

}  // namespace korvane
