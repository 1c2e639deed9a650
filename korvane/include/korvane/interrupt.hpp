// Ctrl-C as a request to stop: SIGINT sets a flag that long waits poll and the commands check
// at their checkpoints, so clean-up (rollback, moving nothing half-way, the report) still runs.
#pragma once

namespace korvane {

// The user pressed Ctrl-C. Raised by check_interrupt() and by waits that noticed the flag; not a
// std::exception, so it passes every error boundary. `main` prints "Aborted!" and exits with 1.
struct Interrupted {};

// Makes SIGINT set a flag instead of killing the process. A second SIGINT kills as usual, so a
// run blocked in a call that does not poll the flag can still be stopped.
void install_interrupt_handler();
// Throws Interrupted when SIGINT arrived since install_interrupt_handler().
void check_interrupt();
// True when SIGINT arrived since install_interrupt_handler(). Safe to call from any thread and
// from inside a driver's or a transfer's callbacks; throws nothing.
bool interrupt_requested() noexcept;

}  // namespace korvane
