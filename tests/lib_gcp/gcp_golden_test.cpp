// Whole GCP logs through marquetel_dump, compared with their expected JSON.
#include <gtest/gtest.h>

#include "golden.hpp"

namespace {

TEST(GcpGolden, EventLog) { EXPECT_TRUE(golden::matches("gcp/event_basic.log", "GCPEventLog")); }

TEST(GcpGolden, StatLog) {
  // A title line before the first row: the detector does not take it for a stat log.
  EXPECT_TRUE(golden::matches("gcp/stat_basic.log", "GCPStatLog"));
  EXPECT_TRUE(golden::matches("gcp/stat_bad_date.log", "GCPStatLog"));
  // A row as the very first line: detected and parsed without naming the class.
  EXPECT_TRUE(golden::matches("gcp/stat_detected.log"));
}

TEST(GcpGolden, TrainHistoryLog) {
  EXPECT_TRUE(golden::matches("gcp/train_history_basic.log", "GCPTrainHistoryLog"));
}

TEST(GcpGolden, TrainMoveLog) {
  EXPECT_TRUE(golden::matches("gcp/train_move_basic.log", "GCPTrainMoveLog"));
}

}  // namespace
