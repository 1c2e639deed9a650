// Moving into the processed folder never replaces what is there. A plain rename(2) silently
// overwrites an existing file of the same name, which would lose the raw log kept from an earlier
// run, so the final step is always a no-replace operation (renameat2 with RENAME_NOREPLACE, or
// link + unlink where the file system lacks it).
//
// Across file systems the file is copied, and a run can be killed half-way. The copy is made so
// that a kill leaves nothing visible: an unnamed file (O_TMPFILE) in the processed folder, filled,
// flushed to disk and only then linked in under its final name (linkat never replaces). Where the
// file system has no unnamed files, a hidden ".korvane-move-XXXXXX" takes its place, locked
// (flock) by its owner for as long as it lives; each cross-file-system move first removes the ones
// whose lock it can take, i.e. those whose owner died. Either way the copy and its folder entry are
// on disk before the original is removed.
#include "file_move.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <string_view>
#include <system_error>
#include <vector>

#include "korvane/log.hpp"
#include "korvane/message_text.hpp"
#include "owned_fd.hpp"

namespace korvane {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void throw_errno(const char* what, const fs::path& p1, const fs::path& p2, int err) {
  throw fs::filesystem_error(what, p1, p2, std::error_code(err, std::generic_category()));
}

// Puts `from` at `to` unless an entry named `to` exists. Both must be on one file system.
// Returns false when `to` exists (nothing changed); EXDEV comes back as an error code in `xdev`.
bool rename_no_replace(const fs::path& from, const fs::path& to, bool& xdev) {
  xdev = false;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  int err = errno;
  if (err == EEXIST) return false;
  if (err == EINVAL || err == ENOSYS || err == ENOTSUP) {
    // No RENAME_NOREPLACE on this file system: a hard link also refuses an existing name.
    if (::link(from.c_str(), to.c_str()) == 0) {
      if (::unlink(from.c_str()) != 0) throw_errno("cannot remove moved file", from, to, errno);
      return true;
    }
    err = errno;
    if (err == EEXIST) return false;
  }
  if (err == EXDEV) {
    xdev = true;
    return false;
  }
  throw_errno("cannot move file", from, to, err);
}

constexpr std::string_view kMoveTempPrefix = ".korvane-move-";

bool same_inode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Copies everything `in` holds into `out`, gives it `mode`'s permission bits and flushes it to
// disk, so that the copy is whole before anything points at it.
void copy_and_flush(int in, int out, mode_t mode, const fs::path& from, const fs::path& to) {
  std::vector<char> buf(1 << 18);
  while (true) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("cannot read file", from, {}, errno);
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        throw_errno("cannot write file", to, {}, errno);
      }
      done += w;
    }
  }
  if (::fchmod(out, mode & 07777) != 0) throw_errno("cannot set permissions", to, {}, errno);
  if (::fsync(out) != 0) throw_errno("cannot flush file", to, {}, errno);
}

// Flushes the folder's entries, so that a name just linked in survives a crash.
void flush_folder(const fs::path& folder) {
  const OwnedFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) throw_errno("cannot open folder", folder, {}, errno);
  // EINVAL: a file system that has nothing to flush for folders.
  if (::fsync(dir.get()) != 0 && errno != EINVAL)
    throw_errno("cannot flush folder", folder, {}, errno);
}

// Removes the ".korvane-move-*" files in `folder` that no live run owns: their owner holds a lock
// on them while it lives, so a lock taken without waiting means the owner died mid-move (or was a
// release that did not lock). A file that cannot be opened or locked is left alone.
void remove_stale_move_temporaries(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    if (!path.filename().string().starts_with(kMoveTempPrefix)) continue;
    const OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0 || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // Only the file we locked: the name may have been removed and taken again since we opened it.
    struct stat held {
    }, named{};
    if (::fstat(fd.get(), &held) == 0 && S_ISREG(held.st_mode) &&
        ::lstat(path.c_str(), &named) == 0 && same_inode(held, named)) {
      ::unlink(path.c_str());
    }
  }
}

// A new ".korvane-move-XXXXXX" in `folder`, locked. Returns its descriptor and sets `name`.
int create_locked_temporary(const fs::path& folder, fs::path& name) {
  while (true) {
    std::string pattern = (folder / (std::string(kMoveTempPrefix) + "XXXXXX")).string();
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) throw_errno("cannot create temporary file", folder, {}, errno);
    // Where the file system has no locks the file is still used; it just has no protection.
    ::flock(fd, LOCK_EX);
    // Another run's clean-up may have taken the still unlocked file away before our lock.
    struct stat held {
    }, named{};
    if (::fstat(fd, &held) == 0 && ::lstat(pattern.c_str(), &named) == 0 &&
        same_inode(held, named)) {
      name = pattern;
      return fd;
    }
    ::close(fd);
  }
}

