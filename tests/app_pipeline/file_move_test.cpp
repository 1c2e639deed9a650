// Moving loaded files into the processed folder. In process: how a taken name is resolved (an
// equal copy deletes the file, other bytes put it in as "<stem> (N)<ext>") and what the run log
// says. Through the real binary: moves into a processed folder on another file system, also one
// killed between the copy and putting it in place (the preloaded fault shim SIGKILLs the binary
// there): nothing stray stays in the processed folder, and the next run moves the file.
#include "file_move.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "pipeline_test_support.hpp"
#include "run_log_test_support.hpp"

namespace {

using namespace pipeline_test;
using Names = std::vector<std::string>;

Names entries(const fs::path& folder) {
  Names out;
  for (const fs::directory_entry& e : fs::directory_iterator(folder)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

using MoveWithoutReplacingTest = korvane_test::RunLogTest;

TEST_F(MoveWithoutReplacingTest, TakenNamesAreNeverReplaced) {
  const std::string kFolder = "<folder>";  // an entry that is a folder, not a file
  const std::string name = "10.0.0.1 a.log";
  const std::string bytes = "the log\n";
  const std::string removed =
      "WARNING |'10.0.0.1 a.log' already exists in processed folder, removing original";
  const auto kept_both = [](const std::string& as) {
    return "WARNING |'10.0.0.1 a.log' already exists in processed folder with different content, "
           "kept both: moved in as '" +
           as + "'";
  };
  struct Case {
    std::string why;
    std::map<std::string, std::string> before;  // the processed folder's entries and bytes
    std::string kept_as;                        // the file's name there; "" when it was deleted
    std::vector<std::string> records;           // what the run log gets
  };
  const std::vector<Case> cases = {
      {"a free name takes the file; the folder and its parents are made", {}, name, {}},
      {"an equal namesake stays and the file goes", {{name, bytes}}, "", {removed}},
      {"a differing namesake stays and the file goes in beside it",
       {{name, "an older log\n"}},
       "10.0.0.1 a (2).log",
       {kept_both("10.0.0.1 a (2).log")}},
      {"an equal copy moved in earlier under (2) counts as the file",
       {{name, "an older log\n"}, {"10.0.0.1 a (2).log", bytes}},
       "",
       {removed}},
      {"each differing copy moves the file one number on",
       {{name, "an older log\n"}, {"10.0.0.1 a (2).log", "another\n"}},
       "10.0.0.1 a (3).log",
       {kept_both("10.0.0.1 a (3).log")}},
      {"a folder under the name is never an equal copy",
       {{name, kFolder}},
       "10.0.0.1 a (2).log",
       {kept_both("10.0.0.1 a (2).log")}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.why);
    const fs::path logs = dir_ / std::to_string(i) / "logs";
    const fs::path folder = dir_ / std::to_string(i) / "no" / "such" / "processed";
    write_file(logs / name, bytes);
    for (const auto& [entry, content] : c.before) {
      if (content == kFolder) {
        fs::create_directories(folder / entry);
      } else {
        write_file(folder / entry, content);
      }
    }
    const std::size_t records_before = korvane_test::records(run_log()).size();

    korvane::move_without_replacing(logs / name, folder);

    EXPECT_FALSE(fs::exists(logs / name));
    Names expected_entries;
    for (const auto& [entry, content] : c.before) {
      expected_entries.push_back(entry);
      if (content == kFolder) {
        EXPECT_TRUE(fs::is_directory(folder / entry)) << entry;
      } else {
        EXPECT_EQ(slurp(folder / entry), content) << entry;
      }
    }
    if (!c.kept_as.empty()) {
      EXPECT_EQ(slurp(folder / c.kept_as), bytes);
      expected_entries.push_back(c.kept_as);
    }
    std::sort(expected_entries.begin(), expected_entries.end());
    EXPECT_EQ(entries(folder), expected_entries);
    const std::vector<std::string> records = korvane_test::records(run_log());
    EXPECT_EQ(std::vector<std::string>(records.begin() + records_before, records.end()), c.records);
  }
}

// An entry of the log's name that is the log itself (same device and inode, links followed) has
// the same bytes, but is no copy: removing the "original" would remove the only one.
TEST_F(MoveWithoutReplacingTest, AnEntryThatIsTheFileItselfRemovesNothing) {
  const std::string name = "10.0.0.3 a.log";
  struct Case {
    const char* why;
    // Makes the processed folder for the log `log` in `logs`; returns the folder.
    std::function<fs::path(const fs::path& logs, const fs::path& log)> make;
  };
  const std::vector<Case> cases = {
      {"a symbolic link to the log",
       [&](const fs::path& logs, const fs::path& log) {
         fs::create_directories(logs / "processed");
         fs::create_symlink(log, logs / "processed" / name);
         return logs / "processed";
       }},
      {"a hard link to the log",
       [&](const fs::path& logs, const fs::path& log) {
         fs::create_directories(logs / "processed");
         fs::create_hard_link(log, logs / "processed" / name);
         return logs / "processed";
       }},
      {"a processed folder that is the log folder under another name",
       [&](const fs::path& logs, const fs::path&) {
         fs::create_directory_symlink(logs, logs / "processed");
         return logs / "processed";
       }},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.why);
    const fs::path logs = dir_ / std::to_string(i) / "logs";
    const fs::path log = logs / name;
    write_file(log, "the only copy\n");
    const fs::path folder = c.make(logs, log);

    EXPECT_THROW(korvane::move_without_replacing(log, folder), korvane::EntryIsTheFileError);

    EXPECT_EQ(slurp(log), "the only copy\n");
    EXPECT_EQ(slurp(folder / name), "the only copy\n");
  }
}

TEST_F(MoveWithoutReplacingTest, AMissingFileIsAFileSystemError) {
  const fs::path folder = dir_ / "processed";
  try {
    korvane::move_without_replacing(dir_ / "10.0.0.2 gone.log", folder);
    ADD_FAILURE() << "no exception";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
  EXPECT_TRUE(fs::is_empty(folder));
}

// A processed folder on /dev/shm, another file system than the working folder's.
class OtherFileSystemTest : public PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    if (IsSkipped()) return;
    other_ =
        fs::path("/dev/shm") / ("korvane_move_" + std::to_string(::getpid()) + "_" +
                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::error_code ec;
    fs::create_directories(other_, ec);
    struct stat a {
    }, b{};
    if (ec || ::stat(other_.c_str(), &a) != 0 || ::stat(dir_.c_str(), &b) != 0 ||
        a.st_dev == b.st_dev) {
      GTEST_SKIP() << "no second file system at /dev/shm: a move cannot cross file systems here";
    }
  }
  void TearDown() override {
    std::error_code ec;
    if (!other_.empty()) fs::remove_all(other_, ec);
    PipelineTest::TearDown();
  }

  fs::path other_;
};

// The files arrive whole, and a namesake there is still never replaced.
TEST_F(OtherFileSystemTest, MovesAcrossFileSystems) {
  const fs::path target = other_ / "processed";
  write_file(logs() / "10.8.8.1 a.log", simple_mlkii("0a0a"));
  write_file(logs() / "10.8.8.2 b.log", simple_mlkii("0b0b"));
  write_file(target / "10.8.8.2 b.log", "kept\n");
  write_settings(settings("data", {{"processed_path", target.string()}}));

  const RunResult r = process();

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sorted_lines(r.out), sorted_lines("Processed '10.8.8.1 a.log': 4 records added\n"
                                              "Processed '10.8.8.2 b.log': 4 records added\n"));
  EXPECT_EQ(slurp(target / "10.8.8.1 a.log"), simple_mlkii("0a0a"));
  EXPECT_EQ(slurp(target / "10.8.8.2 b.log"), "kept\n");
  EXPECT_EQ(slurp(target / "10.8.8.2 b (2).log"), simple_mlkii("0b0b"));
  EXPECT_TRUE(fs::is_empty(logs()));
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(target), fs::directory_iterator()), 3);
}

