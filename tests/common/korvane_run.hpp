// Runs the real `korvane` binary (KORVANE_BINARY) in a working folder and collects what it wrote.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace korvane_test {

struct RunResult {
  int status = -1;         // the exit status, or -1 when the program did not exit normally
  int signal = 0;          // the number of the signal that ended the program, 0 when none did
  bool timed_out = false;  // the test killed the program: it still ran after the time allowed
  std::string out;
  std::string err;
  // For a program the test killed: where each of its threads was then (name, state, kernel
  // wait), so that a hang says where it hung.
  std::string threads_at_kill;

  // How the program ended, for failure messages: "exited with status 1", "ended by signal 2",
  // "killed by the test: still running after the time allowed" and its threads.
  std::string ending() const {
    if (timed_out)
      return "killed by the test: still running after the time allowed; its threads:\n" +
             threads_at_kill;
    if (signal != 0) return "ended by signal " + std::to_string(signal);
    return "exited with status " + std::to_string(status);
  }
};

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs `env_prefix korvane args...` with `dir` as working directory and no standard input.
// Arguments are single-quoted for the shell: they must not hold a single quote.
inline RunResult run_korvane(const std::filesystem::path& dir, const std::vector<std::string>& args,
                             const std::string& env_prefix = "") {
  std::string cmd = "cd '" + dir.string() + "' && " + env_prefix + " '" KORVANE_BINARY "'";
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " >out.txt 2>err.txt </dev/null";
  const int raw = std::system(cmd.c_str());
  RunResult r;
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.signal = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
  r.out = slurp(dir / "out.txt");
  r.err = slurp(dir / "err.txt");
  std::filesystem::remove(dir / "out.txt");
  std::filesystem::remove(dir / "err.txt");
  return r;
}

}  // namespace korvane_test
