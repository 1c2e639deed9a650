// The layout of help pages and usage errors, from CLI11 apps built here and a fixed width.
#include "cli/help_layout.hpp"

#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using Rows = std::vector<std::pair<std::string, std::string>>;

// Pins COLUMNS (the width the pages are laid out for) and restores it afterwards.
class HelpLayoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied because the pointer from getenv may go stale once setenv changes the
    // variable. When COLUMNS is unset the optional stays empty, which TearDown can tell from a
    // variable set to empty text.
    if (const char* old = std::getenv("COLUMNS")) old_columns_ = old;
    columns("80");
  }
  void TearDown() override {
    if (old_columns_) {
      ::setenv("COLUMNS", old_columns_->c_str(), 1);
    } else {
      ::unsetenv("COLUMNS");
    }
  }
  // The last argument makes setenv replace a value that is already there, so a test can change the
  // width repeatedly.
  static void columns(const char* value) { ::setenv("COLUMNS", value, 1); }

  // A group like the program's: its own help flag, which its commands inherit.
  static std::unique_ptr<CLI::App> group(const std::string& description) {
    auto app = std::make_unique<CLI::App>(description, "prog");
    // This has to come before any add_subcommand, since CLI11 copies the parent's help flag into a
    // command when the command is created.
    app->set_help_flag("--help", "Show this message and exit.");
    return app;
  }

  std::optional<std::string> old_columns_;
};

TEST_F(HelpLayoutTest, TextWidthFollowsColumnsWithinBounds) {
  struct Case {
    const char* columns;
    std::size_t width;
  };
  // The width is COLUMNS less 2, held between 50 and 78. So 60 gives 58, 200 would give 198 and is
  // cut to 78, and 40 would give 38 and is raised to 50.
  for (const Case& c :
       std::vector<Case>{{"80", 78}, {"200", 78}, {"60", 58}, {"52", 50}, {"40", 50}, {"1", 50}}) {
    SCOPED_TRACE(c.columns);
    columns(c.columns);
    EXPECT_EQ(korvane::cli::text_width(), c.width);
  }
}

