// The application logger: spdlog with our own line formatter and file sink, and the session
// capture built on it.
//
// spdlog carries records to sinks and reports sink failures through its error handler; the
// formatter writes our exact line (upper-case level names, padded to 8), and the file sink does
// the size-based rotation, the rotated-file naming and the retention itself, because spdlog's
// rotating sink names files "debug.1.log" and keeps them by index.
#include "korvane/log.hpp"

#include <fcntl.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "korvane/message_text.hpp"
#include "marquetel/errors.hpp"
#include "marquetel/text.hpp"
#include "owned_fd.hpp"

namespace fs = std::filesystem;

namespace korvane {

// ---------------------------------------------------------------------------------------------
// Levels

std::string_view level_name(Level level) noexcept {
  const auto index = static_cast<std::size_t>(level);
  return index < LEVEL_NAMES.size() ? LEVEL_NAMES[index] : std::string_view();
}

Level parse_level(std::string_view name) {
  for (Level l : {Level::debug, Level::info, Level::warning, Level::error, Level::critical}) {
    if (level_name(l) == name) return l;
  }
  throw marquetel::ValueError("Level '" + to_valid_utf8(name) + "' does not exist");
}

namespace {

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::debug:
      return spdlog::level::debug;
    case Level::info:
      return spdlog::level::info;
    case Level::warning:
      return spdlog::level::warn;
    case Level::error:
      return spdlog::level::err;
    case Level::critical:
      return spdlog::level::critical;
  }
  return spdlog::level::err;
}

std::string_view name_of(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return level_name(Level::debug);
    case spdlog::level::info:
      return level_name(Level::info);
    case spdlog::level::warn:
      return level_name(Level::warning);
    case spdlog::level::err:
      return level_name(Level::error);
    default:
      return level_name(Level::critical);
  }
}

// ---------------------------------------------------------------------------------------------
// Line format and file sink

// "YYYY-MM-DD HH:MM:SS | LEVEL    | message\n", local time.
class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    const std::time_t secs = std::chrono::system_clock::to_time_t(msg.time);
    std::tm tm{};
    localtime_r(&secs, &tm);
    char stamp[32];
    const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    dest.append(stamp, stamp + n);
    dest.append(std::string_view(" | "));
    std::string level(name_of(msg.level));
    level.resize(std::max<std::size_t>(level.size(), 8), ' ');
    dest.append(level);
    dest.append(std::string_view(" | "));
    dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
    dest.push_back('\n');
  }
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LineFormatter>();
  }
};

[[noreturn]] void throw_file_error(const std::string& what, const fs::path& path, int err) {
  throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

// The creation time of `path` where the file system records one, else its modification time.
std::chrono::system_clock::time_point creation_time(const fs::path& path) {
  struct statx sx {};
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &sx) == 0) {
    const auto& t = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_mtime;
    return std::chrono::system_clock::time_point(std::chrono::seconds(t.tv_sec) +
                                                 std::chrono::microseconds(t.tv_nsec / 1000));
  }
  return std::chrono::system_clock::now();
}

// "%Y-%m-%d_%H-%M-%S_%f" in local time.
std::string rotation_stamp(std::chrono::system_clock::time_point tp) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(tp.time_since_epoch());
  std::time_t secs = static_cast<std::time_t>(us.count() / 1000000);
  long long frac = us.count() % 1000000;
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d_%H-%M-%S", &tm);
  char out[80];
  std::snprintf(out, sizeof out, "%.*s_%06lld", static_cast<int>(n), buf, frac);
  return out;
}

