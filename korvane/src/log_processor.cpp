// The per-file pipeline: address from the name, kind from the detector, rows into the table, file
// into the processed folder. See log_processor.hpp for the file-name rule.
//
// Moving into the processed folder never replaces what is there. A plain rename(2) silently
// overwrites an existing file of the same name, which would lose the raw log kept from an earlier
// run, so the final step is always a no-replace operation (renameat2 with RENAME_NOREPLACE, or
// link + unlink where the file system lacks it). Across file systems the file is first copied to a
// temporary name inside the processed folder and then put in place the same way.
#include "korvane/log_processor.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "korvane/cli/utils.hpp"
#include "korvane/config.hpp"
#include "korvane/db/sql_log_worker.hpp"
#include "marquetel/detector.hpp"
#include "marquetel/errors.hpp"
#include "marquetel/log_abc.hpp"
#include "marquetel/text.hpp"

namespace korvane {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kExpectedFilenameFormat =
    "filename must start with valid IPv4 address (e.g., '192.168.1.1 logname.txt')";

// A file name split into stem and last extension the way the rest of the tooling sees names: the
// extension starts at the last "." unless that dot is the first or the last character.
//   "10.0.0.7.log" -> ("10.0.0.7", ".log")    "   .log" -> ("   ", ".log")
//   ".log" -> (".log", "")                    "a." -> ("a.", "")
std::pair<std::string, std::string> split_extension(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {name, {}};
  return {name.substr(0, dot), name.substr(dot)};
}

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

[[noreturn]] void throw_errno(const char* what, const fs::path& p1, const fs::path& p2, int err) {
  throw fs::filesystem_error(what, p1, p2, std::error_code(err, std::generic_category()));
}

// Puts `from` at `to` unless an entry named `to` exists. Both must be on one file system.
// Returns false when `to` exists (nothing changed); EXDEV comes back as an error code in `xdev`.
bool rename_no_replace(const fs::path& from, const fs::path& to, bool& xdev) {
  xdev = false;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  int err = errno;
  if (err == EEXIST) return false;
  if (err == EINVAL || err == ENOSYS || err == ENOTSUP) {
    // No RENAME_NOREPLACE on this file system: a hard link also refuses an existing name.
    if (::link(from.c_str(), to.c_str()) == 0) {
      if (::unlink(from.c_str()) != 0) throw_errno("cannot remove moved file", from, to, errno);
      return true;
    }
    err = errno;
    if (err == EEXIST) return false;
  }
  if (err == EXDEV) {
    xdev = true;
    return false;
  }
  throw_errno("cannot move file", from, to, err);
}

// The same across file systems: copy into a temporary file beside `to`, put that in place without
// replacing anything, then delete `from`. Returns false when `to` exists.
bool copy_no_replace(const fs::path& from, const fs::path& to) {
  std::string pattern = (to.parent_path() / ".korvane-move-XXXXXX").string();
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) throw_errno("cannot create temporary file", to.parent_path(), {}, errno);
  ::close(fd);
  const fs::path tmp = pattern;
  try {
    fs::copy_file(from, tmp, fs::copy_options::overwrite_existing);
    bool xdev = false;
    if (!rename_no_replace(tmp, to, xdev)) {
      if (xdev) throw_errno("cannot move file", tmp, to, EXDEV);
      fs::remove(tmp);
      return false;
    }
  } catch (...) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    throw;
  }
  // The copy is in place; a failure here leaves both, and the next run finds the equal copy.
  fs::remove(from);
  return true;
}

bool move_no_replace(const fs::path& from, const fs::path& to) {
  bool xdev = false;
  if (rename_no_replace(from, to, xdev)) return true;
  return xdev ? copy_no_replace(from, to) : false;
}

// True when both regular files hold the same bytes.
bool same_bytes(const fs::path& a, const fs::path& b) {
  if (fs::file_size(a) != fs::file_size(b)) return false;
  std::ifstream fa(a, std::ios::binary);
  std::ifstream fb(b, std::ios::binary);
  if (!fa || !fb) return false;
  std::array<char, 1 << 16> ba;
  std::array<char, 1 << 16> bb;
  while (fa && fb) {
    fa.read(ba.data(), ba.size());
    fb.read(bb.data(), bb.size());
    if (fa.gcount() != fb.gcount()) return false;
    if (!std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) return false;
  }
  return fa.eof() && fb.eof();
}

