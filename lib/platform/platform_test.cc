/*
 * Unit tests for the platform layer: little-endian put and get helpers and the bounded ByteReader,
 * sys_path prefixing, shell quoting and exit statuses of the exec helpers, reading log lines back
 * and the directory sink, and a System V message receive that goes on across signals. The log test
 * sets DEEPVAULT_LOG around one open and close of the log, and the IPC test installs SIGALRM
 * handlers and resets the signal at its end. The IPC test runs only in a private IPC namespace.
 */
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/platform/exec.h"
#include "lib/platform/ipc.h"
#include "lib/platform/le.h"
#include "lib/platform/log.h"
#include "lib/platform/signals.h"
#include "lib/platform/sysroot.h"

namespace {

TEST(LittleEndian, RoundTripAndByteOrder) {
  uint8_t b[4];
  dv::put_u32le(b, 0x11223344u);
  EXPECT_EQ(b[0], 0x44);
  // 0x11223344 stored little-endian puts 0x44 first and 0x11 last.
  EXPECT_EQ(b[3], 0x11);
  EXPECT_EQ(dv::get_u32le(b), 0x11223344u);
  dv::put_i32le(b, -2);
  EXPECT_EQ(dv::get_i32le(b), -2);
  dv::put_u16le(b, 0xBEEF);
  EXPECT_EQ(b[0], 0xEF);
  // 0xBEEF read back as signed 16 bits is negative, so this checks that the sign comes through.
  EXPECT_EQ(dv::get_i16le(b), static_cast<int16_t>(0xBEEF));
}

TEST(LittleEndian, ReaderNeverReadsPastTheEnd) {
  const uint8_t data[5] = {1, 0, 0, 0, 9};
  dv::ByteReader r{data, sizeof data};
  uint32_t v;
  uint16_t w;
  ASSERT_TRUE(r.u32(&v));
  EXPECT_EQ(v, 1u);
  // After four bytes only one is left: a two-byte read fails and must leave pos at 4, so the
  // single byte can still be read afterwards.
  EXPECT_FALSE(r.u16(&w));
  EXPECT_EQ(r.pos, 4u);
  EXPECT_FALSE(r.skip(2));
  uint8_t c;
  EXPECT_TRUE(r.u8(&c));
  EXPECT_EQ(c, 9);
  EXPECT_FALSE(r.u8(&c));
}

TEST(SysRoot, PrefixesFixedPathsButNotTheProcessTable) {
  // sys_root() is read once per process; this test binary runs with the root
  // set by the harness below or unset, so check both forms through the rule.
  const std::string& root = dv::sys_root();
  struct Case {
    const char* in;
    bool prefixed;
  } cases[] = {
      {"/etc/streams.ini", true}, {"/proc/partitions", true},
      {"/proc/uptime", true},     {"/proc/self/exe", false},
      {"/proc/123/stat", false},  {"/proc/12x", true},
      {"relative/file", false},   {"", false},
  };
  // Only a numeric pid or self under /proc stays unprefixed: "/proc/12x" is no pid and gets the
  // root like the other fixed paths, while relative and empty paths never do.
  for (const Case& c : cases) {
    std::string want = (c.prefixed ? root : std::string()) + c.in;
    EXPECT_EQ(dv::sys_path(c.in), want) << c.in;
  }
}

TEST(Exec, QuotedDataNeverBecomesShellSyntax) {
  const char* nasty[] = {"plain",         "it's",     "$(touch /tmp/x)", "a b\tc",
                         "`id`;rm -rf /", "'\"'\"\\", "new\nline",       "-n"};
  for (const char* s : nasty) {
    std::string out;
    // printf prints its quoted argument as data, so each string, with spaces, quotes, backquotes
    // and a line feed, must come back byte for byte.
    ASSERT_EQ(dv::run_capture("printf %s " + dv::shell_quote(s), &out), 0) << s;
    EXPECT_EQ(out, s);
  }
}

TEST(Exec, RunArgvReportsExitStatus) {
  EXPECT_EQ(dv::run_argv({"sh", "-c", "exit 3"}), 3);
  // 127 is the status for a program that could not be run; an empty argument list gives -1.
  EXPECT_EQ(dv::run_argv({"/nonexistent/program"}), 127);
  EXPECT_EQ(dv::run_argv({}), -1);
  EXPECT_EQ(dv::run_shell("exit 7"), 7);
}

TEST(Log, LineTextIsWhatFollowsThePrefix) {
  struct Case {
    const char* line;
    bool message;
    const char* text;
  };
  // The second case keeps the space after ": " as text; the fifth has no pid digits and the sixth
  // no prefix, so both come back whole.
  const Case cases[] = {
      {"2026-12-13 11:20:00 memhub[12]: Found stream 255", true, "Found stream 255"},
      {"2026-12-13 11:20:00 video.online[7]:  dval = 16", true, " dval = 16"},
      {"2026-12-13 11:20:00 memhub[12]: ", true, ""},
      {"2026-12-13 11:20:00 memhub[12]: ---- memhub started (pid 12) ----", false, ""},
      {"2026-12-13 11:20:00 memhub[x]: text", true, "2026-12-13 11:20:00 memhub[x]: text"},
      {"---- memhub started (pid 12) ----", true, "---- memhub started (pid 12) ----"},
      {"plain text", true, "plain text"},
  };
  for (const Case& c : cases) {
    std::string text = "unchanged";
    EXPECT_EQ(dv::log_line_text(c.line, &text), c.message) << c.line;
    if (c.message) {
      EXPECT_EQ(text, c.text) << c.line;
    }
  }
}

TEST(Log, DirectoryModeWritesOneLinePerMessage) {
  char tmpl[] = "/tmp/dvlogXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  // The sink is read when the log opens, so the variable is set before log_open and removed after
  // log_close.
  setenv("DEEPVAULT_LOG", ("dir:" + dir).c_str(), 1);
  dv::log_open("logtest");
  dv::log_msg("BCAST %s\n", "x");
  dv::log_msg("no newline %d", 5);
  dv::log_msg("two\n\n");
  dv::log_close();
  unsetenv("DEEPVAULT_LOG");
  // Three messages with one, none and two trailing line feeds read back as three plain texts.
  EXPECT_EQ(dv::log_file_texts(dir + "/logtest.log"),
            (std::vector<std::string>{"BCAST x", "no newline 5", "two"}));
  // Every line: local time stamp, ident and pid; the run starts with a mark.
  std::ifstream f(dir + "/logtest.log");
  std::vector<std::string> lines;
  for (std::string l; std::getline(f, l);) lines.push_back(l);
  // One run-start line plus the three messages.
  ASSERT_EQ(lines.size(), 4u);
  const std::string who = "logtest[" + std::to_string(getpid()) + "]: ";
  for (const std::string& l : lines) {
    // At least the 20-character stamp, the ident with pid, and one character of text.
    ASSERT_GT(l.size(), 20 + who.size()) << l;
    int y, mo, d, h, mi, se;
    EXPECT_EQ(std::sscanf(l.c_str(), "%4d-%2d-%2d %2d:%2d:%2d ", &y, &mo, &d, &h, &mi, &se), 6) << l;
    EXPECT_EQ(l.substr(20, who.size()), who) << l;
  }
  EXPECT_EQ(lines[0].substr(20 + who.size()),
            "---- logtest started (pid " + std::to_string(getpid()) + ") ----");
  EXPECT_EQ(lines[1].substr(20 + who.size()), "BCAST x");
  std::remove((dir + "/logtest.log").c_str());
  rmdir(dir.c_str());
}

// Set by the SIGALRM handler in the second half of the IPC test and passed to msg_recv as its stop
// flag.
volatile sig_atomic_t g_stop = 0;

TEST(Ipc, ReceiveRetriesAfterSignalsUntilStopIsRaised) {
  if (std::getenv("DEEPVAULT_PRIVATE_NS") == nullptr) {
    GTEST_SKIP() << "needs a private IPC namespace (run under tests/run_in_ns)";
  }
  dv::OwnedQueue q;
  ASSERT_GE(q.create(IPC_PRIVATE), 0);
  // Static so its address stays valid for the handler installed by on_signal.
  static volatile sig_atomic_t alarm_seen = 0;
  ASSERT_EQ(dv::on_signal(SIGALRM, &alarm_seen), 0);
  struct {
    long type;
    char body[8];
  } m{};
  // A signal without the stop flag: the receive goes on and gets the message
  // sent by the child after the signal.
  pid_t child = fork();
  // The child signals at about 100 ms and sends at about 200 ms, so the parent's receive is
  // interrupted before any message is queued.
  if (child == 0) {
    usleep(100000);
    kill(getppid(), SIGALRM);
    usleep(100000);
    struct {
      long type;
      char body[8];
    } s{5, "hello"};
    msgsnd(q.id(), &s, sizeof s.body, 0);
    _exit(0);
  }
  ssize_t n = dv::msg_recv(q.id(), &m, sizeof m.body, 0, 0, {&g_stop});
  // The full 8-byte body arrives, so the interrupted receive was retried rather than returned.
  EXPECT_EQ(n, 8);
  EXPECT_EQ(alarm_seen, 1);
  EXPECT_STREQ(m.body, "hello");
  waitpid(child, nullptr, 0);
  // With the stop flag raised by the signal, the receive gives up with EINTR.
  ASSERT_EQ(dv::on_signal(SIGALRM, &g_stop), 0);
  // Nothing is sent this time, so only the alarm after one second ends the receive.
  alarm(1);
  n = dv::msg_recv(q.id(), &m, sizeof m.body, 0, 0, {&g_stop});
  EXPECT_EQ(n, -1);
  EXPECT_EQ(errno, EINTR);
  EXPECT_EQ(g_stop, 1);
  // Restores the default action so the handler does not outlive this test.
  dv::default_signal(SIGALRM);
}

}  // namespace
