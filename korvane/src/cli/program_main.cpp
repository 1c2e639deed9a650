// The program's entry point: everything, the exit status included, is decided by the group.
#include "korvane/cli/main.hpp"

int main(int argc, char** argv) { return korvane::cli::cli(argc, argv); }
