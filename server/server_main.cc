// video.qvs: the network server. The name it is started under chooses the
// role (links named video.online, video.archive, video.events, net.setup,
// jpeg.stream, all.in.one, all.in.one_custom, qvsget lead to one program).
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/inistore/ini_store.h"
#include "lib/platform/help.h"
#include "lib/platform/log.h"
#include "lib/platform/signals.h"
#include "lib/platform/timezone.h"
#include "server/accept_loop.h"
#include "server/role_services.h"
#include "server/server_context.h"
#include "server/server_signals.h"

namespace {

using dv::server::ServerContext;

constexpr const char* kVersion = "0.9.6";
constexpr const char* kBuildName =
    "deepvault (video.online, net.setup, video.archive, video.events, qvsget)";

int no_functionality(const ServerContext& ctx) {
  ConfigHandle* h = ConfigOpen(ctx.config_path.c_str(), 0);
  if (h == nullptr) {
    dv::log_msg("config file not accessable: \"%s\"\n", ctx.config_path.c_str());
    return 1;
  }
  // Looked up for the record only: no module type chooses a role.
  char module_type[256] = "";
  ConfigGetStr(h, module_type, ctx.log_ident, "module_type", sizeof module_type);
  ConfigClose(h);
  dv::log_msg(
      "sorry no functionality.\nYou can use me as \"video.online\" or \"video.archive\" or "
      "\"video.events\" or \"net.setup\" or \"jpeg.stream\".\n");
  dv::log_msg(
      "or name of module have same section in config file and type of module in section "
      "known.\n");
  return 1;
}

// Descriptors 0-2 on /dev/null: closed, the next socket would take their
// numbers and whatever writes to "standard error" would write to a client.
// A log that goes to standard error keeps it.
void detach_standard_streams() {
  const char* sink = std::getenv("DEEPVAULT_LOG");
  const bool keep_stderr = sink != nullptr && std::strcmp(sink, "stderr") == 0;
  int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  ::dup2(fd, 0);
  ::dup2(fd, 1);
  if (!keep_stderr) ::dup2(fd, 2);
  if (fd > 2) ::close(fd);
}

dv::server::ServiceContext listener_service_context(const ServerContext& ctx) {
  dv::server::ServiceContext c;
  c.config_path = ctx.config_path;
  c.program_name = ctx.program_name;
  c.role = ctx.role->role;
  c.argc = ctx.argc;
  c.argv = ctx.argv;
  c.stop = &dv::server::g_flags.stop;
  c.hangup = &dv::server::g_flags.hangup;
  return c;
}

// Every role reads local dates and times (the archive commands' arguments,
// qvsget's date keys, the setup service's clock): the zone comes from
// /etc/TZ, not from whoever started the program.
void read_tz() { dv::load_tz_logged(); }

}  // namespace

constexpr char kUsage[] =
    "usage: ROLE [--configfile=PATH]\n"
    "The network server. The name it is started under chooses its role (links to\n"
    "video.qvs): video.online (5050), video.archive (5052), video.events (5056),\n"
    "net.setup (5054), jpeg.stream (5060), all.in.one (5049), all.in.one_custom,\n"
    "and qvsget (a CGI program of the web server).\n"
    "  --configfile=PATH  the configuration (default /etc/streams.ini)\n"
    "  --help             this text\n"
    "See video.qvs(8).\n";

int main(int argc, char** argv) {
  using namespace dv::server;
  if (dv::help_asked(argc, argv)) return dv::print_usage(kUsage);
  install_server_signals();

  ServerContext ctx;
  ctx.argc = argc;
  ctx.argv = argv;
  ctx.program_name = argc > 0 && argv[0] != nullptr ? argv[0] : "video.qvs";
  ctx.log_ident = base_name(ctx.program_name);
  dv::log_open(ctx.log_ident, LOG_PID | LOG_ODELAY);
  if (dv::set_priority(5) != 0) dv::log_msg("Unable set priority(5)");
  dv::log_msg("v%s, (%s)\n", kVersion, kBuildName);

  ctx.config_path = config_path_from_args(argc, argv);
  dv::log_msg("config_path: %s\n", ctx.config_path.c_str());
  ctx.role = role_by_start_name(ctx.program_name);
  if (ctx.role == nullptr) return no_functionality(ctx);
  dv::log_msg("%s", ctx.role->start_line);
  read_tz();

  const Role role = ctx.role->role;
  if (role != kRoleQvsget) {
    ctx.settings = read_server_settings(ctx.config_path, ctx.log_ident, ctx.role->default_port);
    detach_standard_streams();
  }
  if (role == kRoleArchive || role == kRoleEvents || is_all_in_one(role)) {
    start_archive_list_manager(listener_service_context(ctx));
  }
  if (role == kRoleQvsget) return run_qvsget(listener_service_context(ctx));

  if (open_listener(&ctx) != 0) return 1;
  return run_accept_loop(&ctx);
}
