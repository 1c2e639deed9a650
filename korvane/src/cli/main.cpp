// The command group. The group level (no arguments, --version, --help, the command name) is read
// by hand so that texts and exit statuses are exact; each command's own arguments go through
// CLI11, whose errors are turned into our usage errors (always exit status 2). Help pages and
// usage errors are laid out by cli/help_layout.hpp.
#include "korvane/cli/main.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/help_layout.hpp"
#include "korvane/cli/commands/check_new.hpp"
#include "korvane/cli/commands/process.hpp"
#include "korvane/cli/context.hpp"
#include "korvane/cli/utils.hpp"
#include "korvane/config.hpp"
#include "korvane/version.hpp"
#include "korvane/version_client.hpp"

namespace korvane::cli {

namespace {

constexpr std::string_view kGroupHelp =
    "Korvane is a CLI tool used to automatically parse\n"
    "signal equipment logs and insert them into a database.";
constexpr std::string_view kVersionHelp = "Show the version and exit.";
constexpr std::string_view kHelpHelp = "Show this message and exit.";

// A usage error: shown with the usage line of `command` (nullptr for the group).
struct UsageError {
  const CLI::App* command;
  std::string message;
};

void print_usage_error(const std::string& prog, const UsageError& error) {
  echo_err(usage_error_text(prog, error.command, error.message));
}

// ---------------------------------------------------------------------------------------------
// Command arguments

bool is_option_like(std::string_view arg) { return arg.size() > 1 && arg.front() == '-'; }

// Refuses options the command does not have, the way the group refuses its own.
void check_command_options(const CLI::App& command, const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg == "--") return;
    if (!is_option_like(arg)) continue;
    const std::string name = arg.substr(0, arg.find('='));
    bool known = false;
    for (const CLI::Option* opt : command.get_options()) {
      if (!opt->get_positional() && opt->check_name(name)) known = true;
    }
    if (!known) throw UsageError{&command, "No such option: " + name};
  }
}

// Our text for a CLI11 parse error of `command`.
std::string usage_message(const CLI::App& command, const CLI::ParseError& error) {
  if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr) {
    for (const CLI::Option* opt : positionals(command)) {
      if (opt->get_required() && opt->count() == 0)
        return "Missing argument '" + metavar(*opt) + "'.";
    }
  }
  if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
    const std::vector<std::string> extras = command.remaining();
    std::string list;
    for (const auto& e : extras) list += (list.empty() ? "" : " ") + e;
    return std::string(extras.size() > 1 ? "Got unexpected extra arguments ("
                                         : "Got unexpected extra argument (") +
           list + ")";
  }
  std::string text = error.what();
  if (dynamic_cast<const CLI::ValidationError*>(&error) != nullptr) {
    // CLI11 puts the option's name before a validator's message; ours are complete sentences.
    for (const CLI::Option* opt : command.get_options()) {
      const std::string prefix = opt->get_name() + ": ";
      if (text.rfind(prefix, 0) == 0) return text.substr(prefix.size());
    }
  }
  return text;
}

// ---------------------------------------------------------------------------------------------

int run(const std::string& prog, const std::vector<std::string>& args, CLI::App& group,
        CliContext& ctx) {
  if (args.empty()) {
    std::string page = group_help(prog, group, kVersionHelp);
    page.pop_back();  // echo_err ends the line itself
    echo_err(page);
    return 2;
  }
  // Group options stand before the command name; --version wins over everything else.
  bool version = false;
  bool help = false;
  std::size_t i = 0;
  for (; i < args.size() && is_option_like(args[i]); ++i) {
    if (args[i] == "--version") {
      version = true;
    } else if (args[i] == "--help") {
      help = true;
    } else if (args[i] == "--") {
      ++i;  // the usual end of options: what follows is the command name
      break;
    } else {
      throw UsageError{nullptr, "No such option: " + args[i].substr(0, args[i].find('='))};
    }
  }
  if (version) {
    std::cout << prog << ", version " << version_string() << "\n" << std::flush;
    return 0;
  }
  if (help) {
    std::cout << group_help(prog, group, kVersionHelp) << std::flush;
    return 0;
  }
  if (i == args.size()) throw UsageError{nullptr, "Missing command."};

  const std::string& name = args[i];
  CLI::App* command = nullptr;
  for (CLI::App* sub : group.get_subcommands([](const CLI::App*) { return true; })) {
    if (sub->get_name() == name) command = sub;
  }
  if (command == nullptr) throw UsageError{nullptr, "No such command '" + name + "'."};

  // The group callback: runs once the command is known, before its arguments are read.
  make_console_output_safe();
  ctx.version_client = std::make_shared<VersionAnnouncementClient>();

  std::vector<std::string> command_args(args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                        args.end());
  check_command_options(*command, command_args);
  std::vector<std::string> reversed(command_args.rbegin(), command_args.rend());
  try {
    command->parse(reversed);  // runs the command once its arguments are accepted
  } catch (const CLI::CallForHelp&) {
    std::cout << command_help(prog, *command) << std::flush;
    return 0;
  } catch (const CLI::ParseError& e) {
    throw UsageError{command, usage_message(*command, e)};
  }
  check_interrupt();  // a Ctrl-C that no checkpoint of the command saw still aborts the run
  return 0;
}

}  // namespace

int cli(int argc, const char* const* argv) {
  const std::string prog = argc > 0 && argv[0] != nullptr
                               ? std::filesystem::path(argv[0]).filename().string()
                               : "korvane";

  // Start-up: every start, before argv is read.
  std::unique_ptr<CliContext> ctx;
  std::unique_ptr<CLI::App> group;
  try {
    version_string();
    install_run_log();
    init_log_type_map();
    install_interrupt_handler();
    ctx = std::make_unique<CliContext>();
    group = std::make_unique<CLI::App>(std::string(kGroupHelp), prog);
    group->set_help_flag("--help", std::string(kHelpHelp));
    setup_check_new(*group, *ctx);
    setup_process(*group);
  } catch (const std::exception& e) {
    echo_err(e.what());
    return 1;
  }

  const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  try {
    return run(prog, args, *group, *ctx);
  } catch (const UsageError& e) {
    print_usage_error(prog, e);
    return 2;
  } catch (const ProgramExit& e) {
    return e.status;
  } catch (const Interrupted&) {
    echo_err("Aborted!");
    return 1;
  } catch (...) {
    // A failure that no boundary of the command handled.
    try {
      echo_err(format_traceback(std::current_exception()));
    } catch (...) {
    }
    return 1;
  }
}

}  // namespace korvane::cli
