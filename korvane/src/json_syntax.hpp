// The syntax check of the settings file: finds the first problem of a JSON document and says
// what and where, in our own words, so that no reader's message (which may quote a password)
// reaches the console.
//
// The grammar is the strict one: one value, white space only blank, tab, LF and CR; literals
// exactly null / true / false; numbers -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)? within the
// range of a double; strings without raw control characters, escapes \" \\ \/ \b \f \n \r \t and
// \uXXXX with surrogates only in high-low pairs. Problems, with the offset they are reported at:
//   "Expecting value"          no value where one must start (also NaN, Infinity, "-", "tru")
//   "Extra data"               anything but white space after the value
//   "Expecting property name enclosed in double quotes"   after "{" or an object's ","
//   "Expecting ':' delimiter", "Expecting ',' delimiter"
//   "Unterminated string starting at"   at the opening quote
//   "Invalid control character at"      at the character
//   "Invalid \escape", "Invalid \uXXXX escape"   at the backslash of the escape
//   "Number out of range"      at the number's first character
// A number ends where that pattern stops matching and what follows is judged on its own: "01"
// and "1." are "Extra data" at offset 1.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvane {

// nullopt when `document` is valid; else its first problem as
// "<problem>: line <l> column <c> (char <offset>)", lines and columns counted from 1, lines
// ended by LF only (the loader has turned every line end into one), offsets in bytes from 0.
// Walks the document without recursion, so no depth of nesting exhausts the stack. Never throws
// but std::bad_alloc.
std::optional<std::string> json_syntax_problem(std::string_view document);

}  // namespace korvane