bool all_digits(std::string_view s, std::size_t count) {
  return s.size() == count &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// True when `name` is exactly "<stem>.YYYY-MM-DD_HH-MM-SS_ffffff[.N].log": the names rotation
// gives. Retention deletes nothing else, whatever else in the folder starts with the stem.
bool is_rotated_name(std::string_view name, std::string_view stem) {
  if (name.size() < stem.size() + 1 || name.substr(0, stem.size()) != stem ||
      name[stem.size()] != '.')
    return false;
  std::string_view rest = name.substr(stem.size() + 1);
  if (rest.size() < 26 + 4 || rest.substr(rest.size() - 4) != ".log") return false;
  rest.remove_suffix(4);
  // YYYY-MM-DD_HH-MM-SS_ffffff
  const std::size_t digits[] = {4, 2, 2, 2, 2, 2, 6};
  std::size_t pos = 0;
  for (int i = 0; i < 7; ++i) {
    if (!all_digits(rest.substr(pos, digits[i]), digits[i])) return false;
    pos += digits[i];
    if (i < 6) {
      const char sep = (i < 2) ? '-' : (i == 2 || i == 5) ? '_' : '-';
      if (pos >= rest.size() || rest[pos] != sep) return false;
      ++pos;
    }
  }
  if (pos == rest.size()) return true;
  if (rest[pos] != '.') return false;
  std::string_view counter = rest.substr(pos + 1);
  return !counter.empty() && all_digits(counter, counter.size());
}

// Appends formatted lines to one file, flushing each line. With a rotation size, a line that would
// take a non-empty file past it first moves the file aside (see is_rotated_name) and prunes the
// rotated files to `retention`.
class LogFileSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  LogFileSink(fs::path path, std::uintmax_t rotation_bytes, int retention)
      : path_(std::move(path)), rotation_bytes_(rotation_bytes), retention_(retention) {
    set_formatter_(std::make_unique<LineFormatter>());
    open();
  }
  ~LogFileSink() override { close(); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    if (rotation_bytes_ > 0 && size_ > 0 && size_ + line.size() > rotation_bytes_) rotate();
    if (file_ == nullptr) open();
    if (std::fwrite(line.data(), 1, line.size(), file_) != line.size() || std::fflush(file_) != 0) {
      const int err = errno;
      std::clearerr(file_);
      throw spdlog::spdlog_ex("cannot write to " + path_.string(), err);
    }
    size_ += line.size();
  }
  void flush_() override {
    if (file_ != nullptr) std::fflush(file_);
  }

 private:
  void open() {
    file_ = std::fopen(path_.c_str(), "ab");
    if (file_ == nullptr) throw_file_error("cannot open log file", path_, errno);
    std::fseek(file_, 0, SEEK_END);
    const long pos = std::ftell(file_);
    size_ = pos > 0 ? static_cast<std::uintmax_t>(pos) : 0;
  }
  void close() {
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
  }

  void rotate() {
    close();
    const std::string stem = path_.stem().string();
    const std::string base = stem + "." + rotation_stamp(creation_time(path_));
    fs::path target = path_.parent_path() / (base + ".log");
    for (int counter = 2; fs::exists(fs::symlink_status(target)); ++counter) {
      target = path_.parent_path() / (base + "." + std::to_string(counter) + ".log");
    }
    std::error_code ec;
    fs::rename(path_, target, ec);
    if (!ec) prune(stem);
    open();  // a failed rename leaves the old file to be continued
  }

  void prune(const std::string& stem) {
    struct Rotated {
      fs::file_time_type mtime;
      fs::path path;
    };
    std::vector<Rotated> rotated;
    std::error_code ec;
    for (fs::directory_iterator it(path_.parent_path(), ec), end; !ec && it != end;
         it.increment(ec)) {
      const fs::path& p = it->path();
      if (!is_rotated_name(p.filename().string(), stem)) continue;
      std::error_code ec2;
      if (!it->is_regular_file(ec2)) continue;
      const auto mtime = fs::last_write_time(p, ec2);
      if (ec2) continue;
      rotated.push_back({mtime, p});
    }
    std::sort(rotated.begin(), rotated.end(), [](const Rotated& a, const Rotated& b) {
      if (a.mtime != b.mtime) return a.mtime > b.mtime;
      return a.path.filename() > b.path.filename();
    });
    for (std::size_t i = static_cast<std::size_t>(std::max(retention_, 0)); i < rotated.size();
         ++i) {
      fs::remove(rotated[i].path, ec);
    }
  }

  fs::path path_;
  std::uintmax_t rotation_bytes_;
  int retention_;
  std::FILE* file_ = nullptr;
  std::uintmax_t size_ = 0;
};

