// The library's public names: the umbrella header offers exactly the listed names, in order, and
// each is the entity its family header defines.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>

#include "detail/detector.hpp"
#include "detail/kinds.hpp"
#include "marquetel/marquetel.hpp"

namespace {

namespace mq = marquetel;

// Every listed name resolves through the umbrella header: a name listed but not declared (or
// misspelt) stops this file from compiling.
namespace listed {
#define MARQUETEL_TEST_USING_(name) using mq::name;
MARQUETEL_PUBLIC_NAMES(MARQUETEL_TEST_USING_)
#undef MARQUETEL_TEST_USING_
}  // namespace listed

// Reached through the umbrella header alone, and the same entities the families define.
template <typename Log>
constexpr bool kIsLog = std::is_base_of_v<mq::Marquetel, Log> && !std::is_abstract_v<Log>;

static_assert(std::is_abstract_v<mq::Marquetel>);
static_assert(std::is_base_of_v<mq::Marquetel, mq::SignalDataLog>);
// Every listed kind is a log that can be built; the signal data logs share their family base.
#define MARQUETEL_TEST_IS_LOG_(Class) static_assert(kIsLog<mq::Class>);
MARQUETEL_LOG_KINDS(MARQUETEL_TEST_IS_LOG_)
#undef MARQUETEL_TEST_IS_LOG_
#define MARQUETEL_TEST_IS_SIGNAL_DATA_LOG_(Class) \
  static_assert(std::is_base_of_v<mq::SignalDataLog, mq::Class>);
MARQUETEL_EQUIP_DATA_LOG_KINDS(MARQUETEL_TEST_IS_SIGNAL_DATA_LOG_)
#undef MARQUETEL_TEST_IS_SIGNAL_DATA_LOG_
static_assert(std::is_base_of_v<mq::XVPIDataLog, mq::XVPIMMSLog>);
static_assert(std::is_class_v<mq::RemovedRow> && std::is_class_v<mq::XP4PredictorRow> &&
              std::is_class_v<mq::XP4TrainRecordRow> && std::is_class_v<mq::GCPEventRow> &&
              std::is_class_v<mq::GCPStatRow> && std::is_class_v<mq::GCPTrainHistoryRow> &&
              std::is_class_v<mq::GCPTrainMoveRow> && std::is_class_v<mq::HXP3EventRow> &&
              std::is_class_v<mq::HXP3TrackData> && std::is_class_v<mq::HXP3TrainDataRow> &&
              std::is_class_v<mq::HXP3TrainRecordRow> && std::is_class_v<mq::LogBitState> &&
              std::is_class_v<mq::TimeOverlapWindow>);
// The three listed exceptions can still be caught through their common base.
static_assert(std::is_base_of_v<mq::MarquetelError, mq::FileFormatError>);
static_assert(std::is_base_of_v<mq::MarquetelError, mq::InvalidFileTypeError>);
static_assert(std::is_base_of_v<mq::MarquetelError, mq::UnrecognizedLineError>);
static_assert(std::is_same_v<decltype(&mq::get_log_info),
                             mq::LogIdentification (*)(const std::filesystem::path&)>);
static_assert(
    std::is_same_v<decltype(mq::VALID_LOG_EXTENSIONS), const std::array<std::string_view, 3>>);

TEST(PublicNames, EachListedOnce) {
  EXPECT_EQ(std::set<std::string_view>(mq::kPublicNames.begin(), mq::kPublicNames.end()).size(),
            mq::kPublicNames.size());
  // The root class heads the list and the extensions close it, as the list has always stood.
  EXPECT_EQ(mq::kPublicNames.front(), "Marquetel");
  EXPECT_EQ(mq::kPublicNames.back(), "VALID_LOG_EXTENSIONS");
}

TEST(PublicNames, InternalsAreNotListed) {
  for (std::string_view internal :
       {"MarquetelError", "LOG_FILE_ENCODING", "read_log_text", "compute_used_unused",
        "ixs_crc_chk_from_lines", "ixs_timezone_from_lines", "ixs_datetime_to_utc", "CoercedBool",
        "CoercedFloat", "CoercedInt", "LogInfo", "LOG_IDENTIFIERS", "identify_log_text",
        "LogIdentification"}) {
    EXPECT_EQ(std::count(mq::kPublicNames.begin(), mq::kPublicNames.end(), internal), 0)
        << internal;
  }
}

TEST(PublicNames, KindsCarryTheirPublicNames) {
  // The detector hands out kinds by value; their names are the listed class names. Each listed
  // kind class's descriptor bears the class's own name.
#define MARQUETEL_TEST_KIND_NAME_(Class) EXPECT_EQ(mq::Class::log_kind().name, #Class);
  MARQUETEL_LOG_KINDS(MARQUETEL_TEST_KIND_NAME_)
#undef MARQUETEL_TEST_KIND_NAME_
  for (const mq::LogKind* root : {&mq::Marquetel::log_kind(), &mq::SignalDataLog::log_kind()}) {
    SCOPED_TRACE(root->name);
    EXPECT_EQ(std::count(mq::kPublicNames.begin(), mq::kPublicNames.end(), root->name), 1);
    EXPECT_TRUE(root->is_or_derives_from(mq::Marquetel::log_kind()));
  }
  EXPECT_TRUE(mq::XVPIMMSLog::log_kind().is_or_derives_from(mq::XVPIDataLog::log_kind()));
  EXPECT_FALSE(mq::XVPIDataLog::log_kind().is_or_derives_from(mq::XVPIMMSLog::log_kind()));
  // Every kind in the library's list of kinds is one of the public classes, a log, and none is
  // abstract.
  for (const auto& family : mq::detail::log_kinds_by_family()) {
    for (const mq::LogKind* kind : family.kinds) {
      SCOPED_TRACE(std::string(family.family) + ": " + std::string(kind->name));
      EXPECT_EQ(std::count(mq::kPublicNames.begin(), mq::kPublicNames.end(), kind->name), 1);
      EXPECT_TRUE(kind->is_or_derives_from(mq::Marquetel::log_kind()));
      EXPECT_FALSE(kind->is_abstract());
    }
  }
  // Every kind in the detector's tables is one of the public classes.
  for (const auto& entry : mq::detail::LOG_IDENTIFIERS())
    EXPECT_EQ(std::count(mq::kPublicNames.begin(), mq::kPublicNames.end(), entry.first->name), 1)
        << entry.first->name;
}

// The detector names exactly the kinds of the library's list: a kind added to one and not the
// other is either never detected or never dumped, fuzzed and replayed.
TEST(PublicNames, DetectorNamesEveryListedKind) {
  std::set<std::string_view> listed;
  for (const auto& family : mq::detail::log_kinds_by_family())
    for (const mq::LogKind* kind : family.kinds) listed.insert(kind->name);
  std::set<std::string_view> detected;
  for (const auto& entry : mq::detail::LOG_IDENTIFIERS()) detected.insert(entry.first->name);
  for (const auto& entry : mq::detail::HXP3_SECTION_IDENTIFIERS())
    detected.insert(entry.first->name);
  EXPECT_EQ(detected, listed);
}

}  // namespace
