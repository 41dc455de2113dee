// Owners of SysV objects, the queue liveness checks, and commands started
// without waiting. The IPC tests create objects and so only run inside a
// private IPC namespace (tests/run_in_ns); the command tests run anywhere.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/platform/exec.h"
#include "lib/platform/ipc.h"
#include "lib/platform/signals.h"

namespace {

bool private_ns() { return std::getenv("DEEPVAULT_PRIVATE_NS") != nullptr; }

#define REQUIRE_PRIVATE_NS()                                                              \
  do {                                                                                    \
    if (!private_ns()) GTEST_SKIP() << "needs a private IPC namespace (tests/run_in_ns)"; \
  } while (0)

// Every test runs as a process of its own, and ctest runs them side by side in
// one namespace: a key per process keeps two tests off each other's object.
const key_t kKey = static_cast<key_t>(0x7E570000u | (static_cast<unsigned>(getpid()) & 0xFFFFu));

// ---- owners ------------------------------------------------------------------

struct QueueKind {
  using Owner = dv::OwnedQueue;
  static int create(Owner* o, dv::IpcCreate how) { return o->create(kKey, how); }
  static int id_under_key() { return msgget(kKey, 0); }
};

struct SegmentKind {
  using Owner = dv::OwnedSegment;
  static int create(Owner* o, dv::IpcCreate how) { return o->create(kKey, 4096, how); }
  static int id_under_key() { return shmget(kKey, 0, 0); }
};

template <typename Kind>
class IpcOwner : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_PRIVATE_NS(); }
  // The key must be free after every test: a daemon's restart depends on it.
  void TearDown() override {
    if (private_ns()) {
      EXPECT_LT(Kind::id_under_key(), 0) << "object left behind";
    }
  }
  using Owner = typename Kind::Owner;
};

using Kinds = ::testing::Types<QueueKind, SegmentKind>;
TYPED_TEST_SUITE(IpcOwner, Kinds);

TYPED_TEST(IpcOwner, ExclusiveCreateRefusesATakenKeyAndOrOpenTakesItOver) {
  typename TestFixture::Owner first;
  int id = TypeParam::create(&first, dv::IpcCreate::kExclusive);
  ASSERT_GE(id, 0) << std::strerror(errno);
  EXPECT_EQ(TypeParam::id_under_key(), id);

  typename TestFixture::Owner second;
  EXPECT_EQ(TypeParam::create(&second, dv::IpcCreate::kExclusive), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(second.id(), -1);  // nothing owned: its destruction removes nothing

  EXPECT_EQ(TypeParam::create(&second, dv::IpcCreate::kOrOpen), id);
  second.disown();  // first stays the one owner
}

TYPED_TEST(IpcOwner, DestructionAndReleaseRemoveTheObject) {
  {
    typename TestFixture::Owner owner;
    ASSERT_GE(TypeParam::create(&owner, dv::IpcCreate::kExclusive), 0);
  }
  EXPECT_LT(TypeParam::id_under_key(), 0);

  typename TestFixture::Owner owner;
  ASSERT_GE(TypeParam::create(&owner, dv::IpcCreate::kExclusive), 0);
  owner.release();
  EXPECT_EQ(owner.id(), -1);
  EXPECT_LT(TypeParam::id_under_key(), 0);
  owner.release();  // twice is harmless
}

TYPED_TEST(IpcOwner, MoveHandsOverOwnership) {
  typename TestFixture::Owner target;
  {
    typename TestFixture::Owner source;
    int id = TypeParam::create(&source, dv::IpcCreate::kExclusive);
    ASSERT_GE(id, 0);
    typename TestFixture::Owner middle(std::move(source));
    target = std::move(middle);
    EXPECT_EQ(target.id(), id);
    EXPECT_EQ(source.id(), -1);
    EXPECT_EQ(middle.id(), -1);
  }
  EXPECT_EQ(TypeParam::id_under_key(), target.id());  // the moved-from removed nothing
}

TYPED_TEST(IpcOwner, DisownedAndAdoptedIdsChangeHands) {
  int id;
  {
    typename TestFixture::Owner owner;
    id = TypeParam::create(&owner, dv::IpcCreate::kExclusive);
    ASSERT_GE(id, 0);
    EXPECT_EQ(owner.disown(), id);
  }
  EXPECT_EQ(TypeParam::id_under_key(), id);
  typename TestFixture::Owner adopter;
  adopter.adopt(id);
}

TEST(IpcSegment, AttachmentOutlivesRemovalAndMoves) {
  REQUIRE_PRIVATE_NS();
  dv::OwnedSegment segment;
  ASSERT_GE(segment.create(kKey, 4096), 0);
  dv::ShmAttachment first;
  auto* p = static_cast<char*>(first.attach(segment.id(), false));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[4095], 0);  // zero-filled
  segment.release();      // the key is free at once ...
  EXPECT_LT(shmget(kKey, 0, 0), 0);
  p[0] = 'x';  // ... the memory stays while attached
  dv::ShmAttachment second(std::move(first));
  EXPECT_EQ(first.base(), nullptr);
  EXPECT_EQ(second.base(), p);
  EXPECT_EQ(static_cast<char*>(second.base())[0], 'x');
}

