// Fuzz target: the cp1252 decoder and the line splitter on raw bytes. Beyond "no crash", checks
// what every parser relies on: the decoded text has no CR, and the lines are views into it.
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace marquetel;
  std::string text;
  if (!korvane_fuzz::decode_input(data, size, text)) return -1;
  if (text.find('\r') != std::string::npos) std::abort();
  std::vector<std::string_view> lines = text::split_lines(text);
  for (std::string_view line : lines) {
    if (line.data() < text.data() || line.data() + line.size() > text.data() + text.size())
      std::abort();
    (void)text::strip(line);
    (void)text::split_ws(line);
    (void)text::char_count(line);
  }
  return 0;
}
