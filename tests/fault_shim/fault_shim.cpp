// Injects file-system faults into a program run under LD_PRELOAD, chosen by the comma-separated
// words of KORVANE_FAULT:
//   no-tmpfile        every open with O_TMPFILE fails with EOPNOTSUPP, as on a file system
//                     without unnamed files;
//   kill-before-link  the process is killed (SIGKILL) when it is about to put a moved copy in
//                     place: at any linkat, and at rename, renameat2 or link of a
//                     ".korvane-move-*" file;
//   kill-at-rename:N  the process is killed at its N-th renameat2 (the first one when ":N" is
//                     left out), which is where processed files are moved on one file system:
//                     a kill in the middle of a run, after N - 1 files were moved;
//   session-log-enospc:N  write(2) to the session log ("session_email.log", as opened) fails
//                     with ENOSPC, as on a full disk: its first N writes (every write when ":N"
//                     is left out), so that space comes back after N;
//   session-log-unlink  unlink(2) of the session log fails with EACCES, as in a working folder
//                     made read-only during the run;
//   odbc-rollback-fails  every rollback through the ODBC driver manager (SQLEndTran with
//                     SQL_ROLLBACK) fails without reaching the driver, leaving the transaction
//                     open, as when the driver cannot use its connection.
//   list-eio          every opendir and fdopendir fails with EIO, as on a failing disk: the first
//                     folder the program lists cannot be read.
//   hold-log-read     the first fopen of a ".log" file for reading (where a log's read begins,
//                     and not the run log's opening for appending) creates
//                     "<the log's path>.held" and waits while that file exists, so that a test
//                     sees the program inside the read and chooses when it goes on (removing
//                     the file); after 60 s it goes on by itself, so that a test gone wrong never
//                     leaves it waiting.
// Every other call goes to the real function unchanged.

// The fortified headers define open() inline; this file defines the real symbol instead.
#undef _FORTIFY_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

namespace {

// The word `word` of KORVANE_FAULT, as "word" or "word:N": nullptr when it is absent, else what
// follows the word ("" or ":N").
const char* fault_word(const char* word) {
  const char* list = getenv("KORVANE_FAULT");
  if (list == nullptr) return nullptr;
  const size_t n = strlen(word);
  for (const char* p = list; (p = strstr(p, word)) != nullptr; p += n) {
    const bool starts = p == list || p[-1] == ',';
    const bool ends = p[n] == '\0' || p[n] == ',' || p[n] == ':';
    if (starts && ends) return p + n;
  }
  return nullptr;
}

bool fault(const char* word) { return fault_word(word) != nullptr; }

// True at the call that `word`'s count ("word:N", 1 when left out) names.
bool fault_at_call(const char* word, int& calls) {
  const char* rest = fault_word(word);
  if (rest == nullptr) return false;
  const int at = *rest == ':' ? atoi(rest + 1) : 1;
  return ++calls == at;
}

int renames = 0;
int session_writes = 0;
int session_fd = -1;  // the session log's descriptor while it is open

bool is_session_log(const char* path) {
  const char* slash = strrchr(path, '/');
  return strcmp(slash ? slash + 1 : path, "session_email.log") == 0;
}

// Notes the descriptor that an open of the session log returned.
int noting_session_log(const char* path, int fd) {
  if (fd >= 0 && is_session_log(path)) session_fd = fd;
  return fd;
}

bool fail_session_write(int fd) {
  if (fd < 0 || fd != session_fd) return false;
  const char* rest = fault_word("session-log-enospc");
  if (rest == nullptr) return false;
  return *rest != ':' || ++session_writes <= atoi(rest + 1);
}

bool is_move_temporary(const char* path) {
  const char* slash = strrchr(path, '/');
  return strncmp(slash ? slash + 1 : path, ".korvane-move-", 14) == 0;
}

void kill_before_link(const char* from) {
  if (fault("kill-before-link") && (from == nullptr || is_move_temporary(from))) {
    kill(getpid(), SIGKILL);
  }
}

bool refuse_tmpfile(int flags) {
  if ((flags & O_TMPFILE) == O_TMPFILE && fault("no-tmpfile")) {
    errno = EOPNOTSUPP;
    return true;
  }
  return false;
}

template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

mode_t mode_arg(int flags, va_list ap) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(ap, mode_t) : 0;
}

