/*
 * Prints the program name and version on one line, then exits with status 0.
 */
#include <iostream>

#include "korvane/version.hpp"

int main() {
  std::cout << "korvane, version " << korvane::get_version() << "\n";
  return 0;
}
