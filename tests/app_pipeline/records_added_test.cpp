// "records added" while another client writes into the same table: each file's line counts the
// rows of that file's own load, whatever else the table gains meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "pipeline_test_support.hpp"

namespace {

using namespace pipeline_test;

TEST_F(PipelineTest, RecordsAddedCountOnlyTheFilesOwnRows) {
  // A first run creates the table, so the writer below has somewhere to write from the start.
  write_file(logs() / "10.3.0.1 first.log", simple_mlkii("0001"));
  write_settings(settings("data"));
  ASSERT_EQ(process().status, 0);

  constexpr int kFiles = 6;
  std::string want;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "10.3.1." + std::to_string(i) + " site.log";
    write_file(logs() / name, simple_mlkii("1a2" + std::to_string(i)));
    want += "Processed '" + name + "': 4 records added\n";
  }

  // Rows of other sites, one committed statement after another, for as long as the run lasts.
  std::atomic<bool> stop{false};
  std::atomic<long> written{0};
  std::thread writer([&] {
    const korvane::db::DatabaseUrl url = libpq_url();
    auto conn = korvane::db::Engine(url).connect();
    const std::string sql =
        "INSERT INTO " +
        korvane::db::Dialect(korvane::db::DialectKind::kPostgreSQL).quote_identifier(table_) +
        " VALUES ('OTHER', $1, '2024-03-01 08:00:00', $2, true, false)";
    for (long n = 0; !stop; ++n) {
      conn->execute(sql, {std::string("10.9.9.9"), "V" + std::to_string(n)}, "other site");
      ++written;
    }
  });
  const RunResult r = process();
  stop = true;
  writer.join();

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sorted_lines(r.out), sorted_lines(want));
  EXPECT_GT(written.load(), 0);
  EXPECT_EQ(row_count(), 4 * (kFiles + 1) + written.load());
}

}  // namespace
