/*
 * Tests LineReader splitting, trimming and overflow, and LoginDialog answers against user text
 * read by CheckAccessLevelInText. Each table case gives its lines one at a time to a fresh dialog
 * and records only the answers that are not kNothing. It then compares the resulting granted,
 * failures and gave_up.
 */
#include "server/login_dialog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/users/user_store.h"

namespace dv::server {
namespace {

std::vector<std::string> lines_of(const std::string& bytes) {
  LineReader r;
  std::vector<std::string> out;
  for (char c : bytes) {
    if (r.push(c)) out.emplace_back(r.line());
  }
  return out;
}

TEST(serverLineReader, SplitsAndTrimsLines) {
  // The blank line gives "", "PASS= x" keeps its leading space, and "partial" never ends with a
  // line feed, so it is never returned.
  EXPECT_EQ(lines_of("LOGIN=admin\r\nPASS= x \t\r\n\npartial"),
            (std::vector<std::string>{"LOGIN=admin", "PASS= x", ""}));
}

TEST(serverLineReader, KeepsTheLast128BytesOfALongLine) {
  // 256 bytes make the buffer move its last 128 to the front.
  const std::string head(200, 'h');
  const std::string tail = std::string(56, 't') + "LOGIN=admin";
  // 267 bytes: the line keeps bytes 128..255 (72 'h', then 56 't') and then the final 11,
  // "LOGIN=admin", 139 bytes in all.
  auto lines = lines_of(head + tail + "\n");
  ASSERT_EQ(lines.size(), 1u);
  // At 256 bytes the last 128 of them stay; the 11 after that are added.
  EXPECT_EQ(lines[0], (head + tail).substr(128, 128) + (head + tail).substr(256));

  LineReader r;
  // 100000 bytes without a line feed keep wrapping, and the buffer never fills.
  for (int i = 0; i < 100000; ++i) r.push('x');
  EXPECT_LT(r.pending(), LineReader::kCapacity);
  ASSERT_TRUE(r.push('\n'));
  EXPECT_LE(r.line().size(), LineReader::kCapacity - 1);
}

// The user file of these tests: admin (3), viewer (1), and nobody with "="
// in a password.
constexpr const char* kUsers =
    "AUTH_ENABLE=yes\nNAME0=admin\nPASSWD0=admin\nLEVEL0=3\n"
    "NAME1=viewer\nPASSWD1=viewer\nLEVEL1=1\n";

int check_in(const char* user, const char* password, int* level, void* text) {
  return CheckAccessLevelInText(static_cast<const char*>(text), user, password, level);
}

// User u has a password of exactly 126 'p'; the case that sends 200 'p' is granted only because
// field keeps kMaxField bytes.
const std::string kLongPassword = "NAME0=u\nPASSWD0=" + std::string(126, 'p') + "\nLEVEL0=1\n";

struct Exchange {
  const char* what;
  int required;
  const char* users;
  std::vector<std::string> lines;
  std::vector<LoginStep::Kind> answers;  // one per answered line
  bool granted;
  int failures;
};

TEST(serverLogin, AnswersPassLinesByLevel) {
  using K = LoginStep::Kind;
  // "empty login with auth on" is refused with no failure counted, because an empty user never
  // sets failed_check.
  const Exchange cases[] = {
      {"admin on setup", 3, kUsers, {"LOGIN=admin", "PASS=admin"}, {K::kGranted}, true, 0},
      {"name ignores case", 1, kUsers, {"LOGIN=VIEWER", "PASS=viewer"}, {K::kGranted}, true, 0},
      {"viewer on the archive, then admin",
       2,
       kUsers,
       {"LOGIN=viewer", "PASS=viewer", "LOGIN=admin", "PASS=admin"},
       {K::kRefused, K::kGranted},
       true,
       0},
      {"pass before login is ignored",
       1,
       kUsers,
       {"PASS=admin", "LOGIN=admin", "PASS=admin"},
       {K::kGranted},
       true,
       0},
      {"refusal needs a new login",
       2,
       kUsers,
       {"LOGIN=viewer", "PASS=viewer", "PASS=admin"},
       {K::kRefused},
       false,
       0},
      {"wrong passwords count",
       1,
       kUsers,
       {"LOGIN=admin", "PASS=a", "LOGIN=admin", "PASS=b", "LOGIN=admin", "PASS=c"},
       {K::kRefused, K::kRefused, K::kRefused},
       false,
       3},
      {"other lines change nothing",
       1,
       kUsers,
       {"HELLO", "login=admin", "LOGIN=admin", "x", "PASS=admin"},
       {K::kGranted},
       true,
       0},
      {"empty login with auth on", 1, kUsers, {"LOGIN=", "PASS="}, {K::kRefused}, false, 0},
      {"empty login with auth off",
       3,
       "AUTH_ENABLE=off\n",
       {"LOGIN=", "PASS="},
       {K::kGranted},
       true,
       0},
      {"password cut at 126 bytes",
       1,
       kLongPassword.c_str(),
       {"LOGIN=u", "PASS=" + std::string(200, 'p')},
       {K::kGranted},
       true,
       0},
  };
  for (const Exchange& c : cases) {
    // The const_cast only fits the void* context; check_in reads the text.
    LoginDialog d(c.required, check_in, const_cast<char*>(c.users));
    std::vector<K> answers;
    for (const std::string& line : c.lines) {
      LoginStep s = d.on_line(line);
      // kNothing steps are dropped, so answers hold only decided PASS= lines.
      if (s.kind != K::kNothing) answers.push_back(s.kind);
    }
    EXPECT_EQ(answers, c.answers) << c.what;
    EXPECT_EQ(d.granted(), c.granted) << c.what;
    EXPECT_EQ(d.failures(), c.failures) << c.what;
    EXPECT_EQ(d.gave_up(), c.failures >= 3) << c.what;
  }
}

TEST(serverLogin, StepNamesTheUserAndTheFailedCheck) {
  LoginDialog d(2, check_in, const_cast<char*>(kUsers));
  d.on_line("LOGIN=viewer");
  LoginStep s = d.on_line("PASS=viewer");
  EXPECT_EQ(s.user, "viewer");
  EXPECT_FALSE(s.failed_check);  // known user, level too low
  EXPECT_EQ(d.level(), 1);
  d.on_line("LOGIN=viewer");
  // A wrong password sets failed_check and, through the reset in on_line, drops the level to 0.
  s = d.on_line("PASS=wrong");
  EXPECT_TRUE(s.failed_check);
  EXPECT_EQ(d.level(), 0);
}

}  // namespace
}  // namespace dv::server
