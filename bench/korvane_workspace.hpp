// A working folder in which `korvane process` runs against the test server, either in this process
// through korvane::cli::cli or as the built binary in a child process.
#pragma once

#include <fcntl.h>
#include <libpq-fe.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "../tests/common/pg_test_env.hpp"
#include "korvane/cli/main.hpp"

namespace bench {

namespace fs = std::filesystem;

// `text` as a JSON string literal.
inline std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// A libpq connection of the benchmark's own to the server at `s`, for setting up and reading
// tables outside a run, or nullptr when out of memory (PQstatus says whether it connected). The
// set-up drops tables that may not exist: the server's notices are kept off the report.
inline PGconn* connect_quietly(const korvane_test::PgServerAddress& s) {
  const char* keys[] = {"host", "port", "user", "password", "dbname", "options", nullptr};
  const char* values[] = {s.host.c_str(),
                          s.port.c_str(),
                          s.user.c_str(),
                          s.password.c_str(),
                          s.database.c_str(),
                          "-c client_min_messages=warning",
                          nullptr};
  return PQconnectdbParams(keys, values, 0);
}

// What a Workspace's settings file selects besides the server and the table.
struct RunSettings {
  std::string logs_type = "data";           // "data" or "crossing_system_event"
  std::string driver = "postgresql+libpq";  // the server_driver setting
  std::string query_json = "{}";            // the server_query setting, as JSON
};

// A temporary working folder with a settings file for `table` on the test server; the caller puts
// log files into logs(). Removed with everything in it on destruction.
class Workspace {
 public:
  Workspace(const korvane_test::PgServerAddress& s, const std::string& table,
            const RunSettings& run = {}) {
    static std::atomic<int> serial{0};
    dir_ = fs::temp_directory_path() /
           ("korvane_bench_" + std::to_string(::getpid()) + "_" + std::to_string(serial++));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "logs");
    std::ofstream(dir_ / "settings.json")
        << "{\"logs_path\": \"logs\", \"logs_type\": " << json_string(run.logs_type)
        << ", \"database_name\": " << json_string(s.database)
        << ", \"table_name\": " << json_string(table)
        << ", \"server_driver\": " << json_string(run.driver)
        << ", \"server_path\": " << json_string(s.host) << ", \"server_port\": " << s.port
        << ", \"server_username\": " << json_string(s.user)
        << ", \"server_password\": " << json_string(s.password)
        << ", \"server_query\": " << run.query_json << "}";
  }
  ~Workspace() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  fs::path logs() const { return dir_ / "logs"; }

  // Empties the log folder (processed files included) for the next run's logs.
  void clear_logs() const {
    fs::remove_all(logs());
    fs::create_directories(logs());
  }

  // Log files still directly in the log folder: those a run left unprocessed.
  int unprocessed() const {
    int n = 0;
    for (const auto& e : fs::directory_iterator(logs())) n += e.is_regular_file() ? 1 : 0;
    return n;
  }

  // One `korvane process settings.json` in this process, console output discarded; the exit
  // status.
  int run() const {
    const fs::path cwd = fs::current_path();
    fs::current_path(dir_);
    std::fflush(stdout);
    std::fflush(stderr);
    const int saved_out = ::dup(1);
    const int saved_err = ::dup(2);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::close(null);
    const char* argv[] = {"korvane", "process", "settings.json"};
    const int status = korvane::cli::cli(3, argv);
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved_out, 1);
    ::dup2(saved_err, 2);
    ::close(saved_out);
    ::close(saved_err);
    fs::current_path(cwd);
    return status;
  }

  struct ChildRun {
    int status = -1;       // exit status, or -1 when the child did not exit normally
    long max_rss_kib = 0;  // the child's peak resident set (ru_maxrss)
  };

  // One `binary process settings.json` as a child process in the folder, with no standard input
  // and its output discarded. ru_maxrss of a forked child starts from the anonymous memory it
  // shares with this process at fork: callers keep this process small or check against it.
  ChildRun run_child(const std::string& binary) const {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      if (null < 0 || ::chdir(dir_.c_str()) != 0) ::_exit(127);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl(binary.c_str(), "korvane", "process", "settings.json", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ChildRun r;
    if (pid < 0) return r;
    int raw = 0;
    rusage usage{};
    if (::wait4(pid, &raw, 0, &usage) != pid) return r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.max_rss_kib = usage.ru_maxrss;
    return r;
  }

 private:
  fs::path dir_;
};

}  // namespace bench