// Puts the unnamed file `fd` at `to` unless an entry of that name exists; false then.
bool link_no_replace(int fd, const fs::path& to) {
  const std::string proc_path = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, proc_path.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    return true;
  }
  int err = errno;
  if (err == ENOENT) {
    // No /proc mounted: linking the descriptor itself needs privileges, but is the only way left.
    if (::linkat(fd, "", AT_FDCWD, to.c_str(), AT_EMPTY_PATH) == 0) return true;
    err = errno;
  }
  if (err == EEXIST) return false;
  throw_errno("cannot move file", proc_path, to, err);
}

// The same across file systems: a copy beside `to`, on disk before it is put in place without
// replacing anything, then `from` is deleted. Returns false when `to` exists.
bool copy_no_replace(const fs::path& from, const fs::path& to) {
  const fs::path folder = to.parent_path();
  remove_stale_move_temporaries(folder);

  const OwnedFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) throw_errno("cannot open file", from, {}, errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) throw_errno("cannot inspect file", from, {}, errno);

  const OwnedFd unnamed(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (unnamed.get() >= 0) {
    copy_and_flush(in.get(), unnamed.get(), st.st_mode, from, to);
    if (!link_no_replace(unnamed.get(), to)) return false;
  } else {
    // EOPNOTSUPP: no unnamed files on this file system; EISDIR, EINVAL: a kernel without them.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      throw_errno("cannot create temporary file", folder, {}, errno);
    }
    fs::path tmp;
    const OwnedFd named(create_locked_temporary(folder, tmp));
    try {
      copy_and_flush(in.get(), named.get(), st.st_mode, from, to);
      bool xdev = false;
      if (!rename_no_replace(tmp, to, xdev)) {
        if (xdev) throw_errno("cannot move file", tmp, to, EXDEV);
        fs::remove(tmp);
        return false;
      }
    } catch (...) {
      std::error_code ignored;
      fs::remove(tmp, ignored);
      throw;
    }
  }
  flush_folder(folder);
  // The copy is in place and on disk; a failure here leaves both, and the next run finds the
  // equal copy.
  fs::remove(from);
  return true;
}

bool move_no_replace(const fs::path& from, const fs::path& to) {
  bool xdev = false;
  if (rename_no_replace(from, to, xdev)) return true;
  return xdev ? copy_no_replace(from, to) : false;
}

// True when both regular files hold the same bytes.
bool same_bytes(const fs::path& a, const fs::path& b) {
  if (fs::file_size(a) != fs::file_size(b)) return false;
  std::ifstream fa(a, std::ios::binary);
  std::ifstream fb(b, std::ios::binary);
  if (!fa || !fb) return false;
  std::array<char, 1 << 16> ba;
  std::array<char, 1 << 16> bb;
  while (fa && fb) {
    fa.read(ba.data(), ba.size());
    fb.read(bb.data(), bb.size());
    if (fa.gcount() != fb.gcount()) return false;
    if (!std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) return false;
  }
  return fa.eof() && fb.eof();
}

bool entry_exists(const fs::path& p) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(p, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    throw fs::filesystem_error("cannot inspect processed folder entry", p, ec);
  }
  return fs::exists(st);
}

// Whether both paths name one file, links followed.
bool same_file(const fs::path& a, const fs::path& b) {
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && same_inode(sa, sb);
}

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::status(p, ec));
}

}  // namespace

std::optional<FileSnapshot> snapshot_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileSnapshot{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

std::pair<std::string, std::string> split_extension(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {name, {}};
  return {name.substr(0, dot), name.substr(dot)};
}

void move_without_replacing(const fs::path& log_path, const fs::path& folder) {
  fs::create_directories(folder);

  const fs::path name = log_path.filename();
  const auto [stem, ext] = split_extension(name.string());
  // A racing writer can take a free name between our look and our move; the move refuses then and
  // the same name is looked at again. The bound only guards against a pathological folder.
  constexpr int kMaxCopies = 100000;
  for (int n = 1; n <= kMaxCopies;) {
    const fs::path dest =
        n == 1 ? folder / name : folder / (stem + " (" + std::to_string(n) + ")" + ext);
    if (entry_exists(dest)) {
      if (is_regular(dest) && same_bytes(log_path, dest)) {
        if (same_file(log_path, dest)) {
          throw EntryIsTheFileError("processed folder entry is the file itself", log_path, dest,
                                    std::make_error_code(std::errc::file_exists));
        }
        app_log(Level::warning, "'" + path_for_message(name) +
                                    "' already exists in processed folder, removing original");
        if (!fs::remove(log_path)) {
          throw_errno("cannot remove file", log_path, {}, ENOENT);
        }
        return;
      }
      ++n;
      continue;
    }
    if (move_no_replace(log_path, dest)) {
      if (n > 1) {
        app_log(Level::warning,
                "'" + path_for_message(name) +
                    "' already exists in processed folder with different content, kept both: "
                    "moved in as '" +
                    path_for_message(dest.filename()) + "'");
      }
      return;
    }
  }
  throw_errno("no free name in processed folder", log_path, folder, EEXIST);
}

}  // namespace korvane
