// Fuzz target: every kind of the HXP-3 family built from one decoded input.
#include "marquetel/hxp3_log.hpp"

#include <string>

#include "fuzz_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace marquetel;
  korvane_fuzz::quiet_diagnostics();
  std::string text;
  if (!korvane_fuzz::decode_input(data, size, text)) return -1;
  korvane_fuzz::build_all(text, {&HXP3TrainRecordLog::log_kind(), &HXP3SystemEventLog::log_kind(),
                                 &HXP3TrainDataLog::log_kind()});
  return 0;
}
