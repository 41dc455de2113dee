/*
 * Turns dvclient's argv into ClientOptions in one pass, then settles the role and port. Each
 * recognised option is handled here. Anything else is offered first to parse_archive_option and
 * then to parse_setup_option, and either may consume later arguments by moving i. The first bare
 * word becomes the host. After the loop, a role byte may pick the role, and an archive or setup
 * command defaults or checks the role and receives the shared timeout, seconds and output
 * directory. The port falls back to 5049 with a role byte, or to the role's own port otherwise.
 */
#include "tools/dvclient/client_options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct RoleName {
  const char* name;
  int port;
};
// role_default_port searches this table. A name missing from it yields port 0, which is how --role
// rejects an unknown role.
constexpr RoleName kRoles[] = {
    {"video.online", 5050}, {"video.archive", 5052}, {"video.events", 5056},
    {"net.setup", 5054},    {"jpeg.stream", 5060},
};
// This port is used whenever a role byte is sent and no -P was given.
constexpr int kAllInOnePort = 5049;

// The whole string must be a decimal number within lo..hi inclusive. errno catches strtol
// overflow, and *end catches trailing text. For example, "70000" fails the 1..65535 port range and
// "12x" fails at the 'x'.
bool to_int(const char* s, long lo, long hi, int* out) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(s, &end, 10);
  if (end == s || *end != '\0' || errno != 0 || v < lo || v > hi) return false;
  *out = static_cast<int>(v);
  return true;
}

// !(v >= 0) refuses both negatives and NaN. Zero passes here, so --timeout rejects it separately.
bool to_seconds(const char* s, double* out) {
  char* end = nullptr;
  double v = std::strtod(s, &end);
  if (end == s || *end != '\0' || !(v >= 0) || v > 1e6) return false;
  *out = v;
  return true;
}

}  // namespace

int role_default_port(const std::string& role) {
  for (const RoleName& r : kRoles) {
    if (role == r.name) return r.port;
  }
  return 0;
}

// Bytes 1 and 10 both mean video.online. Any other unlisted byte, such as 5, gives "", which
// leaves the role as it was.
std::string role_of_byte(int byte) {
  switch (byte) {
    case 1:
    case 10:
      return "video.online";
    case 2:
      return "video.archive";
    case 3:
      return "video.events";
    case 4:
      return "net.setup";
    case 6:
      return "jpeg.stream";
    default:
      return "";
  }
}

bool parse_client_options(int argc, char** argv, ClientOptions* o, std::string* error) {
  bool role_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // value takes the next argument and advances i past it. When argv has none, the error names
    // the option that needed it.
    auto value = [&](const char** v) {
      if (i + 1 >= argc) {
        *error = a + " needs a value";
        return false;
      }
      *v = argv[++i];
      return true;
    };
    const char* v = nullptr;
    if (a == "-h" || a == "--help") {
      o->help = true;
    } else if (a == "-u" || a == "--user") {
      if (!value(&v)) return false;
      o->user = v;
    } else if (a == "-p" || a == "--password") {
      if (!value(&v)) return false;
      o->password = v;
    } else if (a == "-P" || a == "--port") {
      if (!value(&v)) return false;
      if (!to_int(v, 1, 65535, &o->port)) {
        *error = std::string("bad port '") + v + "'";
        return false;
      }
    } else if (a == "--role") {
      if (!value(&v)) return false;
      if (role_default_port(v) == 0) {
        *error = std::string("unknown role '") + v +
                 "' (video.online, video.archive, video.events, net.setup, jpeg.stream)";
        return false;
      }
      o->role = v;
      role_given = true;
    } else if (a == "--role-byte") {
      if (!value(&v)) return false;
      if (!to_int(v, 0, 255, &o->role_byte)) {
        *error = std::string("bad role byte '") + v + "' (0..255)";
        return false;
      }
    } else if (a == "--timeout") {
      if (!value(&v)) return false;
      // to_seconds accepts 0, but a zero timeout is refused.
      if (!to_seconds(v, &o->timeout) || o->timeout <= 0) {
        *error = std::string("bad timeout '") + v + "'";
        return false;
      }
    } else if (a == "--out") {
      if (!value(&v)) return false;
      o->live.output_dir = v;
    } else if (a == "--seconds") {
      // --seconds and --out are stored in the live options. After the loop they are copied to the
      // archive options too.
      if (!value(&v)) return false;
      char* end = nullptr;
      o->live.seconds = std::strtod(v, &end);
      if (end == v || *end != '\0') {
        *error = std::string("bad seconds '") + v + "'";
        return false;
      }
    } else if (a == "--send") {
      if (!value(&v)) return false;
      o->live.commands.emplace_back(v);
    } else if (a == "--login-only") {
      o->login_only = true;
    } else if (a == "--no-digest") {
      o->live.print_digest = false;
    } else if (a == "--no-events") {
      o->live.print_events = false;
    } else if (int taken = parse_archive_option(argc, argv, &i, &o->archive, error); taken != 0) {
      if (taken < 0) return false;
    } else if (int steps = parse_setup_option(argc, argv, &i, &o->setup, error); steps != 0) {
      if (steps < 0) return false;
    } else if (!a.empty() && a[0] == '-') {
      *error = "unknown option " + a;
      return false;
    } else if (o->host.empty()) {
      o->host = a;
    } else {
      *error = "more than one host: " + o->host + " and " + a;
      return false;
    }
  }
  // --help succeeds without a host, so the caller can print the usage.
  if (o->help) return true;
  if (o->host.empty()) {
    *error = "no host given";
    return false;
  }
  // A role byte sets the role only without --role, and only when the byte maps to a role. For
  // example, --role jpeg.stream --role-byte 1 keeps jpeg.stream but still uses port 5049.
  if (o->role_byte >= 0 && !role_given) {
    const std::string r = role_of_byte(o->role_byte);
    if (!r.empty()) o->role = r;
  }
  if (o->archive.action != DvclientArchiveOptions::kNone) {
    // The archive role is the default only when neither --role nor --role-byte chose one. For
    // example, --role-byte 1 --span resolves to video.online and fails the check below.
    if (!role_given && o->role_byte < 0) o->role = "video.archive";
    if (o->role != "video.archive" && o->role != "video.events") {
      *error = "the archive commands need --role video.archive or video.events";
      return false;
    }
    // The copies are made after the loop, so the order of options on the line does not matter.
    o->archive.seconds = o->live.seconds;
    o->archive.output_dir = o->live.output_dir;
    o->archive.timeout = o->timeout;
  }
  if (!o->setup.steps.empty()) {
    if (!role_given && o->role_byte < 0) o->role = "net.setup";
    if (o->role != "net.setup") {
      *error = "the setup commands need --role net.setup";
      return false;
    }
    o->setup.timeout = o->timeout;
  }
  // port stays 0 only when -P was absent, because to_int refuses 0. Example: --role-byte 10 -P
  // 7000 keeps 7000.
  if (o->port == 0) o->port = o->role_byte >= 0 ? kAllInOnePort : role_default_port(o->role);
  return true;
}

