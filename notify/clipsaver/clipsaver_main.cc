// clipsaver: records the alarm clips and descriptors that postwarden mails
// (see clipsaver.h).
//
//   clipsaver        (no options; --help prints the usage)
//
// Runs in the foreground until SIGTERM, SIGINT or SIGQUIT; SIGHUP reads the
// settings again. Exit status 0 after an orderly stop, 255 after a failure.
#include <syslog.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "lib/hubclient/hub_running.h"
#include "lib/platform/log.h"
#include "lib/reccore/reccore.h"
#include "notify/clipsaver/clipsaver.h"

namespace {

void usage(std::FILE* out) {
  std::fputs(
      "usage: clipsaver\n"
      "  Records the alarm clips (AVI) and descriptors that postwarden mails;\n"
      "  settings in /etc/streams.ini ([smtp_mail], [rsconfig]). No options.\n"
      "See clipsaver(8).\n",
      out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--help") == 0) {
    usage(stdout);
    return 0;
  }
  // Refused before anything starts: the program takes no options.
  if (argc > 1) {
    std::fprintf(stderr, "clipsaver: unknown option '%s'\n", argv[1]);
    usage(stderr);
    return 2;
  }
  hub_require_running("clipsaver");
  dv::log_open("clipsaver", LOG_NDELAY | LOG_NOWAIT);
  ClipSaverState* gv = new (std::nothrow) ClipSaverState;
  if (gv == nullptr) {
    dv::log_msg("gv->malloc error\n");
    return -1;
  }

  SaverCallbacks cb;
  std::memset(&cb, 0, sizeof cb);
  cb.user = gv;
  cb.OnConfigReload = OnConfigReload;
  cb.BeforeSaveGOPData = BeforeSaveGOPData;
  cb.SaveBlock = SaveBlock;
  cb.CloseVids = CloseVids;
  cb.AfterSaveGOPData = AfterSaveGOPData;
  cb.CloseFiles = CloseFiles;
  cb.BeforeAchtungLogic = BeforeAchtungLogic;
  cb.AfterAchtungLogic = AfterAchtungLogic;
  cb.VidsAchtung = VidsAchtung;
  cb.VidsRSAchtung = VidsRSAchtung;
  cb.VidsCommonAchtung = VidsCommonAchtung;

  int result = DoRecCore(argc, argv, &cb, 0);
  dv::log_close();
  delete gv;
  return result;
}
