// A move into a processed folder on another file system, killed between the copy and putting it
// in place (the preloaded fault shim SIGKILLs the real binary there): nothing stray stays in the
// processed folder, and the next run moves the file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "pipeline_test_support.hpp"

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

class InterruptedMoveTest : public PipelineTest {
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

TEST_F(InterruptedMoveTest, KilledMoveLeavesNothingAndTheRerunMovesTheFile) {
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
