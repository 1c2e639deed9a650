// The equipment-log framework: the abstract base `Marquetel` of every log kind, log kinds as
// values (`LogKind`), reading of log files, the IXS header functions shared by the VPM-3 and XP4
// logs, and the library's diagnostic logger.
//
// A log is built from its whole decoded text in one step. The base construction cuts the text
// into lines (text::split_lines), asks the kind's CRC/checksum hook and time-zone hook, and stores
// their results; the kind's own constructor then parses the text (splitting it again if it needs
// the lines). Kinds hand their hooks to the base constructor as plain functions, so the hooks run
// before any of the kind's parsing and never see the object.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "marquetel/errors.hpp"
#include "marquetel/time.hpp"

namespace marquetel {

// The file extensions that from_path and the log type detector accept, lower case, in order.
inline constexpr std::array<std::string_view, 3> VALID_LOG_EXTENSIONS = {".cap", ".log", ".txt"};
// The text encoding of every log file.
inline constexpr std::string_view LOG_FILE_ENCODING = "cp1252";

// The diagnostic logger "marquetel.log_abc". By default a record is written to standard error as
// the bare message and a newline. A host may replace the sink (nullptr restores the default).
enum class LogLevel { kDebug, kInfo, kWarning, kError };
using DiagnosticSink =
    std::function<void(std::string_view logger, LogLevel level, std::string_view message)>;
void set_diagnostic_sink(DiagnosticSink sink);
void log_diagnostic(LogLevel level, std::string_view message);

// "Read a legacy equipment log with a platform-independent encoding."
// The file's whole text, decoded from cp1252 with line ends made LF.
// Throws std::filesystem::filesystem_error when the file cannot be opened or read, DecodeError
// when a byte has no character in cp1252.
std::string read_log_text(const std::filesystem::path& log_path);

// The extension of a path's last component as from_path and the detector see it: leading dots of
// the component are dropped, then the extension runs from the last dot ("" when there is none).
// As written (not lower-cased).
std::string log_extension(const std::filesystem::path& log_path);
// True when the lower-cased extension is one of VALID_LOG_EXTENSIONS.
bool has_valid_log_extension(const std::filesystem::path& log_path);

using Lines = std::vector<std::string_view>;

// The CRC hook of a kind whose logs carry neither value: ("NONE", "NONE"). Never throws.
std::pair<std::string, std::string> no_crc_chk_from_lines(const Lines& lines);

// The two header hooks of a kind. The CRC hook is required (construction throws
// NotImplementedError without one), so that a kind states that its logs carry no CRC by naming
// no_crc_chk_from_lines rather than by forgetting the hook.
struct HeaderHooks {
  // CRC first, checksum second; "NONE" for a value the log does not carry.
  std::pair<std::string, std::string> (*crc_chk_from_lines)(const Lines& lines) = nullptr;
  // The zone of the log's local times; nullptr means the default, "UTC".
  Zone (*timezone_from_lines)(const Lines& lines) = nullptr;
};

class Marquetel;

// A log kind as a value: its class name, its parent kind, and a log of its kind built from a text.
// One static instance per class; identity is the address.
struct LogKind {
  std::string_view name;
  const LogKind* base = nullptr;  // nullptr for Marquetel itself
  // nullptr for abstract kinds (Marquetel, family bases).
  std::unique_ptr<Marquetel> (*make)(std::string_view text) = nullptr;

  bool is_or_derives_from(const LogKind& other) const noexcept;
  bool is_abstract() const noexcept { return make == nullptr; }
  // Builds a log of this kind from `text`. Throws NotImplementedError for an abstract kind;
  // whatever the kind's construction throws passes through.
  std::unique_ptr<Marquetel> build(std::string_view text) const;
};

class Marquetel {
 public:
  virtual ~Marquetel();
  Marquetel(const Marquetel&) = delete;
  Marquetel& operator=(const Marquetel&) = delete;

  // The kind descriptor of Marquetel itself (abstract).
  static const LogKind& log_kind();
  // The kind of this object.
  virtual const LogKind& kind() const = 0;

  // Builds a log of `kind` from the file at `log_path` and records the path in it.
  // Throws InvalidFileTypeError("Invalid file extension: <ext as written>") before opening the
  // file when the extension is not accepted; read and construction errors pass through.
  static std::unique_ptr<Marquetel> from_path(const LogKind& kind,
                                              const std::filesystem::path& log_path);

