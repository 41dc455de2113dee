/*
 * Checks the pieces that turn the user store into the web server's files. The MD5 hashes are
 * tested against known digests, and the name filter against names that are accepted and refused.
 * make_web_files is tested for which users appear, when a login is asked for, what is refused, how
 * the path is quoted and which duplicate wins. The store's own level, listing and check functions
 * are also tested, so that the web files and webgate agree with the TCP roles.
 */
#include "tools/webusers/web_files.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/users/user_store.h"
#include "tools/webusers/md5.h"

namespace {

using webusers::make_web_files;

// 55 bytes still fit one 64-byte block with the 0x80 pad byte and the 8-byte length (55+1+8=64);
// 56 bytes push the length into a second block; 64 fill a block exactly, so padding starts a new
// one.
TEST(Md5, KnownDigestsAcrossBlockEdges) {
  const struct {
    std::string in;
    const char* hex;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
      {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
      {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
  };
  for (const auto& c : cases) EXPECT_EQ(webusers::md5_hex(c.in), c.hex) << c.in.size();
}

TEST(WebNames, OnlyNamesEveryReaderTakesAlike) {
  for (const char* good : {"admin", "a.b_c-d", "x@y+z", "A9"}) {
    EXPECT_TRUE(webusers::name_fits_web(good)) << good;
  }
  for (const char* bad :
       {"", "a:b", "a\nb", "a b", "a\"b", "../etc", "a;rm", "$(x)", "a\\b", "a/b", "é"}) {
    EXPECT_FALSE(webusers::name_fits_web(bad)) << bad;
  }
  EXPECT_FALSE(webusers::name_fits_web(std::string(65, 'a')));
}

TEST(WebFiles, UsersOfLevelOneAndUpWithTheirHashes) {
  const auto f = make_web_files(
      "AUTH_ENABLE=on\nNAME0=admin\nPASSWD0=secret\nLEVEL0=3\n"
      "NAME1=viewer\nPASSWD1=v\nLEVEL1=1\nNAME2=gone\nPASSWD2=g\nLEVEL2=0\n",
      "/r/etc/lighttpd/web-users.htdigest");
  // admin's line is pinned to a fixed digest so md5_hex is checked against a known value. "gone"
  // has level 0, and take_user adds only level 1 and up, so it has no line.
  EXPECT_EQ(f.users,
            "admin:deepvault:7cfebc1e92b1c24d89036bf3ce65274d\n"
            "viewer:deepvault:" +
                webusers::md5_hex("viewer:deepvault:v") + "\n");
  EXPECT_NE(f.auth_conf.find("auth.require"), std::string::npos);
  EXPECT_NE(f.auth_conf.find("\"/r/etc/lighttpd/web-users.htdigest\""), std::string::npos);
  EXPECT_TRUE(f.refused.empty());
}

TEST(WebFiles, LoginAsTheStoreDecides) {
  const struct {
    const char* what;
    const char* text;  // null: unreadable
    bool login;
  } cases[] = {
      {"unreadable store", nullptr, true},
      {"no AUTH_ENABLE line", "NAME0=a\nPASSWD0=b\nLEVEL0=1\n", true},
      {"off", "AUTH_ENABLE=off\nNAME0=a\nPASSWD0=b\nLEVEL0=1\n", false},
      {"no, quoted", "AUTH_ENABLE=\"no\"\n", false},
      {"first line decides", "AUTH_ENABLE=on\nAUTH_ENABLE=off\n", true},
      {"anything else", "AUTH_ENABLE=0\n", true},
  };
  for (const auto& c : cases) {
    const auto f = make_web_files(c.text, "/u");
    EXPECT_EQ(f.auth_conf.find("auth.require") != std::string::npos, c.login) << c.what;
    // Both cases mean no users in the file: an unreadable store never calls take_user, and an open
    // store makes make_web_files clear users.
    if (c.text == nullptr || !c.login) {
      EXPECT_EQ(f.users, "") << c.what;
    }
  }
}

TEST(WebFiles, NamesThatCannotStandInTheFilesAreLeftOut) {
  const auto f = make_web_files(
      "NAME0=a:b\nPASSWD0=x\nLEVEL0=3\nNAME1=../x\nPASSWD1=x\nLEVEL1=3\n"
      "NAME2=$(reboot)\nPASSWD2=x\nLEVEL2=3\nNAME3=ok\nPASSWD3=p:w\nLEVEL3=2\n",
      "/u");
  // A ':' in the password is harmless, since only its hash reaches the line; ':' in a name is
  // refused.
  EXPECT_EQ(f.users, "ok:deepvault:" + webusers::md5_hex("ok:deepvault:p:w") + "\n");
  ASSERT_EQ(f.refused.size(), 3u);
  EXPECT_EQ(f.refused[0], "a:b");
}

TEST(WebFiles, AFileQuotePathIsEscaped) {
  // quoted() puts a backslash before each '"' and '\', so /a"b\c must appear as "/a\"b\\c".
  const auto f = make_web_files("", "/a\"b\\c");
  EXPECT_NE(f.auth_conf.find("\"/a\\\"b\\\\c\""), std::string::npos);
}

TEST(WebFiles, ANameKeepsItsFirstPasswordAndLevel) {
  const auto f = make_web_files(
      "NAME0=Admin\nPASSWD0=one\nLEVEL0=2\nNAME1=admin\nPASSWD1=two\nLEVEL1=3\n", "/u");
  // Collect::already compares with strcasecmp, so the later "admin" is skipped and the first
  // spelling and password stay.
  EXPECT_EQ(f.users, "Admin:deepvault:" + webusers::md5_hex("Admin:deepvault:one") + "\n");
}

// The level another checker's verified user is given, as the TCP roles give it.
TEST(UserLevel, AsTheStoreAdmits) {
  const char* store =
      "AUTH_ENABLE=on\nNAME0=admin\nPASSWD0=s\nLEVEL0=3\n"
      "NAME1=arch\nPASSWD1=s\nLEVEL1=2\nNAME2=low\nPASSWD2=s\nLEVEL2=0\n";
  const struct {
    const char* text;
    const char* name;
    int level;
  } cases[] = {
      {store, "admin", 3},
      {store, "ADMIN", 3},
      {store, "arch", 2},
      {store, "low", 0},
      {store, "nobody", 0},
      {store, nullptr, 0},
      {"AUTH_ENABLE=off\n", nullptr, USER_LEVEL_ALL},
      {"AUTH_ENABLE=off\n", "x", USER_LEVEL_ALL},
  };
  // An open store gives USER_LEVEL_ALL whatever the name, even none.
  for (const auto& c : cases) {
    EXPECT_EQ(UserLevelInText(c.text, c.name), c.level) << (c.name ? c.name : "(none)");
  }
  // A null store text gives -1.
  EXPECT_EQ(UserLevelInText(nullptr, "admin"), -1);
  EXPECT_EQ(LevelHidesPrivate(2), 1);
  EXPECT_EQ(LevelHidesPrivate(3), 0);
}

// Every pair the listing hands out is one the TCP check admits with that level.
TEST(ListUsers, AgreesWithTheTcpCheck) {
  const char* store = "NAXQ8=o\nQGVTY3=7\nBNTPQQ5=y\nILGD6=d\nDDXPWV5=e\nACMLQ0=1\nZINAF6=1\n";
  struct Seen {
    const char* text;
    int count = 0;
  } seen{store};
  ListUsersInText(
      store,
      [](const char* name, const char* password, int level, void* ctx) {
        auto* s = static_cast<Seen*>(ctx);
        int tcp = -7;
        EXPECT_EQ(CheckAccessLevelInText(s->text, name, password, &tcp), 0) << name;
        EXPECT_LE(tcp, level) << name;
        ++s->count;
      },
      &seen);
  // The store has only two names, so three or more calls mean some name is handed out more than
  // once.
  EXPECT_GE(seen.count, 3);
}

}  // namespace
