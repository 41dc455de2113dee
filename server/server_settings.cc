/*
 * Builds a role's ServerSettings: the configuration path from argv[1], the section's port, ssl and
 * maxclients, and a client limit bounded by the kernel's SYN backlog. read_server_settings reads
 * the file first, then the backlog, then applies client_limit.
 */
#include "server/server_settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib/inistore/ini_store.h"
#include "lib/platform/log.h"
#include "lib/platform/sysroot.h"

namespace dv::server {
namespace {

constexpr const char* kConfigOption = "--configfile=";
constexpr size_t kMaxConfigPath = 255;
constexpr const char* kSynBacklogFile = "/proc/sys/net/ipv4/tcp_max_syn_backlog";

}  // namespace

std::string config_path_from_args(int argc, char** argv) {
  const size_t n = std::strlen(kConfigOption);
  if (argc > 1 && argv[1] != nullptr && std::strncmp(argv[1], kConfigOption, n) == 0 &&
      argv[1][n] != '\0') {
    // At most kMaxConfigPath bytes are kept; "--configfile=" with nothing after it gives the
    // default.
    return std::string(argv[1] + n).substr(0, kMaxConfigPath);
  }
  return kDefaultConfigPath;
}

int client_limit(int maxclients, int syn_backlog) {
  int limit = maxclients;
  // For example, maxclients 500 with backlog 128 gives 128; maxclients 0 with backlog 128 gives
  // 128; maxclients 300 with no backlog (-1) stays 300, then the kChildSlots cap makes it 256.
  if (syn_backlog > 0 && (limit <= 0 || limit > syn_backlog)) limit = syn_backlog;
  // Without a backlog to fall back on, a limit of 0 would refuse every client.
  if (limit <= 0) limit = kDefaultMaxClients;
  if (limit > kChildSlots) limit = kChildSlots;
  return limit;
}

int read_syn_backlog(int* value) {
  const std::string path = dv::sys_path(kSynBacklogFile);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[32];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  // errno is saved before close, which may change it, so a failed read reports its own error.
  int saved = errno;
  ::close(fd);
  if (n < 0) {
    errno = saved;
    return -1;
  }
  buf[n] = '\0';
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(buf, &end, 10);
  // Refuses text without digits, overflow, zero or less, values beyond int, and anything after the
  // number but one newline.
  if (end == buf || errno != 0 || v <= 0 || v > 0x7fffffff || (*end != '\0' && *end != '\n')) {
    errno = EINVAL;
    return -1;
  }
  *value = static_cast<int>(v);
  return 0;
}

ServerSettings read_server_settings(const std::string& config_path, const char* section,
                                    int default_port) {
  ServerSettings s;
  dv::log_msg("Sector = %s", section);
  ConfigHandle* h = ConfigOpen(config_path.c_str(), 0);
  if (h != nullptr) {
    s.port = default_port;
    int32_t v = 0;
    if (ConfigGetInt(h, &v, section, "maxclients") == 0) s.maxclients = v;
    if (ConfigGetInt(h, &v, section, "ssl") == 0) s.ssl = v;
    if (ConfigGetInt(h, &v, section, "port") == 0) s.port = v;
    ConfigClose(h);
  }
  dv::log_msg("port: %d", s.port);
  dv::log_msg("ssl: %d", s.ssl);
  dv::log_msg("maxclients: %d", s.maxclients);
  if (s.port <= 0 || s.port > 65535) {
    const int fallback = default_port > 0 ? default_port : 5050;
    dv::log_msg("port %d is out of range, using %d", s.port, fallback);
    s.port = fallback;
  }
  int backlog = -1;
  if (read_syn_backlog(&backlog) != 0) {
    dv::log_msg("sysctl: tcp_max_syn_backlog : error: %s\n", std::strerror(errno));
    backlog = -1;
  }
  const int limit = client_limit(s.maxclients, backlog);
  // Logged only when the limit is neither the configured value nor the backlog, that is, when it
  // was capped at kChildSlots or replaced by the default.
  if (limit != s.maxclients && limit != backlog) {
    if (s.maxclients > kChildSlots) {
      dv::log_msg("maxclients %d is beyond the %d client slots, using %d", s.maxclients,
                  kChildSlots, limit);
    } else {
      dv::log_msg("maxclients %d admits no client, using %d", s.maxclients, limit);
    }
  }
  s.maxclients = limit;
  return s;
}

}  // namespace dv::server
