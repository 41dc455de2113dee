/*
 * Tests for the file, answer and command helpers against a temporary system root. A global
 * environment creates the root and points DEEPVAULT_ROOT at it before any test runs, so each
 * sys_path call resolves under it. The file tests check WriteBufToFile's text, sidecar, mode and
 * staging results, including failures injected through FaultyFileEnv. The last group runs real
 * shell commands to check exit codes, time limits, signal dispositions and piecewise reading.
 */
#include "server/setup/setup_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "lib/platform/fileenv.h"
#include "lib/platform/sysroot.h"
#include "server/setup/setup_exec.h"

namespace dv::setup {
namespace {

namespace fs = std::filesystem;

// One system root for this test program: the root is read once per process.
class RootEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/setup_io_test.XXXXXX";
    // mkdtemp fills in the XXXXXX of tmpl; root keeps a copy, so the stack buffer may go.
    root = mkdtemp(tmpl);
    // SetUp runs before any test body, so the first sys_path call already sees this root.
    setenv("DEEPVAULT_ROOT", root.c_str(), 1);
    fs::create_directories(root + "/etc");
    fs::create_directories(root + "/tmp");
  }
  void TearDown() override { fs::remove_all(root); }
  static inline std::string root;
};
// Registered during static initialisation; gtest takes ownership of the environment.
const auto* const kRoot = ::testing::AddGlobalTestEnvironment(new RootEnv);

