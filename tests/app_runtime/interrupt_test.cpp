// Ctrl-C's handler: it only sets the flag, a blocking call that it lands in goes on instead of
// failing with EINTR, and a second Ctrl-C ends the program at once. Tried in a child process,
// which the second SIGINT ends.
#include "korvane/interrupt.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "process_support.hpp"

namespace {

TEST(Interrupt, CtrlCSetsTheFlagWithoutFailingABlockingReadAndASecondOneEndsTheProgram) {
  int to_child[2], from_child[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(from_child), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    korvane::install_interrupt_handler();
    char c = 'r';
    if (write(from_child[1], &c, 1) != 1) _exit(2);
    // Blocks until the parent writes, the first SIGINT arriving meanwhile.
    const ssize_t n = read(to_child[0], &c, 1);
    const char report[2] = {n == 1 ? 'R' : 'E', korvane::interrupt_requested() ? 'F' : 'N'};
    if (write(from_child[1], report, 2) != 2) _exit(2);
    for (;;) pause();  // until the second SIGINT
  }
  char c = 0;
  ASSERT_EQ(read(from_child[0], &c, 1), 1);
  ASSERT_TRUE(korvane_test::eventually([&] { return korvane_test::catches_sigint(pid); }));
  kill(pid, SIGINT);
  // The handler ran once the default action is back.
  EXPECT_TRUE(korvane_test::eventually([&] { return !korvane_test::catches_sigint(pid); }));
  ASSERT_EQ(write(to_child[1], "x", 1), 1);
  char report[2] = {};
  ASSERT_EQ(read(from_child[0], report, 2), 2);
  EXPECT_EQ(report[0], 'R') << "the read failed at Ctrl-C";
  EXPECT_EQ(report[1], 'F') << "the flag was not set";

  kill(pid, SIGINT);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) close(fd);
}

}  // namespace
