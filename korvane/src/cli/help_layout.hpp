// The layout of the command group's help pages and usage errors: usage lines, description
// paragraphs and aligned option and command lists, wrapped to the console's width. The texts
// themselves come from the caller or from the CLI11 apps; this module only lays them out.
//
//   Usage: korvane [OPTIONS] COMMAND [ARGS]...
//
//     Korvane is a CLI tool used to automatically parse signal equipment logs and
//     insert them into a database.
//
//   Options:
//     --version  Show the version and exit.
//     --help     Show this message and exit.
//
//   Commands:
//     check-new  Check if there is a new version of the script available.
//     process    Parse signal equipment logs and insert them into a database.
//
// and a usage error, on standard error:
//
//   Usage: korvane [OPTIONS] COMMAND [ARGS]...
//   Try 'korvane --help' for help.
//
//   Error: No such command 'nope'.
#pragma once

#include <CLI/CLI.hpp>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::cli {

// The text width: the console's columns (the COLUMNS variable when it holds a positive number,
// else the terminal on standard output, else 80), at most 80, less a margin of 2, and never
// below 50.
std::size_t text_width();

// A help text as paragraphs indented by 2, each line ending in "\n", a blank line between
// paragraphs. Blank lines in `text` separate paragraphs; a paragraph whose first line is "\b"
// keeps its other lines as written, the others are rewrapped to `width` columns at blanks.
std::string format_help_text(std::string_view text, std::size_t width);

// Rows of "  term  text": texts aligned two columns after the longest term (terms counted up to
// 30 characters; a longer term stands on its own line, its text below it), wrapped to `width`
// (at least 10 columns of text), continuation lines indented to the texts.
std::string definition_list(const std::vector<std::pair<std::string, std::string>>& rows,
                            std::size_t width);

// The first paragraph of `help` up to the end of its first sentence (a word ending in "."), a
// "\b" marker dropped and white space folded, when that fits in `limit` characters; else as many
// whole words as fit with "..." after them. "" for an empty help.
std::string short_help(std::string_view help, std::size_t limit);

// The positional arguments of `command`, in declaration order. The pointers live as long as
// `command`.
std::vector<const CLI::Option*> positionals(const CLI::App& command);
// The name shown for a positional argument: its name in upper case ("CONFIG_FILE").
std::string metavar(const CLI::Option& opt);

// "Usage: <prog> [OPTIONS] COMMAND [ARGS]..."
std::string group_usage(const std::string& prog);
// "Usage: <prog> <command> [OPTIONS]" and each positional argument, required ones as NAME,
// optional ones as [NAME].
std::string command_usage(const std::string& prog, const CLI::App& command);

// The group's help page: usage, the group's description, the options --version (described by
// `version_help`, since the group reads it by hand) and the help flag, then the commands sorted
// by name with their short help. Every line ends in "\n".
std::string group_help(const std::string& prog, const CLI::App& group,
                       std::string_view version_help);
// A command's help page: usage, description, its options in declaration order with the help flag
// last. Every line ends in "\n".
std::string command_help(const std::string& prog, const CLI::App& command);

// A usage error as shown on standard error: the usage line of `command` (the group's when
// nullptr), the line that points to its help, a blank line and "Error: <message>" (no final
// line end).
std::string usage_error_text(const std::string& prog, const CLI::App* command,
                             const std::string& message);

}  // namespace korvane::cli
