// The `check-new` command: one question to the version-announcement service, one answer on the
// console. Everything runs inside the fatal boundary "version check", so a malformed reply ends
// the program with status 1 after its traceback went to the run log.
#include "korvane/cli/commands/check_new.hpp"

#include <CLI/CLI.hpp>
#include <memory>

#include "korvane/cli/utils.hpp"
#include "korvane/config.hpp"
#include "korvane/version.hpp"
#include "korvane/version_client.hpp"

namespace korvane::cli {

namespace {

void run_check_new(CliContext& ctx) {
  cli_error_boundary("version check", [&] {
    log_and_notify("New version check initiated.", Level::info);
    ReleaseNumber running = ReleaseNumber::parse(version_string());
    // The group callback normally made the client; a missing one is made here rather than
    // dereferenced.
    if (!ctx.version_client) ctx.version_client = std::make_shared<VersionAnnouncementClient>();
    // The request can only be stopped by a Ctrl-C that comes while it runs; one that came
    // earlier ends the command here.
    check_interrupt();
    std::string answer = ctx.version_client->new_version_msg(running);
    log_and_notify(answer, Level::info);
  });
}

}  // namespace

void setup_check_new(CLI::App& group, korvane::cli::CliContext& ctx) {
  CLI::App* cmd =
      group.add_subcommand("check-new", "Check if there is a new version of the script available.");
  cmd->callback([&ctx] { run_check_new(ctx); });
}

}  // namespace korvane::cli
