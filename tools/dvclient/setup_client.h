// The setup half of dvclient, for net.setup: reads and replaces the
// configuration files and the flat settings, changes one key of the
// configuration file in place, adjusts the cameras' picture and runs the
// maintenance commands, printing each answer.
#pragma once

#include <string>
#include <vector>

struct DvclientSetupStep {
  enum Kind { kGet, kPut, kPutText, kSet, kAdjust, kDo, kInstall };
  Kind kind = kGet;
  std::string what;  // kGet/kPut/kPutText: a file or group name; kDo: an action
  std::string arg;   // kPut/kInstall: a file ("-" standard input); kPutText: the text
  std::string section, key, value;  // kSet; kAdjust uses section as the camera number
};

struct DvclientSetupOptions {
  std::vector<DvclientSetupStep> steps;
  double timeout = 15;  // seconds for each answer
};

// Exit code when the server answered a step with ERROR.
constexpr int kExitSetupError = 5;

// Reads a setup option at argv[*i] (taking its values, *i moves past them).
// 1: taken, 0: not a setup option, -1: bad value (*error says why).
int parse_setup_option(int argc, char** argv, int* i, DvclientSetupOptions* o, std::string* error);

// The command line of a GET or PUT of a name ("config" -> "GET CONFIG",
// "net" -> "PUT NET CONFIG"), "" for an unknown name.
std::string setup_get_command(const std::string& what);
std::string setup_put_command(const std::string& what);
// The command line of a maintenance action ("reboot" -> "DO REBOOT").
std::string setup_do_command(const std::string& action);

// The configuration text with key of section set to value: the key's line
// replaced by "key = value", or a new line after the section header; false
// when the section is missing.
bool set_ini_value(std::string* text, const std::string& section, const std::string& key,
                   const std::string& value);

// Runs the steps over a connection whose login was granted. 0, 3 (protocol:
// no answer, unexpected bytes) or kExitSetupError.
int dvclient_setup(int fd, const DvclientSetupOptions& o);

// One answer: "LENGTH=<n>\r\n" then n bytes ending in the status line.
// Splits a complete answer's body into data and status; false when the body
// is not a proper answer.
bool split_setup_answer(const std::string& body, std::string* data, std::string* status);