// Where hold-log-read holds the program: at the first fopen of a log, until the test removes the
// marker this creates beside it.
void hold_log_read(const char* path, const char* mode) {
  static bool held = false;
  const size_t n = strlen(path);
  if (held || mode[0] != 'r' || !fault("hold-log-read") || n < 4 ||
      strcmp(path + n - 4, ".log") != 0)
    return;
  held = true;
  char marker[4096];
  if (n + 6 > sizeof marker) return;
  memcpy(marker, path, n);
  memcpy(marker + n, ".held", 6);
  const int fd = real<int (*)(const char*, int, ...)>("open")(marker, O_WRONLY | O_CREAT, 0644);
  if (fd < 0) return;
  real<int (*)(int)>("close")(fd);
  struct stat st;
  const timespec tick{0, 1'000'000};
  for (int ms = 0; ms < 60'000 && stat(marker, &st) == 0; ++ms) nanosleep(&tick, nullptr);
}

}  // namespace

extern "C" {

FILE* fopen(const char* path, const char* mode) {
  hold_log_read(path, mode);
  return real<FILE* (*)(const char*, const char*)>("fopen")(path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
  hold_log_read(path, mode);
  return real<FILE* (*)(const char*, const char*)>("fopen64")(path, mode);
}

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  if (refuse_tmpfile(flags)) return -1;
  return noting_session_log(path, real<int (*)(const char*, int, ...)>("open")(path, flags, mode));
}

int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  if (refuse_tmpfile(flags)) return -1;
  return noting_session_log(path,
                            real<int (*)(const char*, int, ...)>("open64")(path, flags, mode));
}

int openat(int dir, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  if (refuse_tmpfile(flags)) return -1;
  return noting_session_log(
      path, real<int (*)(int, const char*, int, ...)>("openat")(dir, path, flags, mode));
}

int openat64(int dir, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  if (refuse_tmpfile(flags)) return -1;
  return noting_session_log(
      path, real<int (*)(int, const char*, int, ...)>("openat64")(dir, path, flags, mode));
}

int linkat(int olddir, const char* from, int newdir, const char* to, int flags) noexcept {
  kill_before_link(nullptr);
  return real<int (*)(int, const char*, int, const char*, int)>("linkat")(olddir, from, newdir, to,
                                                                          flags);
}

int link(const char* from, const char* to) noexcept {
  kill_before_link(from);
  return real<int (*)(const char*, const char*)>("link")(from, to);
}

int rename(const char* from, const char* to) noexcept {
  kill_before_link(from);
  return real<int (*)(const char*, const char*)>("rename")(from, to);
}

int renameat2(int olddir, const char* from, int newdir, const char* to,
              unsigned int flags) noexcept {
  if (fault_at_call("kill-at-rename", renames)) kill(getpid(), SIGKILL);
  kill_before_link(from);
  return real<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2")(
      olddir, from, newdir, to, flags);
}

ssize_t write(int fd, const void* buf, size_t count) {
  if (fail_session_write(fd)) {
    errno = ENOSPC;
    return -1;
  }
  return real<ssize_t (*)(int, const void*, size_t)>("write")(fd, buf, count);
}

int close(int fd) {
  if (fd == session_fd) session_fd = -1;
  return real<int (*)(int)>("close")(fd);
}

int unlink(const char* path) noexcept {
  if (fault("session-log-unlink") && is_session_log(path)) {
    errno = EACCES;
    return -1;
  }
  return real<int (*)(const char*)>("unlink")(path);
}

// ODBC's types, spelt out so that the shim needs no ODBC headers: SQLRETURN and SQLSMALLINT are
// short, a handle a pointer.
short SQLEndTran(short handle_type, void* handle, short completion) {
  constexpr short kRollback = 1;  // SQL_ROLLBACK
  constexpr short kError = -1;    // SQL_ERROR
  if (completion == kRollback && fault("odbc-rollback-fails")) return kError;
  return real<short (*)(short, void*, short)>("SQLEndTran")(handle_type, handle, completion);
}

DIR* opendir(const char* path) {
  if (fault("list-eio")) {
    errno = EIO;
    return nullptr;
  }
  return real<DIR* (*)(const char*)>("opendir")(path);
}

DIR* fdopendir(int fd) {
  if (fault("list-eio")) {
    errno = EIO;
    return nullptr;
  }
  return real<DIR* (*)(int)>("fdopendir")(fd);
}

}  // extern "C"
