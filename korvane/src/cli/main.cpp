// The command group. The group level (no arguments, --version, --help, the command name) is read
// by hand so that texts and exit statuses are exact; each command's own arguments go through
// CLI11, whose errors are turned into our usage errors (always exit status 2). Help pages and
// usage errors are laid out like this:
//
//   Usage: korvane [OPTIONS] COMMAND [ARGS]...
//   Try 'korvane --help' for help.
//
//   Error: No such command 'nope'.
#include "korvane/cli/main.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/cli/commands/check_new.hpp"
#include "korvane/cli/commands/process.hpp"
#include "korvane/cli/context.hpp"
#include "korvane/cli/utils.hpp"
#include "korvane/config.hpp"
#include "korvane/version.hpp"
#include "korvane/version_client.hpp"
#include "marquetel/text.hpp"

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

// ---------------------------------------------------------------------------------------------
// Help layout

// The text width: the console's columns (COLUMNS first), at most 80, less a margin of 2, and
// never below 50.
std::size_t text_width() {
  long columns = 0;
  if (const char* env = std::getenv("COLUMNS")) columns = std::atol(env);
  if (columns <= 0) {
    winsize ws{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) columns = ws.ws_col;
  }
  if (columns <= 0) columns = 80;
  return static_cast<std::size_t>(std::max(std::min(columns, 80L) - 2, 50L));
}

std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\t') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// Greedy wrap of `words` to `width` columns; every line starts with `indent`.
std::string wrap(const std::vector<std::string>& words, std::size_t width,
                 const std::string& first_indent, const std::string& indent) {
  std::string out;
  std::string line = first_indent;
  bool line_has_word = false;
  for (const std::string& w : words) {
    if (line_has_word && line.size() + 1 + w.size() > width) {
      out += line + "\n";
      line = indent;
      line_has_word = false;
    }
    if (line_has_word) line += ' ';
    line += w;
    line_has_word = true;
  }
  if (line_has_word) out += line + "\n";
  return out;
}

// A help text as indented paragraphs: blank lines separate paragraphs; a paragraph whose first
// line is "\b" keeps its lines as written, the others are rewrapped.
std::string format_help_text(std::string_view text, std::size_t width) {
  std::vector<std::vector<std::string>> paragraphs(1);
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(start, end - start));
    if (line.empty()) {
      if (!paragraphs.back().empty()) paragraphs.emplace_back();
    } else {
      paragraphs.back().push_back(line);
    }
    start = end + 1;
  }
  if (paragraphs.back().empty()) paragraphs.pop_back();
  std::string out;
  for (std::size_t i = 0; i < paragraphs.size(); ++i) {
    if (i != 0) out += "\n";
    const auto& lines = paragraphs[i];
    if (lines.front() == "\b") {
      for (std::size_t k = 1; k < lines.size(); ++k) out += "  " + lines[k] + "\n";
    } else {
      std::string joined;
      for (const auto& l : lines) joined += l + " ";
      out += wrap(words_of(joined), width, "  ", "  ");
    }
  }
  return out;
}

// Rows of "  term  text", the texts aligned and wrapped.
std::string definition_list(const std::vector<std::pair<std::string, std::string>>& rows,
                            std::size_t width) {
  std::size_t first = 0;
  for (const auto& row : rows) first = std::max(first, row.first.size());
  first = std::min<std::size_t>(first, 30);
  std::string out;
  for (const auto& [term, text] : rows) {
    std::string head = "  " + term;
    std::string indent(2 + first + 2, ' ');
    if (term.size() <= first) {
      head += std::string(first - term.size() + 2, ' ');
      out += wrap(words_of(text), std::max(width, indent.size() + 10), head, indent);
    } else {
      out +=
          head + "\n" + wrap(words_of(text), std::max(width, indent.size() + 10), indent, indent);
    }
    if (text.empty()) out += head + "\n";
  }
  return out;
}

