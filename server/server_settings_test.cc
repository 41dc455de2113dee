/*
 * Table tests for two settings helpers: client_limit, which combines a maxclients setting with a
 * listen backlog, and config_path_from_args, which picks the configuration path from the command
 * line. Each row runs in a loop and reports its inputs on failure.
 */
#include "server/server_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dv::server {
namespace {

// The rows show the rule: a positive maxclients is capped at 256 and at a positive backlog (300
// with 1024 gives 256, with 128 gives 128). Zero or negative takes the backlog instead, and with
// no backlog either the result is 10.
TEST(serverSettings, ClientLimitFollowsTheBacklogAndTheSlots) {
  const struct {
    int maxclients, backlog, limit;
  } cases[] = {
      {10, 256, 10},  {0, 256, 256}, {-3, 128, 128},   {300, 128, 128}, {300, 1024, 256},
      {300, -1, 256}, {0, -1, 10},   {256, 4096, 256}, {1, 1, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(client_limit(c.maxclients, c.backlog), c.limit)
        << c.maxclients << " with backlog " << c.backlog;
  }
}

// Only argv[1] counts: a --configfile after "-x" is ignored, and an empty one keeps the default. A
// 300-byte path is cut to 255 bytes, "/" plus 254.
TEST(serverSettings, ConfigPathComesOnlyFromTheFirstArgument) {
  const struct {
    std::vector<std::string> args;
    std::string path;
  } cases[] = {
      {{"video.online"}, "/etc/streams.ini"},
      {{"video.online", "--configfile=/etc/other.ini"}, "/etc/other.ini"},
      {{"video.online", "--configfile="}, "/etc/streams.ini"},
      {{"video.online", "-x", "--configfile=/etc/other.ini"}, "/etc/streams.ini"},
      {{"video.online", "--configfile=/" + std::string(300, 'a')}, "/" + std::string(254, 'a')},
  };
  for (const auto& c : cases) {
    std::vector<char*> argv;
    // The pointers go into the case's strings, which outlive the call; the const_cast only matches
    // the char** parameter.
    for (const std::string& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
    EXPECT_EQ(config_path_from_args(static_cast<int>(argv.size()), argv.data()), c.path);
  }
}

}  // namespace
}  // namespace dv::server
