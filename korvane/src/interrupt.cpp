#include "korvane/interrupt.hpp"

#include <csignal>

namespace korvane {

namespace {

volatile std::sig_atomic_t g_interrupted = 0;

extern "C" void on_sigint(int) {
  g_interrupted = 1;
  // A second Ctrl-C ends the program at once.
  std::signal(SIGINT, SIG_DFL);
}

}  // namespace

void install_interrupt_handler() {
  g_interrupted = 0;
  struct sigaction action {};
  action.sa_handler = on_sigint;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
}

void check_interrupt() {
  if (g_interrupted) throw Interrupted{};
}

bool interrupt_requested() noexcept { return g_interrupted != 0; }

}  // namespace korvane
