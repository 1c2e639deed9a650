// The equipment-log framework: base construction of every log kind, reading log files, the
// accepted extensions, log kinds as values, the diagnostic logger, and the IXS header lines.
//
// IXS header lines (VPM-3 data logs and XP4 logs). A line is recognised by a label anywhere in
// it, compared with case; nothing else about the line (colons, columns, order) matters:
//   "... EPT CRC      3f2a"              CRC      = the rest after the label, stripped, upper case
//   "... EPT Checksum 0b1c"              checksum = likewise
//   "... TIME ZONE   -5 hours from GMT"  offset   = the 4 characters before "hours from GMT"
//   "... DAYLIGHT SAVINGS   Enabled"     DST on   = the stripped rest begins with "Enabled"
// Timestamps of those logs read "MM-DD-YY HH:MM:SS" in the header's zone.
#include "marquetel/log_abc.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>

#include "marquetel/text.hpp"

namespace marquetel {
namespace {

constexpr std::string_view kLoggerName = "marquetel.log_abc";

// With no host sink, warnings and errors go to standard error as the bare message; lower levels
// are dropped, as an unconfigured logger does.
void default_sink(std::string_view, LogLevel level, std::string_view message) {
  if (level < LogLevel::kWarning) return;
  std::cerr << message << '\n';
}

DiagnosticSink& current_sink() {
  static DiagnosticSink sink;
  return sink;
}

[[noreturn]] void throw_read_error(const std::filesystem::path& path, int err) {
  throw std::filesystem::filesystem_error("cannot read log file", path,
                                          std::error_code(err, std::generic_category()));
}

// The last component of a path as a POSIX path reads it: trailing separators and "." components
// do not count ("dir/a.log/" names "a.log"). std::filesystem gives "" for a trailing separator.
std::string_view last_component(std::string_view p) {
  while (!p.empty()) {
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    std::size_t slash = p.rfind('/');
    std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
    if (name != ".") return name;
    p.remove_suffix(name.size());
  }
  return {};
}

[[noreturn]] void throw_bad_offset(std::string_view line) {
  throw ValueError("invalid GMT offset in IXS header line " +
                   text::py_repr(text::truncate_for_message(line)));
}

std::string fixed_zone_name(long long offset_hours) {
  // IANA's Etc/GMT zones count west as positive, and the sign is always written ("Etc/GMT+0").
  std::string name = offset_hours > 0 ? "Etc/GMT-" : "Etc/GMT+";
  name += std::to_string(offset_hours < 0 ? -offset_hours : offset_hours);
  return name;
}

}  // namespace

// ---- diagnostic logger -------------------------------------------------------------------------

void set_diagnostic_sink(DiagnosticSink sink) { current_sink() = std::move(sink); }

void log_diagnostic(LogLevel level, std::string_view message) {
  const DiagnosticSink& sink = current_sink();
  if (sink) {
    sink(kLoggerName, level, message);
  } else {
    default_sink(kLoggerName, level, message);
  }
}

// ---- files -------------------------------------------------------------------------------------

std::string read_log_text(const std::filesystem::path& log_path) {
  // fopen succeeds on a directory on POSIX; refuse it before reading.
  std::error_code ec;
  if (std::filesystem::is_directory(log_path, ec)) throw_read_error(log_path, EISDIR);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(log_path.c_str(), "rb"),
                                                       &std::fclose);
  if (!file) throw_read_error(log_path, errno);
  std::string bytes;
  // The size is only a hint (the file may still grow): it spares the doubling of the buffer.
  if (const auto size = std::filesystem::file_size(log_path, ec); !ec) bytes.reserve(size);
  char buf[1 << 16];
  for (;;) {
    std::size_t n = std::fread(buf, 1, sizeof buf, file.get());
    bytes.append(buf, n);
    if (n < sizeof buf) break;
  }
  if (std::ferror(file.get())) throw_read_error(log_path, errno != 0 ? errno : EIO);
  // Plain ASCII with no carriage return decodes to itself: a large log then needs no second copy.
  if (text::is_ascii(bytes) && bytes.find('\r') == std::string::npos) return bytes;
  return text::decode_cp1252(bytes);
}

std::string log_extension(const std::filesystem::path& log_path) {
  std::string_view name = last_component(log_path.native());
  std::size_t first = name.find_first_not_of('.');
  if (first == std::string_view::npos) return {};
  name.remove_prefix(first);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return std::string(name.substr(dot));
}

bool has_valid_log_extension(const std::filesystem::path& log_path) {
  // ASCII lower-casing decides exactly as full Unicode lower-casing would here: no non-ASCII
  // character lower-cases to one of the letters of ".cap", ".log" or ".txt".
  std::string ext = log_extension(log_path);
  for (char& c : ext) c = text::ascii_lower(c);
  for (auto valid : VALID_LOG_EXTENSIONS)
    if (ext == valid) return true;
  return false;
}

// ---- log kinds ---------------------------------------------------------------------------------

bool LogKind::is_or_derives_from(const LogKind& other) const noexcept {
  for (const LogKind* k = this; k != nullptr; k = k->base)
    if (k == &other) return true;
  return false;
}

std::unique_ptr<Marquetel> LogKind::build(std::string_view text) const {
  if (make == nullptr)
    throw NotImplementedError("Can't instantiate abstract class " + std::string(name));
  return make(text);
}

