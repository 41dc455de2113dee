// The settings of one role's section of the configuration file: port, ssl and
// the number of clients served at once.
#pragma once

#include <string>

namespace dv::server {

// Children the parent keeps track of; the client limit never exceeds it.
constexpr int kChildSlots = 256;
constexpr int kDefaultMaxClients = 10;
constexpr const char* kDefaultConfigPath = "/etc/streams.ini";

struct ServerSettings {
  int port = 5050;
  int ssl = 0;
  int maxclients = kDefaultMaxClients;
};

// The configuration path: the rest of argv[1] when it begins with
// "--configfile=" and the rest is not empty (at most 255 bytes), else the
// default. Only argv[1] is looked at.
std::string config_path_from_args(int argc, char** argv);

// The client limit from the configured maxclients and the kernel's
// tcp_max_syn_backlog (negative when it could not be read): a limit of 0 or
// less, or above the backlog, becomes the backlog; the result is at least 1
// and at most kChildSlots.
int client_limit(int maxclients, int syn_backlog);

// net.ipv4.tcp_max_syn_backlog as /proc/sys (under the system root) shows it.
// 0, or -1 with errno (EINVAL for a value that is not a positive number).
int read_syn_backlog(int* value);

// Reads maxclients, ssl and port of the section (logging "Sector = ...",
// the three values and a failed backlog read) and applies client_limit.
// Missing keys keep their defaults (default_port for the port); a file that
// cannot be opened gives port 5050, ssl 0, maxclients 10.
ServerSettings read_server_settings(const std::string& config_path, const char* section,
                                    int default_port);

}  // namespace dv::server
