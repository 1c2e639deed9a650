// Help pages and usage errors, laid out the way the command group has always shown them: greedy
// wrapping at blanks, definition lists aligned to the longest term.
#include "cli/help_layout.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "marquetel/text.hpp"

namespace korvane::cli {

namespace {

// Splits at blanks, line ends and tabs only, so a "\b" marker comes through as a word of its own.
// Runs of separators produce no empty words, and short_help relies on that when it calls back() on
// each word.
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\t') {
      // The clear on the next line matters after the move too, since a moved-from string has an
      // unspecified value.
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
  // The first line may start with a whole term from definition_list, so line_has_word, not the
  // line's length, tells whether a blank is needed and whether the line may be broken.
  std::string line = first_indent;
  bool line_has_word = false;
  for (const std::string& w : words) {
    // The width counts bytes and includes the indent. At width 50, a line of 45 takes a word of 4
    // (45 + 1 + 4 = 50), while a word of 5 starts a new line. A word wider than the line is never
    // split; it overruns on a line of its own.
    if (line_has_word && line.size() + 1 + w.size() > width) {
      out += line + "\n";
      line = indent;
      line_has_word = false;
    }
    if (line_has_word) line += ' ';
    line += w;
    line_has_word = true;
  }
  // Without words the result is empty, and first_indent is dropped with it.
  if (line_has_word) out += line + "\n";
  return out;
}

}  // namespace

std::size_t text_width() {
  long columns = 0;
  // atol gives 0 for text that does not start with a number, which sends the search on to the
  // terminal.
  if (const char* env = std::getenv("COLUMNS")) columns = std::atol(env);
  if (columns <= 0) {
    winsize ws{};
    // The call fails when standard output is a pipe or a file, and a terminal may report 0
    // columns; both end in the default of 80.
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) columns = ws.ws_col;
  }
  if (columns <= 0) columns = 80;
  // A console of 200 columns gives 80 - 2 = 78, and one of 40 gives 38, raised to 50.
  return static_cast<std::size_t>(std::max(std::min(columns, 80L) - 2, 50L));
}

std::string format_help_text(std::string_view text, std::size_t width) {
  // Starts with one open paragraph, so back() is valid from the first line on. Only the last
  // paragraph can ever be empty.
  std::vector<std::vector<std::string>> paragraphs(1);
  std::size_t start = 0;
  // With "<=" an empty text still makes one pass. After the last line, start becomes size + 1,
  // which ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(start, end - start));
    if (line.empty()) {
      // Several blank lines in a row open just one new paragraph.
      if (!paragraphs.back().empty()) paragraphs.emplace_back();
    } else {
      paragraphs.back().push_back(line);
    }
    start = end + 1;
  }
  // Drops the paragraph left open by trailing blank lines or an empty text. After this every
  // paragraph has a line, which front() below needs.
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

std::string definition_list(const std::vector<std::pair<std::string, std::string>>& rows,
                            std::size_t width) {
  std::size_t first = 0;
  for (const auto& row : rows) first = std::max(first, row.first.size());
  // The cap keeps one very long term from pushing every text far to the right.
  first = std::min<std::size_t>(first, 30);
  std::string out;
  for (const auto& [term, text] : rows) {
    std::string head = "  " + term;
    // For the terms "process" and "check-new", first is 9 and the texts start after 13 columns;
    // "process" is padded with 9 - 7 + 2 = 4 blanks.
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

std::string short_help(std::string_view help, std::size_t limit) {
  const std::size_t paragraph_end = help.find("\n\n");
  // Without a blank line paragraph_end is npos, and substr then takes the whole help.
  std::vector<std::string> words = words_of(help.substr(0, paragraph_end));
  if (!words.empty() && words.front() == "\b") words.erase(words.begin());
  if (words.empty()) return {};
  const auto join = [&](std::size_t n) {
    std::string s;
    for (std::size_t k = 0; k < n; ++k) s += (k ? " " : "") + words[k];
    return s;
  };
  // total is the length of words 0 to i joined by single blanks, kept up to date so that nothing
  // is joined until the cut is known.
  std::size_t total = 0;
  std::size_t i = 0;
  for (; i < words.size(); ++i) {
    total += words[i].size() + (i > 0 ? 1 : 0);
    if (total > limit) break;
    if (words[i].back() == '.') return join(i + 1);
    // The limit is used up exactly and more words follow, so the text has to be shortened to make
    // room for the dots.
    if (total == limit && i + 1 != words.size()) break;
  }
  if (i == words.size()) return join(words.size());
  // Counts the "..." in, then takes words off the end until the rest fits. With limit 20, "Parse
  // signal equipment logs" stops at i = 2 with 22; 22 + 3 - 10 = 15 fits, giving "Parse
  // signal...". If no word fits, "..." alone is returned, even for a limit below 3.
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

std::string group_help(const std::string& prog, const CLI::App& group,
                       std::string_view version_help) {
  const std::size_t width = text_width();
  std::string out = group_usage(prog) + "\n\n";
  out += format_help_text(group.get_description(), width) + "\n";
  out += "Options:\n";
  std::vector<std::pair<std::string, std::string>> options = {
      {"--version", std::string(version_help)}};
  if (const CLI::Option* help = group.get_help_ptr()) {
    options.emplace_back(help->get_name(false, true), help->get_description());
  }
  out += definition_list(options, width);
  std::vector<const CLI::App*> commands;
  // The filter that accepts everything yields all declared subcommands; CLI11's call without a
  // filter returns those that were parsed.
  for (const CLI::App* sub : group.get_subcommands([](const CLI::App*) { return true; })) {
    commands.push_back(sub);
  }
  std::sort(commands.begin(), commands.end(),
            [](const CLI::App* a, const CLI::App* b) { return a->get_name() < b->get_name(); });
  std::size_t longest = 0;
  for (const CLI::App* c : commands) longest = std::max(longest, c->get_name().size());
  // A row uses 2 columns of indent and 2 of gap besides the name, so subtracting 6 leaves 2 spare
  // and the short help stays on one line: width 78 and longest 9 give 63. The comparison keeps the
  // unsigned subtraction from wrapping round when names are very long.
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
    // Positional arguments already appear in the usage line, and the help flag is held back to be
    // added last.
    if (opt->get_positional() || opt == help) continue;
    rows.emplace_back(opt->get_name(false, true), opt->get_description());
  }
  if (help != nullptr) rows.emplace_back(help->get_name(false, true), help->get_description());
  out += "\nOptions:\n" + definition_list(rows, width);
  return out;
}

std::string usage_error_text(const std::string& prog, const CLI::App* command,
                             const std::string& message) {
  std::string text;
  if (command == nullptr) {
    text = group_usage(prog) + "\nTry '" + prog + " --help' for help.\n";
  } else {
    text = command_usage(prog, *command) + "\nTry '" + prog + " " + command->get_name() +
           " --help' for help.\n";
  }
  // The text so far ends in a line end, so this "\n" makes the blank line. echo_err supplies the
  // final one.
  return text + "\nError: " + message;
}

}  // namespace korvane::cli
