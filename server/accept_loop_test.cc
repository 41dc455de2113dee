/*
 * Tests ChildSlots with fake and real pids: the slot limit, reaping of forked children, choosing
 * the longest-waiting client without a login, and a child's login mark reaching the parent through
 * the shared mapping.
 */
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
  // Fake pids: no such processes exist, and nothing here reaps them.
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
  // waitpid on pid 1 fails with ECHILD, which reap() frees like an ended child.
  ASSERT_TRUE(slots.add(1));  // no child of ours: freed as well

  // Up to 500 tries of 10 ms, five seconds in all.
  for (int i = 0; i < 500 && slots.count() > 1; ++i) {
    slots.reap();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(slots.count(), 1);
  EXPECT_FALSE(slots.release(quick));
  // Closing the last write end ends the child's read with 0, so it exits and can be reaped.
  close(pipefd[1]);
  for (int i = 0; i < 500 && slots.count() > 0; ++i) {
    slots.reap();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(slots.count(), 0);
}

// Slots 1..4 started at 10, 11, 12, 13 s; the clients of 2 and 4 logged in.
TEST(serverChildSlots, TheLongestWaitingForALoginIsSentAwayOnce) {
  ChildSlots slots;
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(slots.add(100000 + i, 9.0 + i));
  ASSERT_NE(slots.mark(1), nullptr);
  *slots.mark(1) = 1;
  *slots.mark(3) = 1;
  EXPECT_EQ(slots.waiting_for_login(), 2);
  struct Case {
    double latest;
    pid_t chosen;
  } cases[] = {{9.5, 0}, {10.0, 100001}, {20.0, 100001}};
  // At 9.5 no slot has started yet; at 10.0 only 100001 (started at 10) qualifies; at 20.0 both
  // 100001 and 100003 do, and the earlier start wins.
  for (const Case& c : cases) EXPECT_EQ(slots.longest_waiting(c.latest), c.chosen) << c.latest;
  slots.sent_away(100001);
  EXPECT_EQ(slots.longest_waiting(20.0), 100003);
  EXPECT_EQ(slots.longest_waiting(11.5), 0);  // 3 is within its grace
  EXPECT_TRUE(slots.release(100003));
  EXPECT_EQ(slots.longest_waiting(20.0), 0);  // logged-in clients are never chosen
  // A slot taken again starts without a login.
  EXPECT_TRUE(slots.release(100002));
  int again = slots.take(30.0);
  // Indices 1 and 2 are free after the two releases; take() hands out the lowest.
  ASSERT_EQ(again, 1);
  slots.assign(again, 100009);
  EXPECT_EQ(slots.longest_waiting(40.0), 100009);
  // Half the limit, floored at one: 3/2 is 1, and 1/2 is 0, raised to 1.
  EXPECT_EQ(login_wait_limit(16), 8);
  EXPECT_EQ(login_wait_limit(3), 1);
  EXPECT_EQ(login_wait_limit(1), 1);
}

TEST(serverChildSlots, AChildsMarkReachesTheParent) {
  ChildSlots slots;
  const int slot = slots.take(0);
  volatile uint8_t* mark = slots.mark(slot);
  pid_t pid = fork();
  if (pid == 0) {
    *mark = 1;
    _exit(0);
  }
  slots.assign(slot, pid);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(slots.waiting_for_login(), 0);
  EXPECT_EQ(slots.longest_waiting(100), 0);
  slots.release_slot(slot);
  EXPECT_EQ(slots.count(), 0);
}

}  // namespace
}  // namespace dv::server
