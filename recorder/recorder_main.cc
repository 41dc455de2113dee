// recorder: writes the archive (see recorder.h).
//
//   recorder [-p dir] [-s size] [-h 0|1] [-m 0|1] [-i 0|1] [-n value]
//
// Runs in the foreground until SIGTERM, SIGINT or SIGQUIT; SIGHUP reloads.
// --help prints the usage; an unknown option or one without its value is
// refused before anything starts (exit status 2).
// Exit status 0 after an orderly stop (on_exit runs), 255 after a failure
// (on_error runs).
#include <syslog.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "lib/hubclient/hub_running.h"
#include "lib/platform/log.h"
#include "lib/reccore/reccore.h"
#include "lib/settings/settings_table.h"
#include "recorder/recorder.h"

// The recorder's defaults are those of the key table.
static_assert(REC_DEFAULT_MAX == dv::cfg::kSaverMaxisize.def);
static_assert(REC_SAFE_START_IVAL == dv::cfg::kSaverSafeStartIval.def);
static_assert(REC_SAFE_STOP_IVAL == dv::cfg::kSaverSafeStopIval.def);

namespace {

const char* base_name(const char* path) {
  if (path == nullptr) return "recorder";
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

}  // namespace

int main(int argc, char** argv) {
  const char* prog = base_name(argc > 0 ? argv[0] : nullptr);
  // The options are read again at every configuration read; here they are
  // only checked, before anything starts.
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0)) {
    rec_usage(prog, stdout);
    return 0;
  }
  std::string complaint;
  if (rec_check_options(argc, argv, &complaint) != 0) {
    std::fprintf(stderr, "%s: %s\n", prog, complaint.c_str());
    rec_usage(prog, stderr);
    return 2;
  }
  // Said before the framework starts (it logs the failure its own way).
  hub_require_running(prog);
  dv::log_open(prog, LOG_NDELAY | LOG_NOWAIT);
  RecorderState* gv = new (std::nothrow) RecorderState;
  if (gv == nullptr) {
    dv::log_msg("gv->malloc error\n");
    return -1;
  }
  gv->max_size = REC_DEFAULT_MAX;
  gv->argc = argc;
  gv->argv = argv;

  SaverCallbacks cb;
  std::memset(&cb, 0, sizeof cb);
  cb.user = gv;
  cb.OnConfigReload = OnConfigReload;
  cb.FileCloseCheck = FileCloseCheck;
  cb.BeforeSaveGOPData = BeforeSaveGOPData;
  cb.CalcActivAndEvents = CalcActivAndEvents;
  cb.SaveBlock = SaveBlock;
  cb.AfterSaveGOPData = AfterSaveGOPData;
  cb.SyncFiles = SyncFiles;
  cb.SaveAllData = SaveAllData;
  cb.CloseFiles = CloseFiles;

  int result = DoRecCore(argc, argv, &cb, 1);

  if (result != 0) {
    rec_run_hook(gv->on_error, "On error execute '%s'\n");
  } else {
    rec_run_hook(gv->on_exit, "On exit execute '%s'\n");
  }
  dv::log_close();
  delete gv;
  return result;
}
