// Processes a test starts, waits for and stops: the korvane binary in the background, and a
// server process frozen with SIGSTOP.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "korvane_run.hpp"

namespace korvane_test {

// Polls `ready` for up to ten seconds.
template <class F>
bool eventually(F ready) {
  for (int i = 0; i < 500; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The peak memory (KiB) that a test allows a korvane run with a bounded appetite, such as one
// given a reply far larger than korvane reads. AddressSanitizer's shadow memory and quarantine add
// tens of megabytes to any run of its builds, so they get a wider bound: still far below what
// reading a 300 MB reply into memory takes.
inline constexpr long kBoundedPeakKib =
#if defined(__SANITIZE_ADDRESS__)
    256 * 1024;
#else
    64 * 1024;
#endif

// The state letter of process `pid` in /proc ('T' when stopped), or '?' when it is gone.
inline char process_state(pid_t pid) {
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
}

// True while process `pid` has a handler of its own for SIGINT (its bit in the SigCgt mask of
// /proc/<pid>/status). korvane installs its handler at the start of its main, and its first run
// resets SIGINT to the default action.
inline bool catches_sigint(pid_t pid) {
  std::istringstream status(slurp("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.rfind("SigCgt:", 0) == 0)
      return ((std::stoull(line.substr(7), nullptr, 16) >> (SIGINT - 1)) & 1u) != 0;
  return false;
}

// Whether process `pid` runs korvane (its Name in /proc/<pid>/status) and catches SIGINT. Before
// korvane installs its handler, a SIGINT ends it by the default action, with nothing said; before
// the exec, the child of a test that installed a handler of its own would show that one.
inline bool korvane_catches_sigint(pid_t pid) {
  std::istringstream status(slurp("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Name:", 0) == 0)
      return line.substr(line.find_first_not_of(" \t", 5)) == "korvane" && catches_sigint(pid);
  return false;
}

// Sends SIGINT, as from Ctrl-C, once `pid` runs korvane and catches it. False, with nothing
// sent, when that does not happen within eventually's time (or the process is gone).
[[nodiscard]] inline bool interrupt_when_listening(pid_t pid) {
  return eventually([&] { return korvane_catches_sigint(pid); }) && kill(pid, SIGINT) == 0;
}

// One line per thread of process `pid`: its name, its state and the kernel function it waits in.
inline std::string threads_of(pid_t pid) {
  std::string out;
  std::error_code ec;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    const std::string stat = slurp(task.path() / "stat");
    const std::size_t paren = stat.rfind(')');
    std::string name = slurp(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    out += task.path().filename().string() + " " + name + " " +
           (paren + 2 < stat.size() ? stat.substr(paren + 2, 1) : "?") + " " +
           slurp(task.path() / "wchan") + "\n";
  }
  return out;
}

// `korvane process settings.json` (KORVANE_BINARY), or `korvane <args>`, started in `dir` in the
// background with `env` added to the environment, its output going to out.txt and err.txt there.
// Killed when the object goes while it still runs.
class RunningKorvane {
 public:
  explicit RunningKorvane(const std::filesystem::path& dir,
                          std::vector<std::string> args = {"process", "settings.json"},
                          const std::map<std::string, std::string>& env = {})
      : dir_(dir) {
    // Everything the child needs is made before the fork: after it only exec-safe calls.
    args.insert(args.begin(), "korvane");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      if (!env.contains(entry.substr(0, entry.find('=')))) env_text.push_back(entry);
    }
    for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(dir.c_str()) != 0) _exit(127);
      const int out = open("out.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = open("err.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int in = open("/dev/null", O_RDONLY);
      dup2(out, 1);
      dup2(err, 2);
      dup2(in, 0);
      execve(KORVANE_BINARY, argv.data(), envp.data());
      _exit(127);
    }
  }
  ~RunningKorvane() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  RunningKorvane(const RunningKorvane&) = delete;
  RunningKorvane& operator=(const RunningKorvane&) = delete;

  // Ctrl-C, sent once the program catches SIGINT (see interrupt_when_listening); false when it
  // never did.
  [[nodiscard]] bool interrupt() const { return interrupt_when_listening(pid_); }
  // True once the program handles Ctrl-C itself: a SIGINT before that ends it at once.
  bool handles_ctrl_c() const { return korvane_catches_sigint(pid_); }
  // Ctrl-C at once, for a test that chose its moment after handles_ctrl_c(): a program that has
  // ended by then takes no notice.
  void interrupt_now() const { kill(pid_, SIGINT); }
  // Holds the program where it is (SIGSTOP), until resume(); true once it is held.
  bool stop() const {
    return kill(pid_, SIGSTOP) == 0 && eventually([&] { return process_state(pid_) == 'T'; });
  }
  void resume() const { kill(pid_, SIGCONT); }

  // Waits for the program to end; one still running after `limit` is killed and reported as
  // timed_out (its status -1, its signal SIGKILL), so that a hang fails the test instead of
  // stalling the suite. out.txt and err.txt are read and removed. `peak_rss_kib`, when given,
  // receives the program's peak resident memory.
  RunResult finish(std::chrono::milliseconds limit = std::chrono::seconds(20),
                   long* peak_rss_kib = nullptr) {
    const auto until = std::chrono::steady_clock::now() + limit;
    int raw = 0;
    rusage usage{};
    RunResult r;
    while (wait4(pid_, &raw, WNOHANG, &usage) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        r.threads_at_kill = threads_of(pid_);
        kill(pid_, SIGKILL);
        wait4(pid_, &raw, 0, &usage);
        r.timed_out = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    if (peak_rss_kib != nullptr) *peak_rss_kib = usage.ru_maxrss;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.signal = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
    r.out = slurp(dir_ / "out.txt");
    r.err = slurp(dir_ / "err.txt");
    std::filesystem::remove(dir_ / "out.txt");
    std::filesystem::remove(dir_ / "err.txt");
    return r;
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

// Freezes a server process (SIGSTOP) until thaw() or the object goes, and lets it go on at the
// latest after `limit`, so that a wait that is not given up makes the test fail instead of hang.
class FrozenBackend {
 public:
  FrozenBackend(pid_t pid, std::chrono::seconds limit) : pid_(pid) {
    stopped_ = kill(pid_, SIGSTOP) == 0 && eventually([&] { return process_state(pid_) == 'T'; });
    thaw_ = std::thread([this, limit] {
      const auto until = std::chrono::steady_clock::now() + limit;
      while (!done_ && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      kill(pid_, SIGCONT);
    });
  }
  ~FrozenBackend() { thaw(); }
  FrozenBackend(const FrozenBackend&) = delete;
  FrozenBackend& operator=(const FrozenBackend&) = delete;
  bool stopped() const { return stopped_; }
  // Lets the process go on now.
  void thaw() {
    done_ = true;
    if (thaw_.joinable()) thaw_.join();
  }

 private:
  pid_t pid_;
  bool stopped_ = false;
  std::atomic<bool> done_ = false;
  std::thread thaw_;
};

}  // namespace korvane_test
