// The application logger, its run log and the session capture.
//
// The application logger is one levelled logger for the whole process (DEBUG < INFO < WARNING <
// ERROR < CRITICAL). Its sinks are files only: the run log "debug.log" (always, installed at
// start-up) and the session log "session_email.log" while a `process` run captures it. Every
// sink writes the same lines, UTF-8, LF-terminated, no colour codes:
//
//   2024-05-01 14:03:07 | WARNING  | No log files found in ...
//   <local time>        | <level padded to 8> | <message, unchanged; later lines of a
//   multi-line message follow raw>
//
// The run log is rotated before a line would take it past 2,000,000 bytes: it is renamed
// "debug.<creation time %Y-%m-%d_%H-%M-%S_%f>.log" (".2", ".3", ... before ".log" on a clash),
// only the 3 most recently modified rotated files are kept, and a fresh "debug.log" takes the
// line. The library's own diagnostic logger is separate and never feeds these files.
//
// Nothing here writes to the console: whatever is merely logged stays in the files.
//
// Single-threaded: the file sinks take no lock (spdlog's null mutex) and the table of sinks is not
// synchronised, because the program logs from its main thread only. Every function here, the
// session capture included, must be called from that one thread; the helper threads of the
// database layer (cancelling, connecting) must not log.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "korvane/exceptions.hpp"

namespace korvane {

enum class Level { debug, info, warning, error, critical };

// The level names, at the index of their Level.
inline constexpr std::array<std::string_view, 5> LEVEL_NAMES = {"DEBUG", "INFO", "WARNING", "ERROR",
                                                                "CRITICAL"};

// What the run log and the session log are on every site. The application's constants
// (CONFIG.files, CONFIG.logging and CONFIG.email in config.hpp) take these values: the logger sits
// below the settings and reads nothing of them.
namespace run_log {
// The run log and the session log, in the working directory.
inline constexpr std::string_view kFileName = "debug.log";
inline constexpr std::string_view kSessionFileName = "session_email.log";
inline constexpr Level kDefaultLevel = Level::debug;       // the lowest level both logs record
inline constexpr std::string_view kRotationSize = "2 MB";  // decimal: 2,000,000 bytes
inline constexpr int kRetentionCount = 3;                  // rotated run-log files kept
}  // namespace run_log

namespace detail {
// "<number> <unit>", the unit one of B, KB, MB, GB in decimal multiples. A text of any other
// form is no constant expression, so a bad size fails the build instead of a run.
consteval std::uintmax_t decimal_size_bytes(std::string_view text) {
  std::uintmax_t number = 0;
  std::size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    number = number * 10 + (text[i] - '0');
  if (i == 0 || i >= text.size() || text[i] != ' ') throw "size must be \"<number> <unit>\"";
  const std::string_view unit = text.substr(i + 1);
  if (unit == "B") return number;
  if (unit == "KB") return number * 1000;
  if (unit == "MB") return number * 1000 * 1000;
  if (unit == "GB") return number * 1000 * 1000 * 1000;
  throw "unknown size unit";
}
}  // namespace detail

// The run log's rotation size in bytes.
inline constexpr std::uintmax_t ROTATION_SIZE_BYTES =
    detail::decimal_size_bytes(run_log::kRotationSize);

// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL".
std::string_view level_name(Level level) noexcept;
// The level named exactly (upper case) by `name`. Throws marquetel::ValueError
// ("Level '<name>' does not exist") for any other text, "info" included.
Level parse_level(std::string_view name);

using SinkId = std::uint64_t;

// Adds a file sink to the application logger. The file is opened for appending at once (created
// when missing). `rotation_bytes` > 0 turns on rotation with `retention` rotated files kept.
// Returns the id by which the sink is removed.
// Throws std::filesystem::filesystem_error when the file cannot be opened; nothing is added then.
SinkId add_file_sink(const std::filesystem::path& path, Level threshold = Level::debug,
                     std::uintmax_t rotation_bytes = 0, int retention = 0);
// Removes the sink and closes its file. Throws marquetel::ValueError for an unknown id.
void remove_sink(SinkId id);
// Removes every sink.
void remove_all_sinks();

// Writes `message` to every sink whose threshold `level` reaches. Text that is not valid UTF-8
// has its bad bytes replaced with U+FFFD. A sink that cannot write reports the lost line on
// standard error; the caller is never failed by it.
void app_log(Level level, std::string_view message);
// As above with a level name; throws marquetel::ValueError for an unknown name (nothing logged).
void app_log(std::string_view level, std::string_view message);

// The size at which the run log rotates: "2 MB" read as 2,000,000 bytes (ROTATION_SIZE_BYTES).
std::uintmax_t rotation_size_bytes();

// Installs the run log: removes every sink and adds "debug.log" in the current working directory
// (made absolute now and kept for the run), threshold DEBUG, with rotation and retention.
// Throws std::filesystem::filesystem_error when the file cannot be opened.
void install_run_log();

// The session log could not be started because of what stands at its name: a symbolic link,
// another name of some file (a hard link), or no regular file. Nothing was written there.
// Message: "The session log '<path>' <what it is>; nothing is written through it".
class SessionLogRefusedError : public KorvaneException {
 public:
  SessionLogRefusedError(const std::filesystem::path& path, std::string_view what,
                         std::source_location where = std::source_location::current());
};

// Collects one run's log lines for the execution report: between start_capture() and
// stop_capture() every record also goes to "session_email.log" in the working directory.
//
// The file is trusted for nothing but holding the lines: it is opened without following a link,
// and the text is read back through the descriptor the lines were written to, never by name, so
// a link or a file swapped in under the name is neither written through nor reported.
class SessionEmailLogger {
 public:
  // Touches nothing.
  SessionEmailLogger() = default;
  SessionEmailLogger(const SessionEmailLogger&) = delete;
  SessionEmailLogger& operator=(const SessionEmailLogger&) = delete;
  // Removes a sink still attached and closes the file (which stays).
  ~SessionEmailLogger();

