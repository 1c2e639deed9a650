// The log type detector: which log kinds fit a file, decided from fixed, ordered pattern tables
// before any parser runs.
//
// get_log_info reads the file once and returns the candidate kinds together with the text, so the
// caller builds the log from that same text. The identifier table is tried on the header (the
// first 150 lines, re-joined with LF) in table order, and the first hit alone is the answer; only
// when none hits and the header carries the HXP-3 platform mark are the dump's section titles
// looked for in the whole text, every one found being a candidate.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "marquetel/log_abc.hpp"

namespace marquetel {

struct LogIdentification {
  // The candidate kinds: empty, one kind of the identifier table, or the HXP-3 sections found in
  // the order train record, system event, train data.
  std::vector<const LogKind*> candidates;
  // The file's whole text as read_log_text gave it; nullopt when there is no candidate.
  std::optional<std::string> text;
};

// Throws InvalidFileTypeError with an empty message, before opening the file, when the extension
// (leading dots of the name dropped, then from the last dot, lower-cased) is not one of
// VALID_LOG_EXTENSIONS; passes on every failure of read_log_text (file-system error, DecodeError).
LogIdentification get_log_info(const std::filesystem::path& log_path);

// The same decision on a text already read (what get_log_info does after reading).
// Requires valid UTF-8 (as read_log_text gives); throws ValueError otherwise.
std::vector<const LogKind*> identify_log_text(std::string_view text);

}  // namespace marquetel