// ---- Marquetel ---------------------------------------------------------------------------------

Marquetel::Marquetel(std::string_view log_str, const HeaderHooks& hooks) {
  if (hooks.crc_chk_from_lines == nullptr)
    throw NotImplementedError("log kind supplies no CRC/checksum hook");
  lines_ = text::split_lines(log_str);
  auto [crc, checksum] = hooks.crc_chk_from_lines(lines_);
  crc_ = std::move(crc);
  checksum_ = std::move(checksum);
  timezone_ =
      hooks.timezone_from_lines != nullptr ? hooks.timezone_from_lines(lines_) : Zone::utc();
}

Marquetel::~Marquetel() = default;

const LogKind& Marquetel::log_kind() {
  static const LogKind kind{"Marquetel", nullptr, nullptr};
  return kind;
}

std::unique_ptr<Marquetel> Marquetel::from_path(const LogKind& kind,
                                                const std::filesystem::path& log_path) {
  if (!has_valid_log_extension(log_path))
    throw InvalidFileTypeError("Invalid file extension: " + log_extension(log_path));
  std::string text = read_log_text(log_path);
  std::unique_ptr<Marquetel> log = kind.build(text);
  log->set_log_file_path(log_path);
  return log;
}

std::string Marquetel::checksum() const { return text::to_upper(checksum_); }
std::string Marquetel::crc() const { return text::to_upper(crc_); }

std::string Marquetel::log_file_name() const {
  if (!log_file_path_) return "File name unknown";
  return std::string(last_component(log_file_path_->native()));
}

std::string Marquetel::log_file_path_str() const {
  if (!log_file_path_) return "File path unknown";
  return log_file_path_->string();
}

// ---- IXS header lines --------------------------------------------------------------------------

std::optional<std::string_view> ixs_dst_timezone(int offset_hours) {
  switch (offset_hours) {
    case -5:
      return "US/Eastern";
    case -6:
      return "US/Central";
    case -7:
      return "US/Mountain";
    case -8:
      return "US/Pacific";
    default:
      return std::nullopt;
  }
}

// A line holding both labels is a CRC line only. A value reading "NONE" counts as not found, so
// the scan goes on; once both are found the remaining lines are not read.
std::pair<std::string, std::string> no_crc_chk_from_lines(const Lines&) { return {"NONE", "NONE"}; }

std::pair<std::string, std::string> ixs_crc_chk_from_lines(const Lines& lines) {
  static constexpr std::string_view kCrc = "EPT CRC";
  static constexpr std::string_view kChecksum = "EPT Checksum";
  std::string crc = "NONE";
  std::string checksum = "NONE";
  for (std::string_view line : lines) {
    if (std::size_t pos = line.find(kCrc); pos != std::string_view::npos) {
      crc = text::to_upper(text::strip(line.substr(pos + kCrc.size())));
      if (checksum != "NONE") break;
    } else if (std::size_t pos2 = line.find(kChecksum); pos2 != std::string_view::npos) {
      checksum = text::to_upper(text::strip(line.substr(pos2 + kChecksum.size())));
      if (crc != "NONE") break;
    }
  }
  return {std::move(crc), std::move(checksum)};
}

// Every line is read; the last offset line and the last daylight-saving line decide.
// Tolerated: a "TIME ZONE" line without "hours from GMT" is skipped, since event text further down
// a log may mention a time zone and must not fail the whole log. An offset label closer than four
// characters to the line start takes what stands before it.
Zone ixs_timezone_from_lines(const Lines& lines) {
  static constexpr std::string_view kTimeZone = "TIME ZONE";
  static constexpr std::string_view kHours = "hours from GMT";
  static constexpr std::string_view kDst = "DAYLIGHT SAVINGS";
  std::optional<long long> offset;
  bool dst = false;
  for (std::string_view line : lines) {
    if (line.find(kTimeZone) != std::string_view::npos) {
      std::size_t hours = line.find(kHours);
      if (hours == std::string_view::npos) continue;
      auto end = static_cast<std::ptrdiff_t>(text::char_index_of_byte(line, hours));
      std::string_view field = text::strip(text::slice_chars(line, end >= 4 ? end - 4 : 0, end));
      std::optional<long long> n = text::parse_int(field);
      if (!n) throw_bad_offset(line);
      offset = *n;
    } else if (std::size_t pos = line.find(kDst); pos != std::string_view::npos) {
      std::string_view rest = text::strip(line.substr(pos + kDst.size()));
      dst = rest.substr(0, 7) == "Enabled";
    }
  }
  if (!offset) return Zone::utc();
  std::string fixed = fixed_zone_name(*offset);
  if (dst) {
    if (auto us = ixs_dst_timezone(static_cast<int>(*offset))) return load_zone(*us);
    log_diagnostic(LogLevel::kWarning, "No DST-observing US timezone mapping for IXS GMT offset " +
                                           std::to_string(*offset) + "; using fixed timezone " +
                                           fixed);
  }
  return load_zone(fixed);
}

Timestamp ixs_datetime_to_utc(std::string_view date_str, const Zone& tz) {
  static const DateTimeFormat ixs_format("%m-%d-%y %H:%M:%S");
  Timestamp local = ixs_format.parse(text::strip(date_str));
  return local_to_utc(local.civil(), local.microsecond(), tz);
}

}  // namespace marquetel
