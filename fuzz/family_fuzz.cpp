// Fuzz target: every kind of one log family (KORVANE_FUZZ_FAMILY, set per target by the build)
// built from one decoded input. The family's kinds come from the library's own list, so a new kind
// is fuzzed without touching this file.
#include <string>
#include <vector>

#include "detail/kinds.hpp"
#include "fuzz_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<const marquetel::LogKind*>& kinds =
      *marquetel::detail::family_log_kinds(KORVANE_FUZZ_FAMILY);
  korvane_fuzz::quiet_diagnostics();
  std::string text;
  if (!korvane_fuzz::decode_input(data, size, text)) return -1;
  korvane_fuzz::build_all(text, kinds);
  return 0;
}