TEST_F(OtherFileSystemTest, KilledMoveLeavesNothingAndTheRerunMovesTheFile) {
  struct Case {
    std::string name;
    std::string faults;        // besides the kill
    std::size_t left_by_kill;  // hidden temporaries the killed run leaves behind
  };
  const std::vector<Case> cases = {
      {"unnamed copy", "", 0},
      // A file system without unnamed files: the named temporary of the dead run stays until
      // the next run finds it unlocked.
      {"named temporary", "no-tmpfile", 1},
  };
  const std::string name = "10.8.9.1 a.log";
  const std::string text = simple_mlkii("0c0c");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = other_ / (c.faults.empty() ? "unnamed" : "named");
    write_file(logs() / name, text);
    fs::permissions(logs() / name, fs::perms(0640));
    write_settings(settings("data", {{"processed_path", target.string()}}));

    const RunResult killed = process_with_faults(c.faults + ",kill-before-link");

    EXPECT_TRUE(was_killed(killed)) << "not killed: " << killed.out << killed.err;
    EXPECT_EQ(slurp(logs() / name), text);
    const Names left = entries(target);
    EXPECT_EQ(left.size(), c.left_by_kill) << testing::PrintToString(left);
    for (const std::string& e : left) EXPECT_TRUE(e.starts_with(".korvane-move-")) << e;

    // Beside them: the temporary of a live move (this test holds its lock), which must stay,
    // and one of an owner that is gone, which must go.
    write_file(target / ".korvane-move-dead00", "partial");
    write_file(target / ".korvane-move-live00", "partial");
    const int live = ::open((target / ".korvane-move-live00").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(live, 0);
    ASSERT_EQ(::flock(live, LOCK_EX), 0);

    const RunResult rerun = process_with_faults(c.faults);
    ::close(live);

    EXPECT_EQ(rerun.status, 0) << rerun.err;
    EXPECT_EQ(rerun.out, "Processed '" + name + "': 0 records added\n");
    EXPECT_TRUE(fs::is_empty(logs()));
    EXPECT_EQ(entries(target), (Names{".korvane-move-live00", name}));
    EXPECT_EQ(slurp(target / name), text);
    EXPECT_EQ(fs::status(target / name).permissions() & fs::perms::all, fs::perms(0640));
  }
}

}  // namespace
