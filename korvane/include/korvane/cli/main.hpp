// The command group `korvane`: start-up, the group's options, the help page, the recognition of
// the command name and the exit status of the process.
//
//   korvane [OPTIONS] COMMAND [ARGS]...
//     --version   print "<program name>, version <release>" and exit 0
//     --help      print the help page and exit 0
//     check-new   the version check
//     process     load a folder of log files into the database
//
// Exit status: 0 when a command returns (whatever it reported) and after --version / --help;
// 1 after a fatal error boundary, a failure that leaves a command, Ctrl-C ("Aborted!") or a
// failed start-up; 2 for every usage error (no arguments at all, an unknown option or command,
// a missing or invalid argument).
#pragma once

namespace korvane::cli {

// Runs one command line: the start-up steps (release number, run log "debug.log" in the working
// directory, log-kind map, the group and its commands), then argv. `argv[0]` gives the program
// name shown in the version line, usage lines and the help page. Returns the exit status; never
// throws.
int cli(int argc, const char* const* argv);

}  // namespace korvane::cli
