// Replays the inputs that the fuzz targets once crashed on (tests/data/fuzz/<family>-<name>.txt):
// each is decoded as a log file is, then built as every kind of its family. A kind may accept the
// input or refuse it with an error of our hierarchy; any other exception is the old fault back.

#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "detail/kinds.hpp"
#include "lib_test_support.hpp"
#include "marquetel/detector.hpp"
#include "marquetel/errors.hpp"
#include "marquetel/log_abc.hpp"
#include "marquetel/text.hpp"

namespace marquetel {
namespace {

namespace fs = std::filesystem;

const fs::path kFuzzDir = fs::path(TEST_DATA_DIR) / "fuzz";

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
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
    // "detector" fixtures are built as whatever identify_log_text names.
    const std::vector<const LogKind*>* family_kinds = detail::family_log_kinds(family);
    ASSERT_TRUE(family_kinds || family == "detector") << "unknown family prefix '" << family << "'";

    std::string text;
    try {
      text = text::decode_cp1252(read_bytes(path));
    } catch (const DecodeError&) {
      continue;  // never reaches a parser
    }
    std::vector<const LogKind*> kinds;
    if (family_kinds) {
      kinds = *family_kinds;
    } else {
      try {
        kinds = identify_log_text(text);
      } catch (const Error&) {
        continue;
      } catch (const std::exception& e) {
        ADD_FAILURE() << "detector escaped our error hierarchy: " << e.what();
        continue;
      }
    }
    lib_test::expect_only_library_errors(kinds, text);
  }
}

}  // namespace
}  // namespace marquetel
