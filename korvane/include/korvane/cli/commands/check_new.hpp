// The `check-new` command: asks the version-announcement service whether a release newer than
// this one has been announced and prints the answer.
#pragma once

#include "korvane/cli/context.hpp"

namespace CLI {
class App;
}

namespace korvane::cli {

// Adds the `check-new` subcommand to `group`. The command uses `ctx.version_client`, which the
// group callback fills before any command runs; `ctx` must outlive `group`.
void setup_check_new(CLI::App& group, korvane::cli::CliContext& ctx);

}  // namespace korvane::cli
