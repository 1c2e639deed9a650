// Replays the inputs that the fuzz targets once crashed on (tests/data/fuzz/<family>-<name>.txt):
// each is decoded as a log file is, then built as every kind of its family. A kind may accept the
// input or refuse it with an error of our hierarchy; any other exception is the old fault back.

#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "marquetel/detector.hpp"
#include "marquetel/equip_data_log.hpp"
#include "marquetel/errors.hpp"
#include "marquetel/gcp_log.hpp"
#include "marquetel/hxp3_log.hpp"
#include "marquetel/log_abc.hpp"
#include "marquetel/text.hpp"
#include "marquetel/xp4_log.hpp"

namespace marquetel {
namespace {

namespace fs = std::filesystem;

const fs::path kFuzzDir = fs::path(TEST_DATA_DIR) / "fuzz";

// The kinds each fixture family is built as; "detector" uses what identify_log_text names.
const std::map<std::string, std::vector<const LogKind*>, std::less<>>& family_kinds() {
  static const std::map<std::string, std::vector<const LogKind*>, std::less<>> kinds = {
      {"equip_data_log",
       {&IXSVPM2GDALog::log_kind(), &IXSVPM3DataLog::log_kind(), &MicroAideCWR72B::log_kind(),
        &MLKIIDataLog::log_kind(), &VHLCDataLog::log_kind(), &XVPIDataLog::log_kind(),
        &XVPIMMSLog::log_kind()}},
      {"xp4_log",
       {&XP4SystemEventLog::log_kind(), &XP4TrainDataLog::log_kind(),
        &XP4TrainRecordLog::log_kind()}},
      {"gcp_log",
       {&GCPEventLog::log_kind(), &GCPStatLog::log_kind(), &GCPTrainHistoryLog::log_kind(),
        &GCPTrainMoveLog::log_kind()}},
      {"hxp3_log",
       {&HXP3TrainRecordLog::log_kind(), &HXP3SystemEventLog::log_kind(),
        &HXP3TrainDataLog::log_kind()}},
      {"detector", {}},
  };
  return kinds;
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Builds `kind` from `text`; a failure names the kind and what escaped.
void expect_built_or_refused(const LogKind& kind, std::string_view text) {
  SCOPED_TRACE(std::string(kind.name));
  try {
    std::unique_ptr<Marquetel> log = kind.build(text);
    (void)log->crc();
    (void)log->checksum();
  } catch (const Error&) {
    // Refusing damaged input with our own error is fine.
  } catch (const std::exception& e) {
    ADD_FAILURE() << "escaped our error hierarchy: " << e.what();
  }
}

std::vector<fs::path> fixtures() {
  std::vector<fs::path> paths;
  std::error_code ec;
  if (!fs::is_directory(kFuzzDir, ec)) return paths;
  for (const fs::directory_entry& entry : fs::directory_iterator(kFuzzDir))
    if (entry.is_regular_file()) paths.push_back(entry.path());
  std::sort(paths.begin(), paths.end());
  return paths;
}

TEST(FuzzReplay, EveryFixtureIsBuiltOrRefusedWithOurErrors) {
  const std::vector<fs::path> paths = fixtures();
  if (paths.empty()) GTEST_SKIP() << "no fuzzer findings kept in " << kFuzzDir;
  for (const fs::path& path : paths) {
    const std::string name = path.filename().string();
    SCOPED_TRACE(name);
    const std::string family = name.substr(0, name.find('-'));
    auto it = family_kinds().find(family);
    ASSERT_NE(it, family_kinds().end()) << "unknown family prefix '" << family << "'";

    std::string text;
    try {
      text = text::decode_cp1252(read_bytes(path));
    } catch (const DecodeError&) {
      continue;  // never reaches a parser
    }
    std::vector<const LogKind*> kinds = it->second;
    if (family == "detector") {
      try {
        kinds = identify_log_text(text);
      } catch (const Error&) {
        continue;
      } catch (const std::exception& e) {
        ADD_FAILURE() << "detector escaped our error hierarchy: " << e.what();
        continue;
      }
    }
    for (const LogKind* kind : kinds) expect_built_or_refused(*kind, text);
  }
}

}  // namespace
}  // namespace marquetel
