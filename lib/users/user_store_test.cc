/*
 * Runs the user store against a table of user texts and credentials, then against a real user
 * file. A global TestRoot makes a fresh temporary directory with an etc subdirectory and points
 * DEEPVAULT_ROOT at it, so CheckAccessLevel reads the etc/user.cfg that write_users puts there.
 * The file tests call SetAccessLevel(0) before each check, because CheckAccessLevel starts from
 * the process level and leaves it unchanged on -1.
 */
#include "lib/users/user_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// The system root of this test process: set before anything reads it.
struct TestRoot {
  std::filesystem::path dir;
  TestRoot() {
    char tmpl[] = "/tmp/users_test.XXXXXX";
    // mkdtemp replaces the XXXXXX in place; without a directory no file test could run, so the
    // process stops.
    if (mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    std::filesystem::create_directories(dir / "etc");
    // The third argument 1 overwrites any DEEPVAULT_ROOT already in the environment.
    setenv("DEEPVAULT_ROOT", dir.c_str(), 1);
  }
  ~TestRoot() {
    std::error_code ec;
    // The error_code overload reports failure in ec instead of throwing, so the destructor cannot
    // throw at exit.
    std::filesystem::remove_all(dir, ec);
  }
  void write_users(const std::string& text) const {
    // Binary mode writes the text byte for byte, so a test's \r\n reaches the parser unchanged.
    std::ofstream(dir / "etc/user.cfg", std::ios::binary) << text;
  }
  void remove_users() const { std::filesystem::remove(dir / "etc/user.cfg"); }
};
// A namespace-scope object is constructed before main, so the root is set before any test reads
// the user file.
const TestRoot g_root;

constexpr const char* kAdmin = "NAME0=admin\nPASSWD0=secret\nLEVEL0=3\n";

struct Case {
  const char* what;
  const char* text;
  const char* user;
  const char* password;
  int result;
  int level;  // expected when result is 0
};

TEST(usersStore, DecidesTheLevel) {
  const Case cases[] = {
      {"name ignores case", kAdmin, "ADMIN", "secret", 0, 3},
      {"password is exact", kAdmin, "admin", "Secret", -1, 0},
      {"unknown user", kAdmin, "guest", "secret", -1, 0},
      {"level line first", "LEVEL0=3\nNAME0=admin\nPASSWD0=secret\n", "admin", "secret", 0, 3},
      {"level line last", "PASSWD0=secret\nNAME0=admin\nLEVEL0=2\n", "admin", "secret", 0, 2},
      {"level 0 is no user", "NAME0=a\nPASSWD0=p\nLEVEL0=0\n", "a", "p", -1, 0},
      {"negative level", "NAME0=a\nPASSWD0=p\nLEVEL0=-4\n", "a", "p", -1, 0},
      {"lines of another user do not mix", "NAME0=a\nPASSWD1=p\nLEVEL1=3\n", "a", "p", -1, 0},
      {"second user", "NAME0=a\nPASSWD0=x\nLEVEL0=3\nNAME1=b\nPASSWD1=y\nLEVEL1=1\n", "b", "y", 0,
       1},
      {"quoted password", "NAME0=a\nPASSWD0=' p '\nLEVEL0=1\n", "a", "p", 0, 1},
      {"password with = never matches", "NAME0=a\nPASSWD0=p=q\nLEVEL0=1\n", "a", "p=q", -1, 0},
      {"blanks and CR around keys", " NAME0 = a\r\n PASSWD0 = p\r\nLEVEL0 = 1\r\n", "a", "p", 0, 1},
      {"prefixes compare with case", "name0=a\nPASSWD0=p\nLEVEL0=1\n", "a", "p", -1, 0},
      {"auth off", "AUTH_ENABLE=off\n", nullptr, nullptr, 0, 255},
      {"auth no", "AUTH_ENABLE='no'\n", "x", "y", 0, 255},
      {"auth off after the users: user keeps its level",
       "NAME0=a\nPASSWD0=p\nLEVEL0=2\n"
       "AUTH_ENABLE=off\n",
       "a", "p", 0, 2},
      {"auth off after the users: others get 255",
       "NAME0=a\nPASSWD0=p\nLEVEL0=2\n"
       "AUTH_ENABLE=off\n",
       "b", "p", 0, 255},
      {"auth OFF is not off", "AUTH_ENABLE=OFF\nNAME0=a\nPASSWD0=p\nLEVEL0=1\n", nullptr, nullptr,
       0, 0},
      {"auth on, no name",
       "AUTH_ENABLE=yes\n"
       "NAME0=a\nPASSWD0=p\nLEVEL0=1\n",
       nullptr, nullptr, 0, 0},
      {"no auth line, no name", kAdmin, nullptr, nullptr, -1, 0},
      {"empty name never matches a nameless user", "LEVEL0=3\nPASSWD0=\n", "", "", -1, 0},
      {"huge numbers saturate",
       "NAME99999999999999999999=a\nPASSWD99999999999999999999=p\n"
       "LEVEL99999999999999999999=99999999999\n",
       "a", "p", 0, 2147483647},
      {"empty text", "", "a", "p", -1, 0},
  };
  for (const Case& c : cases) {
    // -7 is a value no case expects, so a -1 result can be checked to leave the level untouched.
    int level = -7;
    EXPECT_EQ(CheckAccessLevelInText(c.text, c.user, c.password, &level), c.result) << c.what;
    EXPECT_EQ(level, c.result == 0 ? c.level : -7) << c.what;
  }
}

TEST(usersStore, ReadsTheUserFileOfTheSystemRoot) {
  g_root.write_users(kAdmin);
  SetAccessLevel(0);
  EXPECT_EQ(CheckAccessLevel("admin", "secret"), 0);
  EXPECT_EQ(GetAccessLevel(), 3);
  SetAccessLevel(0);
  EXPECT_EQ(CheckAccessLevel("admin", "wrong"), -1);
  EXPECT_EQ(GetAccessLevel(), 0);
}

TEST(usersStore, UnreadableFileAdmitsNobody) {
  g_root.write_users("AUTH_ENABLE=off\n");
  SetAccessLevel(0);
  EXPECT_EQ(CheckAccessLevel(nullptr, nullptr), 0);
  EXPECT_EQ(GetAccessLevel(), 255);
  g_root.remove_users();
  SetAccessLevel(0);
  // With the file gone the read fails and -1 comes back, although the last file switched
  // authentication off.
  EXPECT_EQ(CheckAccessLevel(nullptr, nullptr), -1);
  EXPECT_EQ(GetAccessLevel(), 0);
}

}  // namespace