  // The stored texts upper-cased (full Unicode mapping) on every read.
  std::string checksum() const;
  std::string crc() const;
  const Zone& timezone() const noexcept { return timezone_; }

  const std::optional<std::filesystem::path>& log_file_path() const noexcept {
    return log_file_path_;
  }
  void set_log_file_path(std::optional<std::filesystem::path> value) {
    log_file_path_ = std::move(value);
  }
  // "File name unknown" without a path, else the path's last component.
  std::string log_file_name() const;
  // "File path unknown" without a path, else the path as text.
  std::string log_file_path_str() const;
  // The lines the parser did not recognise, or nullopt when the kind keeps none.
  const std::optional<std::vector<std::string>>& unrecognized_lines() const noexcept {
    return unrecognized_lines_;
  }

 protected:
  // The base construction. Requires hooks.crc_chk_from_lines.
  Marquetel(std::string_view log_str, const HeaderHooks& hooks);

  // The lines of the text given to the base construction, handed over once so that a kind need
  // not split the text again. Take them in the kind's constructor, while that text is still alive;
  // a second call returns no lines.
  Lines take_lines() noexcept { return std::move(lines_); }
  // The same lines without handing them over, for a family base that reads them before its
  // kind's constructor takes them. Valid while the construction's text is alive.
  const Lines& lines() const noexcept { return lines_; }

  std::string crc_;
  std::string checksum_;
  Zone timezone_;
  std::optional<std::filesystem::path> log_file_path_;
  std::optional<std::vector<std::string>> unrecognized_lines_;

 private:
  Lines lines_;  // views into the construction's text, until a kind takes them
};

// Defines `log_kind()` and `kind()` for a concrete kind `Class`, named after the class, whose
// parent kind is `Parent::log_kind()`. Both arguments are classes. Use inside the class's source
// file:  MARQUETEL_DEFINE_KIND(XP4SystemEventLog, XP4PredictorLog)
// A kind named otherwise than its class (XP4PredictorLog's is "_XP4PredictorLog") defines both
// by hand.
#define MARQUETEL_DEFINE_KIND(Class, Parent)                                   \
  const ::marquetel::LogKind& Class::log_kind() {                              \
    static const ::marquetel::LogKind kind{                                    \
        #Class, &Parent::log_kind(),                                           \
        [](std::string_view text) -> std::unique_ptr<::marquetel::Marquetel> { \
          return std::make_unique<Class>(text);                                \
        }};                                                                    \
    return kind;                                                               \
  }                                                                            \
  const ::marquetel::LogKind& Class::kind() const { return log_kind(); }

// The same for an abstract family base, which cannot be built.
#define MARQUETEL_DEFINE_ABSTRACT_KIND(Class, Parent)                             \
  const ::marquetel::LogKind& Class::log_kind() {                                 \
    static const ::marquetel::LogKind kind{#Class, &Parent::log_kind(), nullptr}; \
    return kind;                                                                  \
  }

// ---- IXS header lines (VPM-3 and XP4 logs) ---------------------------------------------------

// US zones for GMT offsets whose equipment observes daylight saving:
// -5 "US/Eastern", -6 "US/Central", -7 "US/Mountain", -8 "US/Pacific".
std::optional<std::string_view> ixs_dst_timezone(int offset_hours);

// CRC and checksum from the "EPT CRC" / "EPT Checksum" lines: the rest of the line after the
// label, stripped and upper-cased; "NONE" when not found. Stops at the line that completes the
// pair.
std::pair<std::string, std::string> ixs_crc_chk_from_lines(const Lines& lines);

// The zone from the "TIME ZONE ... hours from GMT" and "DAYLIGHT SAVINGS" lines: "UTC" without an
// offset; the US zone when daylight saving is "Enabled" and the offset has one; else the fixed
// zone "Etc/GMT<reversed sign><hours>" (a warning on the diagnostic logger when daylight saving
// was enabled). Throws ValueError for an unreadable offset, ZoneNotFoundError for one outside
// -12..+14.
Zone ixs_timezone_from_lines(const Lines& lines);

// "MM-DD-YY HH:MM:SS" (stripped; one or two digits for each part but the year) read as wall-clock
// time in `tz` and converted to UTC (pre-transition offset). Throws ValueError when the text does
// not read or forms no real date and time.
Timestamp ixs_datetime_to_utc(std::string_view date_str, const Zone& tz);

}  // namespace marquetel