// ---- queue id 0 ------------------------------------------------------------------

// The first queue of a fresh IPC namespace gets id 0, which the state
// protocol reads as "no queue". Each case runs in a child that enters a new
// IPC namespace of its own (possible inside tests/run_in_ns, where we are
// root in a user namespace), so that the queue it creates first is the one
// the kernel would number 0.
struct ZeroIdCase {
  const char* name;
  key_t key;
  dv::IpcCreate how;
  bool left_over_under_key;  // a queue with id 0 already holds the key
};
void PrintTo(const ZeroIdCase& c, std::ostream* os) { *os << c.name; }

// In a child, in a fresh namespace: "" when the case holds, "skip: ..." when
// the kernel does not number the first queue 0, else what went wrong.
std::string RunZeroIdCase(const ZeroIdCase& c) {
  if (unshare(CLONE_NEWIPC) != 0) return std::string("skip: unshare: ") + std::strerror(errno);
  if (c.left_over_under_key) {
    if (msgget(c.key, IPC_CREAT | 0777) != 0) return "skip: first queue is not id 0";
  }
  dv::OwnedQueue q;
  int id = q.create(c.key, c.how);
  if (id <= 0) return "create gave " + std::to_string(id);
  struct msqid_ds ds;
  if (msgctl(0, IPC_STAT, &ds) == 0) return "a queue with id 0 is left";
  if (c.key != IPC_PRIVATE && msgget(c.key, 0) != id) return "the key does not name the new queue";
  dv::OwnedQueue second;
  if (second.create(IPC_PRIVATE) <= 0 || second.id() == id) return "a second queue failed";
  q.release();
  second.release();
  // The kernel really would have handed out 0 here.
  if (unshare(CLONE_NEWIPC) != 0) return "skip: second unshare";
  int raw = msgget(IPC_PRIVATE, 0600);
  if (raw != 0) return "skip: first queue is id " + std::to_string(raw);
  return "";
}

class IpcQueueIdZero : public ::testing::TestWithParam<ZeroIdCase> {};

TEST_P(IpcQueueIdZero, NeverHandedOut) {
  REQUIRE_PRIVATE_NS();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    std::string verdict = RunZeroIdCase(GetParam());
    _exit(write(fds[1], verdict.data(), verdict.size()) == static_cast<ssize_t>(verdict.size())
              ? 0
              : 1);
  }
  close(fds[1]);
  std::string verdict;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) verdict.append(buf, n);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  if (verdict.rfind("skip: ", 0) == 0) GTEST_SKIP() << verdict;
  EXPECT_EQ(verdict, "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IpcQueueIdZero,
    ::testing::Values(ZeroIdCase{"private", IPC_PRIVATE, dv::IpcCreate::kExclusive, false},
                      ZeroIdCase{"keyed", kKey, dv::IpcCreate::kExclusive, false},
                      ZeroIdCase{"keyed_or_open", kKey, dv::IpcCreate::kOrOpen, false},
                      ZeroIdCase{"left_over_taken_over", kKey, dv::IpcCreate::kOrOpen, true}),
    [](const ::testing::TestParamInfo<ZeroIdCase>& param) {
      return std::string(param.param.name);
    });

// ---- liveness ------------------------------------------------------------------

struct Msg {
  long type;
  char body[4];
};

TEST(IpcQueueAlive, ExistingRemovedAndInvalidQueues) {
  REQUIRE_PRIVATE_NS();
  dv::OwnedQueue q;
  ASSERT_GE(q.create(IPC_PRIVATE), 0);
  int id = q.id();
  EXPECT_TRUE(dv::queue_alive(id));
  EXPECT_TRUE(dv::queue_reader_alive(id));  // nobody has read it yet
  q.release();
  EXPECT_FALSE(dv::queue_alive(id));
  EXPECT_FALSE(dv::queue_reader_alive(id));
  EXPECT_FALSE(dv::queue_alive(-1));
}