// The full usage goes to stdout and the short form goes to stderr. %*s pads the second line with
// as many spaces as prog is long, so it lines up under the first.
void print_client_usage(const char* prog, bool full) {
  std::FILE* f = full ? stdout : stderr;
  std::fprintf(f,
               "usage: %s [-u USER] [-p PASSWORD] [-P PORT] [--role ROLE] [--role-byte N]\n"
               "       %*s [--timeout S] [--login-only] [live options] HOST\n",
               prog, static_cast<int>(std::strlen(prog)), "");
  if (!full) return;
  std::fprintf(f,
               "\nLogs in to a video.qvs role (LOGIN=/PASS= lines) and says whether the\n"
               "server granted or refused it; on video.online it goes on with the live video.\n"
               "\n"
               "  -u, --user USER        user name (default: none, as with authentication off)\n"
               "  -p, --password PASS    password\n"
               "  -P, --port PORT        TCP port (default: the role's, 5049 with --role-byte)\n"
               "  --role ROLE            video.online (default), video.archive, video.events,\n"
               "                         net.setup or jpeg.stream\n"
               "  --role-byte N          send byte N first, as all-in-one servers expect\n"
               "                         (1 online, 2 archive, 3 events, 4 setup, 6 jpeg,\n"
               "                         10 online index only); it also sets the role\n"
               "  --timeout S            seconds for the connection and each answer (15)\n"
               "  --login-only           stop after the answer to the login\n"
               "live options (video.online):\n"
               "  --out DIR              write each camera's stream into DIR (streamN.m4v or\n"
               "                         .mjpg) and each sound channel as streamN.wav\n"
               "  --seconds S            how long to receive (10; 0: until the server ends)\n"
               "  --send CMD             a stream command after the digest (repeatable)\n"
               "  --no-digest, --no-events  print less\n"
               "archive options (video.archive, video.events; TIME is dd/mm/yyyy,hh:mm:ss\n"
               "local time, or @seconds since 1970):\n"
               "  --files                the archive's sets and their spans\n"
               "  --span                 the first and the last position of the archive\n"
               "  --export TIME          the cameras from TIME for --seconds S into --out DIR\n"
               "                         (the same files as the live video)\n"
               "  --back TIME            step backwards from TIME, --groups N groups (10)\n"
               "  --events TIME TIME     the events of a period\n"
               "  --activity TIME TIME   the activity map of a period in --buckets N (100),\n"
               "                         also as a PNG with --png FILE\n"
               "setup options (net.setup, an administrator; run in the order given, each\n"
               "answer's data on standard output, its status on standard error):\n"
               "  --get NAME             config, md5, rs, timer, user, report, net, time,\n"
               "                         disk, soft or usb-info\n"
               "  --put NAME FILE        config, net, time, disk, rs, timer, user or soft\n"
               "                         from FILE (- for standard input)\n"
               "  --put-text NAME TEXT   the same with TEXT as the payload (NET_DAY=...)\n"
               "  --set SECTION KEY VALUE  change one key of the configuration file; the\n"
               "                         system restarts with it when the connection ends\n"
               "  --adjust CAM KEY N     brightness, contrast or saturation of camera 0..3\n"
               "  --do ACTION            reboot, format, format-usb, clear-emails,\n"
               "                         test-email, fix-settings or reset-settings\n"
               "  --install FILE         install a package file\n"
               "\n"
               "exit status: 0 granted, 1 refused, 2 server unreachable, 3 protocol error\n"
               "(closed early or unexpected bytes), 4 nothing archived for the request,\n"
               "5 a setup command answered ERROR, 6 the recorder is busy (no room for another\n"
               "live viewer; try again later), 64 bad command line\n"
               "See dvclient(1).\n");
}
