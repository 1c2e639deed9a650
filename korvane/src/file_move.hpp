// Moving a loaded log file into the processed folder. What is there is never replaced: a file
// whose name is taken goes in beside its namesake or, when it holds the same bytes, is deleted. A
// run killed in the middle of a move leaves no partial copy under any name a log can have: the
// file is still in its log folder, and the next run moves it.
#pragma once

#include <filesystem>
#include <string>
#include <utility>

namespace korvane {

// A file name split into stem and last extension the way the rest of the tooling sees names: the
// extension starts at the last "." unless that dot is the first or the last character.
//   "10.0.0.7.log" -> ("10.0.0.7", ".log")    "   .log" -> ("   ", ".log")
//   ".log" -> (".log", "")                    "a." -> ("a.", "")
std::pair<std::string, std::string> split_extension(const std::string& name);

// Moves `log_path` into `folder`, which is created with its parents when missing. Never replaces an
// entry there: when the name is taken and the bytes equal the kept copy (or an earlier
// "<stem> (N)<ext>" copy), the file is deleted; when they differ it goes in under the first free
// "<stem> (N)<ext>", N = 2, 3, ... (stem and extension as split_extension gives them). Both cases
// are noted in the run log (a warning naming the file), nowhere else.
// Throws std::filesystem::filesystem_error; the file is then where it was, or, when only its
// deletion failed, both it and its copy in `folder` exist.
void move_without_replacing(const std::filesystem::path& log_path,
                            const std::filesystem::path& folder);

}  // namespace korvane
