#include <gtest/gtest.h>

#include <string>

#include "lib/users/user_store.h"
#include "rtspd/rtsp_users.h"

namespace dv::rtsp {
namespace {

std::string listed(const RtspLogins& l) {
  std::string out = l.auth_on ? "on" : "off";
  for (const RtspUser& u : l.users)
    out += " " + u.name + ":" + u.password + ":" + std::to_string(u.level);
  return out;
}

TEST(RtspLogins, AdmitExactlyWhomTheUserStoreAdmits) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"AUTH_ENABLE=yes\nNAME0=admin\nPASSWD0=admin\nLEVEL0=3\nNAME1=viewer\nPASSWD1=viewer\n"
       "LEVEL1=1\n",
       "on admin:admin:3 viewer:viewer:1"},
      {"AUTH_ENABLE=off\nNAME0=admin\nPASSWD0=admin\nLEVEL0=3\n", "off"},
      {"AUTH_ENABLE = 'no'\n", "off"},
      // Level 0 or below: no access. The store drops every further "=" of a
      // value, so only "pq" logs in.
      {"NAME0=a\nPASSWD0=x\nLEVEL0=0\nNAME1=b\nPASSWD1=p=q\nLEVEL1=2\n", "on b:pq:2"},
      // Lines of one user in any order, quoted values, CR LF line ends.
      {"LEVEL4=2\r\nPASSWD4=\"s e\"\r\nNAME4= 'Bob'\r\n", "on Bob:s e:2"},
      // A user without a NAME line of its own is nobody.
      {"NAME0=a\nPASSWD1=p\nLEVEL1=1\n", "on"},
      // The same name twice: the first one that the store admits.
      {"NAME0=x\nPASSWD0=1\nLEVEL0=1\nNAME1=X\nPASSWD1=2\nLEVEL1=3\n", "on x:1:1"},
      {"", "on"},
  };
  for (const Case& c : cases) {
    RtspLogins l = read_logins(c.text);
    EXPECT_EQ(listed(l), c.want) << c.text;
    for (const RtspUser& u : l.users) {
      int level = 0;
      ASSERT_EQ(CheckAccessLevelInText(c.text, u.name.c_str(), u.password.c_str(), &level), 0);
      EXPECT_EQ(level, u.level);
    }
  }
  EXPECT_EQ(listed(read_logins(nullptr)), "on");
}

}  // namespace
}  // namespace dv::rtsp
