// Fuzz target: every kind of the GCP family built from one decoded input.
#include "marquetel/gcp_log.hpp"

#include <string>

#include "fuzz_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace marquetel;
  korvane_fuzz::quiet_diagnostics();
  std::string text;
  if (!korvane_fuzz::decode_input(data, size, text)) return -1;
  korvane_fuzz::build_all(text, {&GCPEventLog::log_kind(), &GCPStatLog::log_kind(),
                                 &GCPTrainHistoryLog::log_kind(), &GCPTrainMoveLog::log_kind()});
  return 0;
}