std::string slurp(const std::string& real) {
  std::ifstream f(real, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(SetupFiles, ReplaceWritesTextAndSidecarAndLeavesNothingStaged) {
  const std::string real = dv::sys_path("/etc/timer.ini");
  std::ofstream(real) << "old\n";
  // The 25 bytes take the embedded NUL, "tail" and the literal's closing NUL, so the file must
  // come back byte for byte.
  std::string text("[common]\r\nmode = 3\n\0tail", 25);
  ASSERT_EQ(WriteBufToFile("/etc/timer.ini", text), 0);
  EXPECT_EQ(slurp(real), text);
  std::string md5 = slurp(real + ".md5");
  // The sidecar holds 32 hex digits, two spaces and the logical path, with no line end.
  EXPECT_EQ(md5.size(), 32u + 2 + std::string("/etc/timer.ini").size()) << md5;
  EXPECT_EQ(md5.substr(32), "  /etc/timer.ini");
  // No staging file, whose name contains ".tmp-", is left behind.
  for (auto& e : fs::directory_iterator(dv::sys_path("/etc"))) {
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  }
  // An empty text leaves the file alone.
  ASSERT_EQ(WriteBufToFile("/etc/timer.ini", ""), 0);
  EXPECT_EQ(slurp(real), text);
}

TEST(SetupFiles, AFailedWriteKeepsTheOldFile) {
  const std::string real = dv::sys_path("/etc/rsconfig.ini");
  std::ofstream(real) << "old text\n";
  // Each round fails the first call of one kind of operation with ENOSPC while the scope is
  // active; the old text must survive each time.
  for (unsigned op : {dv::kOpWrite, dv::kOpSync, dv::kOpRename}) {
    dv::FaultyFileEnv faulty;
    faulty.ops = op;
    faulty.fail_at = 1;
    faulty.fail_errno = ENOSPC;
    dv::ScopedFileEnv scope(&faulty);
    EXPECT_EQ(WriteBufToFile("/etc/rsconfig.ini", "new text\n"), -1) << op;
    EXPECT_EQ(slurp(real), "old text\n") << op;
  }
  // Staging files are counted after all three failed rounds.
  size_t staged = 0;
  for (auto& e : fs::directory_iterator(dv::sys_path("/etc"))) {
    staged += e.path().filename().string().find(".tmp-") != std::string::npos;
  }
  EXPECT_EQ(staged, 0u);
}

TEST(SetupFiles, UserFileIsReadableByItsOwnerOnly) {
  const std::string real = dv::sys_path("/etc/user.cfg");
  std::ofstream(real) << "NAME0=admin\n";
  // The file starts at 0644, so 0600 afterwards shows the mode was set, not kept.
  chmod(real.c_str(), 0644);
  ASSERT_EQ(WriteBufToFile("/etc/user.cfg", "NAME0=admin\nPASSWD0=x\nLEVEL0=3\n"), 0);
  struct stat st;
  ASSERT_EQ(stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SetupFiles, TmpPathsGetNoSidecar) {
  ASSERT_EQ(WriteBufToFile("/tmp/x.ini", "a=1\n"), 0);
  EXPECT_EQ(slurp(dv::sys_path("/tmp/x.ini")), "a=1\n");
  EXPECT_FALSE(fs::exists(dv::sys_path("/tmp/x.ini.md5")));
}

TEST(SetupAnswers, StatusLines) {
  EXPECT_EQ(answer_status(kAnswerOk, nullptr), "OK");
  EXPECT_EQ(answer_status(kAnswerFormatting, nullptr), "FORMATTING");
  EXPECT_EQ(answer_status(kAnswerComplete, nullptr), "COMPLETE");
  // -1 is kAnswerError.
  EXPECT_EQ(answer_status(-1, nullptr), "ERROR");
  EXPECT_EQ(answer_status(-1, "bad\npackage"), "ERROR:bad package");
  // 219 bytes is the longest text still included after "ERROR:".
  EXPECT_EQ(answer_status(-1, std::string(219, 'x').c_str()), "ERROR:" + std::string(219, 'x'));
  EXPECT_EQ(answer_status(-1, std::string(220, 'x').c_str()), "ERROR");
}

}  // namespace
}  // namespace dv::setup

namespace dv::setup {
namespace {

double seconds_since(const struct timespec& t0) {
  struct timespec t1;
  clock_gettime(CLOCK_MONOTONIC, &t1);
  // The nanosecond part may be negative; it is added as a fraction, so the total is still right.
  return static_cast<double>(t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9;
}

TEST(SetupCommands, OutputIsReadToItsEndWithinATimeLimit) {
  std::string out;
  // printf writes no final line feed, so out must hold exactly "a\nb", and the exit status 3 comes
  // through.
  EXPECT_EQ(capture_command("printf 'a\\nb'; exit 3", &out), 3);
  EXPECT_EQ(out, "a\nb");
  struct timespec t0;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  // A command that keeps its output open past the limit is killed.
  EXPECT_EQ(capture_command("echo early; sleep 30", &out, 1), -1);
  EXPECT_EQ(out, "early\n");
  // Well under the 30 s sleep, which shows the shell was killed rather than waited for.
  EXPECT_LT(seconds_since(t0), 10.0);
  EXPECT_EQ(run_command("sleep 30", 1), -1);
  // The argument after the script becomes $0, so the status 7 passes through run_program with the
  // default limit.
  EXPECT_EQ(run_program({"sh", "-c", "exit \"$0\"", "7"}), 7);
}

TEST(SetupCommands, CommandsStartWithDefaultSignalDispositions) {
  // A connection ignores SIGHUP; what it starts (the whole system, after a
  // change) must not inherit that.
  struct sigaction old_action;
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGHUP, &ignore, &old_action), 0);
  std::string out;
  // grep reads its own status; SigIgn is a hex mask whose bit 0 stands for signal 1, SIGHUP.
  EXPECT_EQ(capture_command("grep '^SigIgn:' /proc/self/status", &out), 0);
  // The old action is restored before the assertions, so a failure does not leave SIGHUP ignored.
  sigaction(SIGHUP, &old_action, nullptr);
  ASSERT_EQ(out.compare(0, 7, "SigIgn:"), 0) << out;
  EXPECT_EQ(std::stoull(out.substr(7), nullptr, 16) & 1u, 0u) << out;
}

TEST(SetupCommands, ARunningCommandIsReadPieceByPiece) {
  RunningCommand cmd;
  ASSERT_TRUE(cmd.start("echo one; sleep 0.3; echo two"));
  // A second start is refused while the first command is running.
  EXPECT_FALSE(cmd.start("echo again"));
  std::string all;
  // Up to 200 rounds of 20 ms, 4 s in all, for a 0.3 s command; the loop ends once read_available
  // reports the end of output.
  for (int i = 0; i < 200 && cmd.read_available(&all); ++i) usleep(20000);
  EXPECT_FALSE(cmd.running());
  EXPECT_EQ(all, "one\ntwo\n");
}

}  // namespace
}  // namespace dv::setup
