#include "server/accept_loop.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace dv::server {
namespace {

TEST(serverChildSlots, HoldAtMostTheSlotCount) {
  ChildSlots slots;
  for (int i = 1; i <= kChildSlots; ++i) ASSERT_TRUE(slots.add(100000 + i));
  EXPECT_FALSE(slots.add(99));
  EXPECT_EQ(slots.count(), kChildSlots);
  EXPECT_TRUE(slots.release(100007));
  EXPECT_FALSE(slots.release(100007));
  EXPECT_FALSE(slots.release(0));
  EXPECT_TRUE(slots.add(99));
  EXPECT_EQ(slots.count(), kChildSlots);
}

TEST(serverChildSlots, ReapFreesEndedChildrenOnly) {
  ChildSlots slots;
  pid_t quick = fork();
  if (quick == 0) _exit(0);
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t waiting = fork();
  if (waiting == 0) {
    char c;
    close(pipefd[1]);
    (void)!read(pipefd[0], &c, 1);  // until the test closes its end
    _exit(0);
  }
  close(pipefd[0]);
  ASSERT_TRUE(slots.add(quick));
  ASSERT_TRUE(slots.add(waiting));
  ASSERT_TRUE(slots.add(1));  // no child of ours: freed as well

  for (int i = 0; i < 500 && slots.count() > 1; ++i) {
    slots.reap();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(slots.count(), 1);
  EXPECT_FALSE(slots.release(quick));
  close(pipefd[1]);
  for (int i = 0; i < 500 && slots.count() > 0; ++i) {
    slots.reap();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(slots.count(), 0);
}

}  // namespace
}  // namespace dv::server