// Appends formatted lines to the session log through its descriptor (opened for appending) and
// counts the lines it could not write. A line written only in part is cut off again, so that the
// file holds whole lines; the failure then goes on to the logger's error handler as any sink's.
class SessionSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  SessionSink(int fd, std::shared_ptr<std::uint64_t> lost) : fd_(fd), lost_(std::move(lost)) {
    set_formatter_(std::make_unique<LineFormatter>());
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    std::size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        const int err = n < 0 ? errno : EIO;
        ++*lost_;
        struct stat st {};
        if (done > 0 && ::fstat(fd_, &st) == 0 && st.st_size >= static_cast<off_t>(done)) {
          (void)!::ftruncate(fd_, st.st_size - static_cast<off_t>(done));
        }
        throw spdlog::spdlog_ex("cannot write to the session log", err);
      }
    }
  }
  void flush_() override {}

 private:
  int fd_;
  std::shared_ptr<std::uint64_t> lost_;
};

struct AppLogger {
  std::shared_ptr<spdlog::logger> logger;
  std::map<SinkId, spdlog::sink_ptr> sinks;
  SinkId next_id = 1;

  AppLogger() : logger(std::make_shared<spdlog::logger>("korvane")) {
    logger->set_level(spdlog::level::debug);
    logger->flush_on(spdlog::level::debug);
    logger->set_error_handler([](const std::string& what) {
      std::fprintf(stderr, "korvane: a log line was lost: %s\n", to_valid_utf8(what).c_str());
    });
  }
};

AppLogger& app_logger() {
  static AppLogger instance;
  return instance;
}

}  // namespace

namespace {

SinkId add_sink(spdlog::sink_ptr sink, Level threshold) {
  sink->set_level(to_spdlog(threshold));
  AppLogger& app = app_logger();
  const SinkId id = app.next_id++;
  app.logger->sinks().push_back(sink);
  app.sinks.emplace(id, std::move(sink));
  return id;
}

// One record as every sink writes it, stamped now.
std::string format_record(Level level, std::string_view message) {
  const spdlog::details::log_msg msg(spdlog::string_view_t("korvane"), to_spdlog(level),
                                     spdlog::string_view_t(message.data(), message.size()));
  spdlog::memory_buf_t line;
  LineFormatter().format(msg, line);
  return std::string(line.data(), line.size());
}

}  // namespace

SinkId add_file_sink(const fs::path& path, Level threshold, std::uintmax_t rotation_bytes,
                     int retention) {
  return add_sink(std::make_shared<LogFileSink>(path, rotation_bytes, retention), threshold);
}

void remove_sink(SinkId id) {
  AppLogger& app = app_logger();
  const auto found = app.sinks.find(id);
  if (found == app.sinks.end()) {
    throw marquetel::ValueError("There is no existing handler with id " + std::to_string(id));
  }
  auto& list = app.logger->sinks();
  list.erase(std::remove(list.begin(), list.end(), found->second), list.end());
  app.sinks.erase(found);  // the last owner: the file closes here
}

void remove_all_sinks() {
  AppLogger& app = app_logger();
  app.logger->sinks().clear();
  app.sinks.clear();
}

void app_log(Level level, std::string_view message) {
  const std::string text = to_valid_utf8(message);
  app_logger().logger->log(to_spdlog(level), spdlog::string_view_t(text.data(), text.size()));
}

void app_log(std::string_view level, std::string_view message) {
  app_log(parse_level(level), message);
}

std::uintmax_t rotation_size_bytes() { return ROTATION_SIZE_BYTES; }

void install_run_log() {
  const fs::path path = fs::absolute(fs::current_path() / run_log::kFileName);
  remove_all_sinks();
  add_file_sink(path, run_log::kDefaultLevel, rotation_size_bytes(), run_log::kRetentionCount);
}

// ---------------------------------------------------------------------------------------------
// Session capture

namespace {

// "1 log line" or "<n> log lines".
std::string log_lines(std::uint64_t n) {
  return std::to_string(n) + (n == 1 ? " log line" : " log lines");
}

}  // namespace

