// Moving a loaded log file into the processed folder. What is there is never replaced: a file
// whose name is taken goes in beside its namesake or, when it holds the same bytes, is deleted. A
// run killed in the middle of a move leaves no partial copy under any name a log can have: the
// file is still in its log folder, and the next run moves it.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace korvane {

// What a log file was when it was read: which file (device and inode, links followed), its size
// and its modification time. A file appended to, rewritten or replaced by a rename since then
// differs in at least one of them.
struct FileSnapshot {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  struct timespec mtime {};

  friend bool operator==(const FileSnapshot& a, const FileSnapshot& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec;
  }
};

// The snapshot of the file that `path` names now; nullopt when it cannot be looked at (gone, no
// access).
std::optional<FileSnapshot> snapshot_of(const std::filesystem::path& path);

// The processed folder's entry of the file's name is the file itself: a link to it, or the log
// folder under another name. Nothing was removed.
class EntryIsTheFileError : public std::filesystem::filesystem_error {
 public:
  using std::filesystem::filesystem_error::filesystem_error;
};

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
// The original is never deleted in favour of itself: when the equal entry is the very file
// (device and inode, links followed), nothing is removed and EntryIsTheFileError is thrown.
// Throws std::filesystem::filesystem_error; the file is then where it was, or, when only its
// deletion failed, both it and its copy in `folder` exist.
void move_without_replacing(const std::filesystem::path& log_path,
                            const std::filesystem::path& folder);

}  // namespace korvane