TEST_F(HelpLayoutTest, HelpTextParagraphs) {
  struct Case {
    std::string text;
    std::size_t width;
    std::string expected;
    const char* why;
  };
  // In the greedy wrap case "aaaa bbbb" takes 9 columns and adding " cccc" would take 14, past the
  // width of 12, so the line breaks there. The two-space indent is put before every line of text,
  // also in a paragraph that keeps its own line breaks.
  const std::vector<Case> cases = {
      {"", 40, "", "no text"},
      {"one  two\tthree\n", 40, "  one two three\n", "white space folded"},
      {"aaaa bbbb cccc dddd eeee", 12, "  aaaa bbbb\n  cccc dddd\n  eeee\n", "greedy wrap"},
      {"x " + std::string(20, 'y'), 10, "  x\n  " + std::string(20, 'y') + "\n",
       "a word longer than the width stays whole"},
      {"\n\nFirst\nline.\n\n\nSecond.\n\n", 40, "  First line.\n\n  Second.\n",
       "blank lines separate paragraphs, however many"},
      {"\b\nkeep   this\nas is\n\nwrap   me", 40, "  keep   this\n  as is\n\n  wrap me\n",
       "a \\b paragraph keeps its lines"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(korvane::cli::format_help_text(c.text, c.width), c.expected);
  }
}

TEST_F(HelpLayoutTest, DefinitionListAlignsAndWraps) {
  struct Case {
    Rows rows;
    std::size_t width;
    std::string expected;
    const char* why;
  };
  // One character past the 30 that a term may have and still share its line with its text.
  const std::string long_term = "--" + std::string(29, 'o');  // 31 characters
  // Text starts after a two-space indent, the longest term and a two-space gap, so with "-a" it
  // starts at column 6. "three four" is 10 characters and just fits the smallest text width of 10,
  // which sends "five" to a line of its own. In the last case the column stops at 2 + 30 + 2 = 34
  // although the long term has 31 characters.
  const std::vector<Case> cases = {
      {{{"--version", "Show the version and exit."}, {"--help", "Show this message and exit."}},
       78,
       "  --version  Show the version and exit.\n"
       "  --help     Show this message and exit.\n",
       "texts aligned after the longest term"},
      {{{"-a", "one two three four"}},
       14,
       "  -a  one two\n      three four\n",
       "continuation lines indented to the text"},
      {{{"-a", "one two three four five"}},
       4,
       "  -a  one two\n      three four\n      five\n",
       "at least 10 columns of text"},
      {{{long_term, "text"}, {"-s", "short"}},
       78,
       "  " + long_term + "\n" + std::string(34, ' ') + "text\n" + "  -s" + std::string(30, ' ') +
           "short\n",
       "a term past 30 characters stands on its own line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(korvane::cli::definition_list(c.rows, c.width), c.expected);
  }
}

TEST_F(HelpLayoutTest, ShortHelp) {
  struct Case {
    std::string help;
    std::size_t limit;
    std::string expected;
    const char* why;
  };
  // The limit includes the three dots. With limit 11, "abcde fghij" fits alone, but more text
  // follows and the dots would make it 14, so the cut moves back to "abcde...". With limit 10,
  // "one two..." is exactly 10. With limit 20, "Load the logs of..." is 19, and keeping "a" as
  // well would make 21.
  const std::vector<Case> cases = {
      {"", 10, "", "no help"},
      {"Parse logs. Then more.", 63, "Parse logs.", "first sentence"},
      {"First paragraph\n\nSecond.", 63, "First paragraph", "first paragraph only"},
      {"\b\nKept  line\nanother", 63, "Kept line another", "\\b marker dropped"},
      {"abcde fghij", 11, "abcde fghij", "exactly the limit"},
      {"abcde fghij klm", 11, "abcde...", "at the limit with more to come"},
      {"one two three four", 10, "one two...", "cut at a word, dots within the limit"},
      {"Load the logs of a site into the database. More.", 20, "Load the logs of...",
       "a sentence longer than the limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(korvane::cli::short_help(c.help, c.limit), c.expected);
  }
}

TEST_F(HelpLayoutTest, UsageLinesAndUsageErrors) {
  auto app = group("Group.");
  // The options are bound to these strings, but nothing is parsed here, so the tests depend on the
  // option names and the required mark alone.
  std::string config_file;
  std::string extra;
  CLI::App* command = app->add_subcommand("process", "Parse logs.");
  command->add_option("config_file", config_file)->required();
  command->add_option("extra", extra);

  // The placeholder is the option's name in upper case, and positionals keep the order in which
  // they were added.
  EXPECT_EQ(korvane::cli::metavar(*korvane::cli::positionals(*command).at(0)), "CONFIG_FILE");
  // A required positional stands bare and an optional one stands in brackets.
  EXPECT_EQ(korvane::cli::command_usage("prog", *command),
            "Usage: prog process [OPTIONS] CONFIG_FILE [EXTRA]");
  // A null command selects the group's own usage line and help hint. The text ends without a
  // newline, so whoever prints it has to add one.
  EXPECT_EQ(korvane::cli::usage_error_text("prog", nullptr, "Missing command."),
            "Usage: prog [OPTIONS] COMMAND [ARGS]...\n"
            "Try 'prog --help' for help.\n"
            "\n"
            "Error: Missing command.");
  EXPECT_EQ(korvane::cli::usage_error_text("prog", command, "Missing argument 'CONFIG_FILE'."),
            "Usage: prog process [OPTIONS] CONFIG_FILE [EXTRA]\n"
            "Try 'prog process --help' for help.\n"
            "\n"
            "Error: Missing argument 'CONFIG_FILE'.");
}

TEST_F(HelpLayoutTest, GroupPageSortsCommandsAndCutsTheirHelp) {
  auto app = group("Loads logs.\n\nSecond paragraph of the group.");
  // Added in reverse order of name, so the page comes out right only if it sorts the commands.
  app->add_subcommand("zeta", "Last by name.");
  app->add_subcommand("alpha",
                      "Reads every file of the folder and loads each record into the table of "
                      "the site.");
  // The app has no --version flag of its own, so the page writes that row from the text passed in.
  // The help of alpha is cut to 64 characters including the dots. Keeping "table" would make 70,
  // and with the 9 columns before it the line would reach 79, past the text width of 78.
  EXPECT_EQ(korvane::cli::group_help("prog", *app, "Show it."),
            "Usage: prog [OPTIONS] COMMAND [ARGS]...\n"
            "\n"
            "  Loads logs.\n"
            "\n"
            "  Second paragraph of the group.\n"
            "\n"
            "Options:\n"
            "  --version  Show it.\n"
            "  --help     Show this message and exit.\n"
            "\n"
            "Commands:\n"
            "  alpha  Reads every file of the folder and loads each record into the...\n"
            "  zeta   Last by name.\n");
}

TEST_F(HelpLayoutTest, CommandPageListsTheHelpFlagLast) {
  auto app = group("Group.");
  std::string config_file;
  bool dry_run = false;
  CLI::App* command = app->add_subcommand("process", "Parse logs.\n\nLonger text.");
  command->add_option("config_file", config_file)->required();
  // The command already has its inherited help flag when this flag is added, yet the page must
  // still show --help last.
  command->add_flag("--dry-run", dry_run, "Check only.");
  EXPECT_EQ(korvane::cli::command_help("prog", *command),
            "Usage: prog process [OPTIONS] CONFIG_FILE\n"
            "\n"
            "  Parse logs.\n"
            "\n"
            "  Longer text.\n"
            "\n"
            "Options:\n"
            "  --dry-run  Check only.\n"
            "  --help     Show this message and exit.\n");
}

}  // namespace
