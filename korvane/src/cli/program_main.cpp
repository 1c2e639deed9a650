// The program's entry point: everything, the exit status included, is decided by the group.
#include <malloc.h>

#include <cstdio>
#include <cstdlib>

#include "korvane/cli/main.hpp"
#include "korvane/db/database.hpp"

int main(int argc, char** argv) {
  // Blocks of a megabyte and more (a log's text, its line index, a batch of rows) are mapped and
  // unmapped on their own. glibc would otherwise raise this threshold after the first such block
  // is freed and serve the next ones from the heap, where their space stays resident after use.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  const int status = korvane::cli::cli(argc, argv);
  // A driver call that a Ctrl-C left running must not see the libraries' exit-time clean-up
  // (a crash or a hang as the program ends): everything of the program's own is written by now.
  if (korvane::db::driver_calls_left_running()) {
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}
