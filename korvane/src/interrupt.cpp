#include "korvane/interrupt.hpp"

#include <atomic>
#include <csignal>

namespace korvane {

namespace {

// Set by the signal handler and read by any thread (the database waits watch it from threads of
// their own): a lock-free atomic is both safe in a handler and free of data races.
std::atomic<bool> g_interrupted = false;
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void on_sigint(int) { g_interrupted.store(true); }

}  // namespace

void install_interrupt_handler() {
  g_interrupted.store(false);
  struct sigaction action {};
  action.sa_handler = on_sigint;
  // SA_RESETHAND puts the default action back as the handler runs, so a second Ctrl-C ends the
  // program at once. SA_RESTART keeps a blocking call in any thread from failing with EINTR:
  // every wait that must end at Ctrl-C polls the flag in ticks (poll's time-out is never
  // restarted).
  action.sa_flags = SA_RESTART | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
}

void check_interrupt() {
  if (g_interrupted.load()) throw Interrupted{};
}

bool interrupt_requested() noexcept { return g_interrupted.load(); }

}  // namespace korvane
