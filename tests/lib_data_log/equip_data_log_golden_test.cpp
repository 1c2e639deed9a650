// Golden tests: one realistic log of each data-recorder kind through marquetel_dump, compared
// with the JSON checked in next to it.
#include <gtest/gtest.h>

#include "golden.hpp"

namespace {

// Walks a table of stored logs and asks golden::matches about each one, passing the fixture's path
// and the name of the class meant to read it. The third text says which behaviour the log was
// picked for and serves only as failure output.
struct GoldenCase {
  const char* fixture;
  const char* class_name;
  const char* why;
};

TEST(DataLogGolden, OneLogOfEachKind) {
  const GoldenCase cases[] = {
      {"data_log/vpm3_newest_first.log", "IXSVPM3DataLog",
       "newest first in US/Eastern; a reset held with its block; a repeat moved by a tenth"},
      {"data_log/cwr72b_newest_first.txt", "MicroAideCWR72B",
       "newest first; hundredths; power on and off as resets; a repeat moved to .35"},
      {"data_log/mlkii_oldest_first.log", "MLKIIDataLog",
       "states above their timestamp; case kept; states after the last timestamp dropped"},
      {"data_log/vhlc_clock_set_back.log", "VHLCDataLog",
       "the clock set back folds 13:45:02 to 13:45:07, reset included"},
      {"data_log/xvpi_newest_first.log", "XVPIDataLog", "newest first across a year end"},
      {"data_log/xvpi_mms_oldest_first.txt", "XVPIMMSLog",
       "milliseconds; an equal timestamp repeated"},
      {"data_log/vpm2_gda.log", "IXSVPM2GDALog",
       "two D-lines; first packet whole, then changes; same-second change; hour 24"},
  };
  for (const GoldenCase& c : cases) {
    // Without the trace a mismatch would not say what the fixture stands for. EXPECT rather than
    // ASSERT lets the remaining kinds run after one fails.
    SCOPED_TRACE(c.why);
    EXPECT_TRUE(golden::matches(c.fixture, c.class_name));
  }
}

}  // namespace