TEST(IpcQueueAlive, ReaderAliveFollowsTheLastReader) {
  REQUIRE_PRIVATE_NS();
  dv::OwnedQueue q;
  ASSERT_GE(q.create(IPC_PRIVATE), 0);
  Msg m{1, "abc"};
  ASSERT_EQ(dv::msg_send(q.id(), &m, sizeof m.body, 0), 0);
  ASSERT_EQ(dv::msg_send(q.id(), &m, sizeof m.body, 0), 0);

  ASSERT_EQ(dv::msg_recv(q.id(), &m, sizeof m.body, 0, 0), 4);
  EXPECT_TRUE(dv::queue_reader_alive(q.id()));  // we read it last

  pid_t reader = fork();
  if (reader == 0) {
    Msg got;
    _exit(dv::msg_recv(q.id(), &got, sizeof got.body, 0, 0) == 4 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(reader, &status, 0), reader);
  ASSERT_EQ(status, 0);
  EXPECT_FALSE(dv::queue_reader_alive(q.id()));  // its last reader is gone
  EXPECT_TRUE(dv::queue_alive(q.id()));          // but the queue is there
}

// ---- stop flags ----------------------------------------------------------------

// A stop signal that lands just before a wait begins (after the caller last
// looked at its flag) must still end the wait: it will not interrupt it.
TEST(IpcStopFlags, RaisedFlagKeepsAWaitFromBeginning) {
  REQUIRE_PRIVATE_NS();
  dv::OwnedQueue q;
  ASSERT_GE(q.create(IPC_PRIVATE), 0);
  volatile sig_atomic_t stop = 1;
  // A guard, should the wait begin after all.
  static volatile sig_atomic_t guard = 0;
  ASSERT_EQ(dv::on_signal(SIGALRM, &guard), 0);
  alarm(3);
  Msg m{};
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(dv::msg_recv(q.id(), &m, sizeof m.body, 0, 0, {&stop}), -1);
  EXPECT_EQ(errno, EINTR);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  alarm(0);
  dv::default_signal(SIGALRM);

  // What needs no wait still happens: the last messages of a stopping
  // program go out, and queued ones can be taken.
  Msg out{1, "bye"};
  EXPECT_EQ(dv::msg_send(q.id(), &out, sizeof out.body, 0, {&stop}), 0);
  EXPECT_EQ(dv::msg_recv(q.id(), &m, sizeof m.body, 0, IPC_NOWAIT, {&stop}), 4);
  EXPECT_STREQ(m.body, "bye");
}

// ---- waiting for an answer -----------------------------------------------------

// Stale answers are taken off, other types stay.
TEST(IpcAnswer, DiscardTakesOnlyItsType) {
  REQUIRE_PRIVATE_NS();
  dv::OwnedQueue q;
  ASSERT_GE(q.create(IPC_PRIVATE), 0);
  Msg five{5, "old"}, six{6, "new"};
  ASSERT_EQ(dv::msg_send(q.id(), &five, sizeof five.body, 0), 0);
  ASSERT_EQ(dv::msg_send(q.id(), &six, sizeof six.body, 0), 0);
  ASSERT_EQ(dv::msg_send(q.id(), &five, sizeof five.body, 0), 0);
  dv::msg_discard(q.id(), 5);
  Msg m{};
  EXPECT_EQ(dv::msg_recv(q.id(), &m, sizeof m.body, 5, IPC_NOWAIT), -1);
  EXPECT_EQ(dv::msg_recv(q.id(), &m, sizeof m.body, 6, IPC_NOWAIT), 4);
  EXPECT_STREQ(m.body, "new");
}

// What poll says ends the wait; silence costs the wait and no more; a raised
// flag ends it with EINTR.
TEST(IpcAnswer, AwaitEndsOnAnswerTimeOrStop) {
  int calls = 0;
  EXPECT_EQ(dv::await_answer(1000, {}, [&] { return ++calls == 3 ? 1 : 0; }), 1);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(dv::await_answer(1000, {}, [] { return -1; }), -1);
  auto start = std::chrono::steady_clock::now();
  calls = 0;
  EXPECT_EQ(dv::await_answer(40, {}, [&] { return ++calls, 0; }), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
  EXPECT_GT(calls, 1);
  volatile sig_atomic_t stop = 1;
  calls = 0;
  errno = 0;
  EXPECT_EQ(dv::await_answer(1000, {&stop}, [&] { return ++calls, 0; }), -1);
  EXPECT_EQ(errno, EINTR);
  EXPECT_EQ(calls, 1);  // looked once before giving up
}

// ---- tables of queue ids -------------------------------------------------------

TEST(IpcIdTable, RememberListsOnceAndTheOldestGivesWay) {
  int32_t t[3] = {};
  dv::id_remember(t, 3, 7);
  dv::id_remember(t, 3, 7);  // listed once
  dv::id_remember(t, 3, 8);
  EXPECT_EQ(std::vector<int32_t>(t, t + 3), (std::vector<int32_t>{7, 8, 0}));
  dv::id_forget(t, 3, 7);
  EXPECT_FALSE(dv::id_listed(t, 3, 7));
  dv::id_remember(t, 3, 9);  // the first free slot
  dv::id_remember(t, 3, 10);
  EXPECT_EQ(std::vector<int32_t>(t, t + 3), (std::vector<int32_t>{9, 8, 10}));
  dv::id_remember(t, 3, 11);  // full: the first entry gives way
  EXPECT_EQ(std::vector<int32_t>(t, t + 3), (std::vector<int32_t>{8, 10, 11}));
  EXPECT_TRUE(dv::id_listed(t, 3, 11));
  EXPECT_FALSE(dv::id_listed(t, 2, 11));  // only the first n count
}

// ---- commands started without waiting ------------------------------------------

// Reaps until `count` children have ended or five seconds have passed.
std::vector<dv::ChildExit> ReapUntil(dv::ChildReaper* reaper, size_t count) {
  std::vector<dv::ChildExit> all;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (all.size() < count && std::chrono::steady_clock::now() < deadline) {
    for (const dv::ChildExit& e : reaper->reap()) all.push_back(e);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return all;
}

TEST(ChildReaper, QuickChildIsCollectedWhileASlowOneRuns) {
  dv::ChildReaper reaper;
  pid_t slow = reaper.start_argv({"sleep", "30"});
  pid_t quick = reaper.start_argv({"sh", "-c", "exit 3"});
  ASSERT_GT(slow, 0);
  ASSERT_GT(quick, 0);
  EXPECT_EQ(reaper.running(), 2u);

  std::vector<dv::ChildExit> done = ReapUntil(&reaper, 1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].pid, quick);
  EXPECT_EQ(done[0].status, 3);
  EXPECT_EQ(reaper.running(), 1u);
  EXPECT_TRUE(reaper.reap().empty());  // the slow one is not waited for

  ASSERT_EQ(kill(slow, SIGTERM), 0);
  done = ReapUntil(&reaper, 1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].pid, slow);
  EXPECT_EQ(done[0].status, 128 + SIGTERM);
  EXPECT_EQ(reaper.running(), 0u);
}

TEST(ChildReaper, ShellCommandsReportTheirStatus) {
  struct Case {
    const char* cmdline;
    int status;
  } cases[] = {
      {"true", 0},
      {"exit 7", 7},
      {"kill -9 $$", 128 + SIGKILL},
      {"no-such-command-dv 2>/dev/null", 127},
      {"exit 255", 255},
  };
  for (const Case& c : cases) {
    dv::ChildReaper reaper;
    pid_t pid = reaper.start_shell(c.cmdline);
    ASSERT_GT(pid, 0) << c.cmdline;
    std::vector<dv::ChildExit> done = ReapUntil(&reaper, 1);
    ASSERT_EQ(done.size(), 1u) << c.cmdline;
    EXPECT_EQ(done[0].pid, pid);
    EXPECT_EQ(done[0].status, c.status) << c.cmdline;
  }
}

TEST(ChildReaper, AProgramThatCannotRunFailsAtStart) {
  dv::ChildReaper reaper;
  errno = 0;
  EXPECT_EQ(reaper.start_argv({"/nonexistent/program"}), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(reaper.start_argv({"no-such-command-dv"}), -1);  // PATH lookup
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(reaper.start_argv({"/"}), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(reaper.start_argv({}), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(reaper.running(), 0u);
  // The failed children were collected: no zombie is left for anyone.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ChildReaper, NeverTakesAChildItDoesNotWatch) {
  dv::ChildReaper reaper;
  pid_t other = fork();  // as a blocking helper's child would be
  if (other == 0) _exit(5);
  pid_t watched = reaper.start_argv({"true"});
  ASSERT_GT(watched, 0);
  std::vector<dv::ChildExit> done = ReapUntil(&reaper, 1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].pid, watched);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(reaper.reap().empty());
  int status = 0;
  ASSERT_EQ(waitpid(other, &status, 0), other);  // still there for its waiter
  EXPECT_EQ(WEXITSTATUS(status), 5);
  // And a blocking run between two reaps keeps its own status.
  pid_t slow = reaper.start_argv({"sleep", "30"});
  ASSERT_GT(slow, 0);
  EXPECT_EQ(dv::run_argv({"sh", "-c", "exit 4"}), 4);
  EXPECT_TRUE(reaper.reap().empty());
  kill(slow, SIGKILL);
  EXPECT_EQ(ReapUntil(&reaper, 1).size(), 1u);
}

TEST(ChildReaper, AChildCollectedElsewhereIsDroppedWithoutStatus) {
  dv::ChildReaper reaper;
  pid_t pid = reaper.start_argv({"true"});
  ASSERT_GT(pid, 0);
  ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
  std::vector<dv::ChildExit> done = reaper.reap();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].pid, pid);
  EXPECT_EQ(done[0].status, -1);
  EXPECT_EQ(reaper.running(), 0u);
}

}  // namespace
