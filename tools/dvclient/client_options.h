// dvclient's command line.
#pragma once

#include <string>

#include "tools/dvclient/archive_client.h"
#include "tools/dvclient/live_client.h"
#include "tools/dvclient/setup_client.h"

// Exit codes of dvclient.
enum DvclientExit {
  kExitOk = 0,
  kExitRefused = 1,      // the server refused the login
  kExitUnreachable = 2,  // no connection to the server
  kExitProtocol = 3,     // the server closed early or sent unexpected bytes
  kExitNothing = 4,      // the archive holds nothing for the request
  kExitBusy = 6,         // the recorder had no room for another live viewer
  kExitUsage = 64,
};

struct ClientOptions {
  std::string host;
  int port = 0;  // 0: the role's port (all-in-one: 5049)
  std::string user;
  std::string password;
  std::string role = "video.online";  // what to speak after the login
  int role_byte = -1;                 // sent first when >= 0 (all-in-one servers)
  double timeout = 15;                // seconds for the connection and each answer
  bool login_only = false;            // stop after the login answer, even on video.online
  bool help = false;
  DvclientLiveOptions live;
  DvclientArchiveOptions archive;  // action kNone: no archive command
  DvclientSetupOptions setup;      // no steps: no setup command
};

// Parses argv; false with *error set for a bad command line.
bool parse_client_options(int argc, char** argv, ClientOptions* o, std::string* error);

void print_client_usage(const char* prog, bool full);

// The default port of a role name (video.online 5050, ...), 0 when unknown.
int role_default_port(const std::string& role);

// The role a role byte chooses ("video.online" for 1 and 10), "" when none.
std::string role_of_byte(int byte);
