// The program's entry point: everything, the exit status included, is decided by the group.
#include <malloc.h>

#include "korvane/cli/main.hpp"

int main(int argc, char** argv) {
  // Blocks of a megabyte and more (a log's text, its line index, a batch of rows) are mapped and
  // unmapped on their own. glibc would otherwise raise this threshold after the first such block
  // is freed and serve the next ones from the heap, where their space stays resident after use.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  return korvane::cli::cli(argc, argv);
}
