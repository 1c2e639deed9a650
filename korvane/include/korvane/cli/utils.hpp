// Console messages and error boundaries, with the runtime services the commands use under their
// command-line names.
//
// Only log_and_notify (and log_verbose_error) reach the console; whatever is merely logged stays
// in the log files (see korvane/log.hpp). Styles are ANSI colours and only used when standard
// output is a terminal.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "korvane/interrupt.hpp"
#include "korvane/log.hpp"
#include "korvane/message_text.hpp"

namespace korvane::cli {

// ---------------------------------------------------------------------------------------------
// Control flow that passes every error boundary.

// The request to end the program with `status`, raised by a fatal error boundary. Deliberately
// not a std::exception: no handler of ordinary failures catches it, the callers' clean-up runs
// while it unwinds, and only `main` turns it into the exit status.
struct ProgramExit {
  int status = 1;
};

// Ctrl-C handling lives in the runtime layer; the commands use it under these names.
using korvane::check_interrupt;
using korvane::install_interrupt_handler;
using korvane::interrupt_requested;
using korvane::Interrupted;

// ---------------------------------------------------------------------------------------------
// The application logger, the session capture and message text live in the runtime layer.

using korvane::add_file_sink;
using korvane::app_log;
using korvane::install_run_log;
using korvane::Level;
using korvane::level_name;
using korvane::parse_level;
using korvane::path_for_message;
using korvane::remove_all_sinks;
using korvane::remove_sink;
using korvane::rotation_size_bytes;
using korvane::SessionEmailLogger;
using korvane::SinkId;
using korvane::to_valid_utf8;

// ---------------------------------------------------------------------------------------------
// Console.

// From now on, text written to standard output and standard error through this module has every
// character that the locale's character set cannot represent replaced with "?" (nothing changes
// under a UTF-8 locale). Also ignores SIGPIPE, so a closed pipe is a write error, not death.
void make_console_output_safe();

// Writes `message` to the application logger at `level` and then to standard output, styled by
// level: error red bold, critical bright red bold, warning yellow, info green, debug cyan dim.
void log_and_notify(std::string_view message, Level level = Level::error);
// As above with a level name. Throws marquetel::ValueError for a level that is not one of the
// five names (letter case matters) before anything is logged or shown.
void log_and_notify(std::string_view message, std::string_view level);

// Logs `detailed_message` at ERROR and shows only `user_message`, red and bold.
void log_verbose_error(std::string_view user_message, std::string_view detailed_message);

// Writes `text` and a line end to standard output in the colour `colour` (one of the colour names
// of CONFIG.cli), bold or dim when asked. Plain text when standard output is not a terminal.
enum class Weight { normal, bold, dim };
void echo_styled(std::string_view text, std::string_view colour, Weight weight = Weight::normal);
// Writes `text` and a line end, made safe for the console as above, to standard error.
void echo_err(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Error boundaries.

// The traceback of the exception `error`: its nested causes first (root cause first), each as
// "<kind>: <message>", with the throw site for the application's own exceptions.
std::string format_traceback(std::exception_ptr error);

namespace detail {
// Logs the current exception (we are inside a catch block) and shows the boundary's console line.
// Throws ProgramExit{1} when `fatal`.
void report_boundary_failure(std::string_view operation_name, bool fatal);
}  // namespace detail

// Runs `work()`. An ordinary failure (anything but ProgramExit and Interrupted, which pass
// untouched) skips the rest of the work and is logged at ERROR twice:
//   "Unhandled exception in <operation_name>: <what()>"  and  "Traceback: <traceback>".
// Then, when `fatal`, shows the red fatal-error line and throws ProgramExit{1}; otherwise shows
// the yellow "continuing with next item" line and returns false. Returns true when the work
// finished. The console lines are never logged.
template <class Work>
bool cli_error_boundary(std::string_view operation_name, Work&& work, bool fatal = true) {
  try {
    std::forward<Work>(work)();
    return true;
  } catch (const ProgramExit&) {
    throw;
  } catch (const Interrupted&) {
    throw;
  } catch (...) {
    detail::report_boundary_failure(operation_name, fatal);
    return false;
  }
}

}  // namespace korvane::cli