  // Sets log_path (absolute cwd / "session_email.log") and adds a sink writing to it. The file
  // starts empty: one left by a run that never stopped its capture (a killed run) is truncated,
  // so its lines never reach this run's report. Requires: no capture running.
  // Throws SessionLogRefusedError when the name is a symbolic link, a hard link of another file or
  // not a regular file (a folder, a FIFO, a socket; nothing is written, the entry is left as it
  // is), and std::filesystem::filesystem_error when the file cannot be opened; log_path stays set
  // and no sink is added either way.
  void start_capture();

  // Removes the sink, reads back everything written to the file through its descriptor, as UTF-8
  // with every line end as LF, closes it, removes the file and returns the text (possibly "").
  // nullopt when no capture was started since the last stop.
  // When lines could not be written (a full disk, say), a WARNING saying how many goes to the run
  // log and, when some text was captured, as the last record of the returned text as well.
  // A file that cannot be removed (or that is no longer the one written to) stays: a WARNING in
  // the run log says so, and the text is returned all the same.
  // Throws marquetel::DecodeError for bytes that are not UTF-8 and
  // std::filesystem::filesystem_error when the file cannot be read; the file stays then.
  std::optional<std::string> stop_capture();

  // The records of the current or last capture that could not be written to the session log.
  std::uint64_t lost_lines() const noexcept;

  const std::optional<SinkId>& handler_id() const noexcept { return handler_id_; }
  const std::optional<std::filesystem::path>& log_path() const noexcept { return log_path_; }

 private:
  std::optional<SinkId> handler_id_;
  std::optional<std::filesystem::path> log_path_;
  int fd_ = -1;  // the session log while a capture runs
  // Shared with the sink, which may outlive a failed start or a stop by an exception.
  std::shared_ptr<std::uint64_t> lost_ = std::make_shared<std::uint64_t>(0);
};

}  // namespace korvane
