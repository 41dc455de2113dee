/*
 * Checks the role lookups against their tables: start names matched by suffix with their default
 * ports, and client bytes with their section, log line and required access level.
 */
#include "server/server_roles.h"

#include <gtest/gtest.h>

namespace dv::server {
namespace {

TEST(serverRoles, StartNameChoosesTheRoleBySuffix) {
  const struct {
    const char* argv0;
    Role role;
    int port;
  } cases[] = {
      {"/usr/bin/video.online", kRoleOnline, 5050},
      {"video.archive", kRoleArchive, 5052},
      {"./my-video.events", kRoleEvents, 5056},
      {"/usr/bin/net.setup", kRoleSetup, 5054},
      {"jpeg.stream", kRoleJpegStream, 5060},
      {"/usr/bin/all.in.one", kRoleAllInOne, 5049},
      {"/usr/bin/all.in.one_custom", kRoleAllInOneCustom, 5048},
      {"/usr/local/www/cgi-bin/qvsget", kRoleQvsget, 0},
  };
  for (const auto& c : cases) {
    const RoleInfo* r = role_by_start_name(c.argv0);
    ASSERT_NE(r, nullptr) << c.argv0;
    EXPECT_EQ(r->role, c.role) << c.argv0;
    EXPECT_EQ(r->default_port, c.port) << c.argv0;
  }
  // A name with text after the suffix, an empty name, a cut-short suffix and the plain program
  // name all match nothing; "all.in.on" shows the whole suffix must match.
  for (const char* none : {"/usr/bin/video.qvs", "video.online.old", "", "all.in.on"}) {
    EXPECT_EQ(role_by_start_name(none), nullptr) << none;
  }
  EXPECT_EQ(role_by_start_name(nullptr), nullptr);
}

TEST(serverRoles, ClientByteChoosesTheRoleAndItsLevel) {
  const struct {
    int byte;
    const char* section;
    const char* line;
    int level;
  } cases[] = {
      {1, "video.online", "I act as video.online", 1},
      {2, "video.archive", "I act as video.archive", 2},
      {3, "video.events", "I act as video.events", 2},
      {4, "net.setup", "I act as net.setup", 3},
      {6, "jpeg.stream", "I act as jpeg.stream", 1},
      {10, "video.online", "I act as video.online", 1},
  };
  for (const auto& c : cases) {
    const RoleInfo* r = role_by_client_byte(c.byte);
    ASSERT_NE(r, nullptr) << c.byte;
    EXPECT_STREQ(r->name, c.section);
    EXPECT_STREQ(client_byte_line(c.byte), c.line);
    EXPECT_EQ(required_level(r->role), c.level);
    EXPECT_TRUE(level_admits(r->role, 255));
    // level_admits is tested at its edge: one below the needed level is refused, while 255 is
    // admitted for every role.
    EXPECT_FALSE(level_admits(r->role, c.level - 1));
  }
  // Bytes 7, 8 and 9 name roles that are in the start-name table yet no client byte; 0, 5, 11, 'L'
  // and 255 name no role at all.
  for (int byte : {0, 5, 7, 8, 9, 11, int{'L'}, 255}) {
    EXPECT_EQ(role_by_client_byte(byte), nullptr) << byte;
    EXPECT_EQ(client_byte_line(byte), nullptr) << byte;
  }
}

}  // namespace
}  // namespace dv::server
