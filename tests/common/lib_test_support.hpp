// Small verbs the library's suites share: a temporary folder per test, text placed at a column,
// and the check that building a log lets only the library's own errors out.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "marquetel/errors.hpp"
#include "marquetel/log_abc.hpp"

namespace lib_test {

// Fixture: a fresh folder under the system's temporary directory, removed with its contents
// after the test.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "marquetel_test_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Writes `bytes` unchanged to `name` in the folder and returns its path.
  std::filesystem::path write(const std::string& name, std::string_view bytes) const {
    std::filesystem::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

  std::filesystem::path dir_;
};

// `line` with `text` written over it from column `pos` on, blanks added first when the line is
// shorter (ASCII lines only: a column is a byte).
inline std::string put(std::string line, std::size_t pos, std::string_view text) {
  if (line.size() < pos + text.size()) line.resize(pos + text.size(), ' ');
  line.replace(pos, text.size(), text);
  return line;
}

// Builds each kind from `text`; a log may be built or refused with one of the library's errors,
// anything else is a test failure naming the kind.
inline void expect_only_library_errors(const std::vector<const marquetel::LogKind*>& kinds,
                                       std::string_view text) {
  for (const marquetel::LogKind* kind : kinds) {
    try {
      std::unique_ptr<marquetel::Marquetel> log = kind->build(text);
      (void)log->crc();
      (void)log->checksum();
    } catch (const marquetel::Error&) {
      // refusing damaged input with our own error is the expected outcome
    } catch (const std::exception& e) {
      ADD_FAILURE() << kind->name << " let a foreign error escape: " << e.what();
    }
  }
}

}  // namespace lib_test