SessionLogRefusedError::SessionLogRefusedError(const fs::path& path, std::string_view what,
                                               std::source_location where)
    : KorvaneException("The session log '" + path_for_message(path) + "' " + std::string(what) +
                           "; nothing is written through it",
                       false, where) {}

SessionEmailLogger::~SessionEmailLogger() {
  if (handler_id_) {
    try {
      remove_sink(*handler_id_);
    } catch (...) {
    }
  }
  if (fd_ >= 0) ::close(fd_);
}

void SessionEmailLogger::start_capture() {
  log_path_ = fs::absolute(fs::current_path() / run_log::kSessionFileName);
  *lost_ = 0;
  // O_NOFOLLOW: a link at the name is refused, never written through. O_NONBLOCK keeps a FIFO
  // from stalling the open; it is refused just after.
  OwnedFd fd(::open(log_path_->c_str(),
                    O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  if (fd.get() < 0) {
    const int err = errno;
    if (err == ELOOP) throw SessionLogRefusedError(*log_path_, "is a symbolic link");
    // A folder (EISDIR) or a socket (ENXIO) cannot be opened at all: what stands at the name is
    // refused as any other file that is not a regular one, not reported as a failed open.
    struct stat st {};
    if (::lstat(log_path_->c_str(), &st) == 0 && !S_ISREG(st.st_mode))
      throw SessionLogRefusedError(*log_path_, "is not a regular file");
    throw_file_error("cannot open log file", *log_path_, err);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw_file_error("cannot open log file", *log_path_, errno);
  if (!S_ISREG(st.st_mode)) throw SessionLogRefusedError(*log_path_, "is not a regular file");
  if (st.st_nlink > 1) {
    throw SessionLogRefusedError(*log_path_, "is a hard link (the file has other names)");
  }
  // A leftover file holds the lines of a run that died before its stop; they belong to no report.
  if (::fcntl(fd.get(), F_SETFL, O_APPEND) != 0 || ::ftruncate(fd.get(), 0) != 0) {
    throw_file_error("cannot open log file", *log_path_, errno);
  }
  handler_id_ = add_sink(std::make_shared<SessionSink>(fd.get(), lost_), run_log::kDefaultLevel);
  fd_ = fd.release();
}

std::uint64_t SessionEmailLogger::lost_lines() const noexcept { return *lost_; }

std::optional<std::string> SessionEmailLogger::stop_capture() {
  if (handler_id_) {
    const SinkId id = *handler_id_;
    handler_id_.reset();
    remove_sink(id);
  }
  if (fd_ < 0) return std::nullopt;
  const OwnedFd fd(std::exchange(fd_, -1));

  std::string bytes;
  char buf[1 << 16];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd.get(), buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_file_error("cannot read session log", *log_path_, errno);
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = utf8_sequence_length(bytes, i);
    if (n == 0) {
      char byte[8];
      std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned char>(bytes[i]));
      throw marquetel::DecodeError(std::string("'utf-8' codec can't decode byte ") + byte +
                                   " in position " + std::to_string(i));
    }
    i += n;
  }
  std::string text = marquetel::text::normalize_newlines(bytes);

  // Only the file written to is removed: whatever else stands at the name now is left alone.
  struct stat held {
  }, named{};
  const std::string shown = path_for_message(*log_path_);
  if (::fstat(fd.get(), &held) == 0 && ::lstat(log_path_->c_str(), &named) == 0) {
    if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
      app_log(Level::warning, "The session log '" + shown +
                                  "' is no longer the file this run wrote; it is left as it is");
    } else if (::unlink(log_path_->c_str()) != 0) {
      const int err = errno;
      app_log(Level::warning,
              "Could not remove the session log '" + shown + "': " + std::strerror(err));
    }
  }

  if (*lost_ > 0) {
    const std::string them = *lost_ == 1 ? "it" : "them";
    const std::string note = log_lines(*lost_) +
                             " of this run could not be written to the session log, so the "
                             "execution report lacks " +
                             them + "; the console and " + std::string(run_log::kFileName) +
                             " may hold " + them;
    app_log(Level::warning, note);
    if (!text.empty()) text += format_record(Level::warning, note);
  }
  return text;
}

}  // namespace korvane