// The first sentence of a help text, cut to `limit` characters with "..." when longer.
std::string short_help(std::string_view help, std::size_t limit) {
  const std::size_t paragraph_end = help.find("\n\n");
  std::vector<std::string> words = words_of(help.substr(0, paragraph_end));
  if (!words.empty() && words.front() == "\b") words.erase(words.begin());
  if (words.empty()) return {};
  const auto join = [&](std::size_t n) {
    std::string s;
    for (std::size_t k = 0; k < n; ++k) s += (k ? " " : "") + words[k];
    return s;
  };
  std::size_t total = 0;
  std::size_t i = 0;
  for (; i < words.size(); ++i) {
    total += words[i].size() + (i > 0 ? 1 : 0);
    if (total > limit) break;
    if (words[i].back() == '.') return join(i + 1);
    if (total == limit && i + 1 != words.size()) break;
  }
  if (i == words.size()) return join(words.size());
  total += 3;
  while (i > 0) {
    total -= words[i].size() + (i > 0 ? 1 : 0);
    if (total <= limit) break;
    --i;
  }
  return join(i) + "...";
}

std::string group_usage(const std::string& prog) {
  return "Usage: " + prog + " [OPTIONS] COMMAND [ARGS]...";
}

std::vector<const CLI::Option*> positionals(const CLI::App& command) {
  std::vector<const CLI::Option*> out;
  for (const CLI::Option* opt : command.get_options()) {
    if (opt->get_positional()) out.push_back(opt);
  }
  return out;
}

std::string metavar(const CLI::Option& opt) {
  std::string name = opt.get_name(true);
  std::transform(name.begin(), name.end(), name.begin(), marquetel::text::ascii_upper);
  return name;
}

std::string command_usage(const std::string& prog, const CLI::App& command) {
  std::string out = "Usage: " + prog + " " + command.get_name() + " [OPTIONS]";
  for (const CLI::Option* opt : positionals(command)) {
    out += opt->get_required() ? " " + metavar(*opt) : " [" + metavar(*opt) + "]";
  }
  return out;
}

std::string group_help(const std::string& prog, const CLI::App& group) {
  const std::size_t width = text_width();
  std::string out = group_usage(prog) + "\n\n";
  out += format_help_text(kGroupHelp, width) + "\n";
  out += "Options:\n";
  out += definition_list(
      {{"--version", std::string(kVersionHelp)}, {"--help", std::string(kHelpHelp)}}, width);
  std::vector<const CLI::App*> commands;
  for (const CLI::App* sub : group.get_subcommands([](const CLI::App*) { return true; })) {
    commands.push_back(sub);
  }
  std::sort(commands.begin(), commands.end(),
            [](const CLI::App* a, const CLI::App* b) { return a->get_name() < b->get_name(); });
  std::size_t longest = 0;
  for (const CLI::App* c : commands) longest = std::max(longest, c->get_name().size());
  const std::size_t limit = width > longest + 6 ? width - 6 - longest : 1;
  std::vector<std::pair<std::string, std::string>> rows;
  for (const CLI::App* c : commands)
    rows.emplace_back(c->get_name(), short_help(c->get_description(), limit));
  out += "\nCommands:\n" + definition_list(rows, width);
  return out;
}

std::string command_help(const std::string& prog, const CLI::App& command) {
  const std::size_t width = text_width();
  std::string out = command_usage(prog, command) + "\n";
  const std::string description = command.get_description();
  if (!description.empty()) out += "\n" + format_help_text(description, width);
  std::vector<std::pair<std::string, std::string>> rows;
  const CLI::Option* help = command.get_help_ptr();
  for (const CLI::Option* opt : command.get_options()) {
    if (opt->get_positional() || opt == help) continue;
    rows.emplace_back(opt->get_name(false, true), opt->get_description());
  }
  if (help != nullptr) rows.emplace_back(help->get_name(false, true), help->get_description());
  out += "\nOptions:\n" + definition_list(rows, width);
  return out;
}

void print_usage_error(const std::string& prog, const UsageError& error) {
  std::string text;
  if (error.command == nullptr) {
    text = group_usage(prog) + "\nTry '" + prog + " --help' for help.\n";
  } else {
    text = command_usage(prog, *error.command) + "\nTry '" + prog + " " +
           error.command->get_name() + " --help' for help.\n";
  }
  text += "\nError: " + error.message;
  echo_err(text);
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
    std::string page = group_help(prog, group);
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
    std::cout << group_help(prog, group) << std::flush;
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
    setup_process(*group, *ctx);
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