bool entry_exists(const fs::path& p) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(p, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    throw fs::filesystem_error("cannot inspect processed folder entry", p, ec);
  }
  return fs::exists(st);
}

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::status(p, ec));
}

}  // namespace

MoveToProcessedError::MoveToProcessedError(const std::string& file_name, const std::string& folder,
                                           std::source_location where)
    : KorvaneException("Could not move '" + file_name + "' to processed folder '" + folder + "'",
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
    std::throw_with_nested(InvalidFilenameFormatError(cli::path_for_message(name),
                                                      std::string(kExpectedFilenameFormat)));
  }
}

bool LogProcessor::is_matching_log_type(const marquetel::LogKind& log_kind) const {
  const std::string_view wanted = to_string(config_.logs_type);
  for (const auto& [type_name, mapped] : LOG_TYPE_MAP) {
    if (type_name == wanted) return mapped != nullptr && log_kind.is_or_derives_from(*mapped);
  }
  return false;
}

ProcessResult LogProcessor::process_file(const fs::path& log_path) {
  const std::string name = cli::path_for_message(log_path.filename());
  const std::string loc_ip = extract_ip_from_filename(log_path);

  marquetel::LogIdentification info;
  try {
    info = marquetel::get_log_info(log_path);
  } catch (const marquetel::InvalidFileTypeError&) {
    std::throw_with_nested(InvalidLogTypeError(name, "Not an allowed log type"));
  }
  if (info.candidates.empty() || !info.text) {
    throw InvalidLogTypeError(name, "Log type not identified");
  }

  const auto chosen = std::find_if(info.candidates.begin(), info.candidates.end(),
                                   [this](const marquetel::LogKind* k) {
                                     return k != nullptr && is_matching_log_type(*k);
                                   });
  if (chosen == info.candidates.end()) {
    const std::string_view wanted = to_string(config_.logs_type);
    std::string expected(wanted);
    for (const auto& [type_name, mapped] : LOG_TYPE_MAP) {
      if (type_name == wanted && mapped != nullptr) expected = std::string(mapped->name);
    }
    std::string actual;
    for (const marquetel::LogKind* k : info.candidates) {
      if (!actual.empty()) actual += ", ";
      actual += k->name;
    }
    throw LogTypeMismatchError(name, expected, actual);
  }

  const std::int64_t before_count = worker_.get_db_rows_count();
  {
    const std::unique_ptr<marquetel::Marquetel> log = (*chosen)->build(*info.text);
    info.text.reset();  // the parsed log holds what is needed; free the raw text early
    worker_.log_entries_to_db(*log, loc_ip);
  }
  const std::int64_t after_count = worker_.get_db_rows_count();

  try {
    move_to_processed(log_path);
  } catch (const fs::filesystem_error&) {
    std::throw_with_nested(
        MoveToProcessedError(name, cli::path_for_message(config_.processed_folder())));
  }
  return ProcessResult{log_path, after_count - before_count};
}

void LogProcessor::move_to_processed(const fs::path& log_path) const {
  const fs::path folder = config_.processed_folder();
  fs::create_directories(folder);

  const fs::path name = log_path.filename();
  const auto [stem, ext] = split_extension(name.string());
  // A racing writer can take a free name between our look and our move; the move refuses then and
  // the same name is looked at again. The bound only guards against a pathological folder.
  constexpr int kMaxCopies = 100000;
  for (int n = 1; n <= kMaxCopies;) {
    const fs::path dest = n == 1 ? folder / name : folder / (stem + " (" + std::to_string(n) + ")" + ext);
    if (entry_exists(dest)) {
      if (is_regular(dest) && same_bytes(log_path, dest)) {
        cli::app_log(cli::Level::warning, "'" + cli::path_for_message(name) +
                                              "' already exists in processed folder, removing original");
        if (!fs::remove(log_path)) {
          throw_errno("cannot remove file", log_path, {}, ENOENT);
        }
        return;
      }
      ++n;
      continue;
    }
    if (move_no_replace(log_path, dest)) {
      if (n > 1) {
        cli::app_log(cli::Level::warning,
                     "'" + cli::path_for_message(name) +
                         "' already exists in processed folder with different content, kept both: "
                         "moved in as '" +
                         cli::path_for_message(dest.filename()) + "'");
      }
      return;
    }
  }
  throw_errno("no free name in processed folder", log_path, folder, EEXIST);
}

}  // namespace korvane
