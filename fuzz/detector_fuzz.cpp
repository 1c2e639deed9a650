// Fuzz target: the log type detector on one decoded input, and every kind it names built from it
// (the path a real file takes through get_log_info and the loader).
#include <string>
#include <vector>

#include "fuzz_common.hpp"
#include "marquetel/detector.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace marquetel;
  korvane_fuzz::quiet_diagnostics();
  std::string text;
  if (!korvane_fuzz::decode_input(data, size, text)) return -1;
  std::vector<const LogKind*> kinds;
  try {
    kinds = identify_log_text(text);
  } catch (const Error&) {
    return 0;
  }
  korvane_fuzz::build_all(text, kinds);
  return 0;
}
