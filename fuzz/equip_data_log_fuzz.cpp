// Fuzz target: every kind of the equipment data-log family built from one decoded input.
#include "marquetel/equip_data_log.hpp"

#include <string>

#include "fuzz_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace marquetel;
  korvane_fuzz::quiet_diagnostics();
  std::string text;
  if (!korvane_fuzz::decode_input(data, size, text)) return -1;
  korvane_fuzz::build_all(text, {&IXSVPM2GDALog::log_kind(), &IXSVPM3DataLog::log_kind(),
                                 &MicroAideCWR72B::log_kind(), &MLKIIDataLog::log_kind(),
                                 &VHLCDataLog::log_kind(), &XVPIDataLog::log_kind(),
                                 &XVPIMMSLog::log_kind()});
  return 0;
}
