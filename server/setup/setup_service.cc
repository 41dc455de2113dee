// One setup connection. The services (hub, capture, recorders, servers) are
// stopped before the first change and started again when the connection
// ends, whatever way it ends, so that every daemon reads the new files from
// their start. A connection that has begun to receive a change holds the
// setup semaphore until its end; the kernel undoes the hold if the process
// dies, so a crashed connection never blocks the ones after it.
#include "server/setup/setup_service.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/sem.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "lib/inistore/ini_store.h"
#include "lib/platform/exec.h"
#include "lib/platform/log.h"
#include "lib/platform/sysroot.h"
#include "server/setup/setup_exec.h"
#include "server/setup/setup_io.h"
#include "server/setup/setup_maintenance.h"
#include "server/setup/setup_protocol.h"
#include "server/setup/setup_settings.h"
#include "server/socket_io.h"

namespace dv::setup {
namespace {

// Silences both output streams of a shell line.
const char* const kQuiet = " 1>/dev/null 2>/dev/null";

// Builds a shell line from the resolved program, its arguments and kQuiet. The arguments go in
// unquoted, and every caller here passes fixed words or a process id.
std::string script(const char* logical, const std::string& args) {
  return dv::command_word(logical) + " " + args + kQuiet;
}

// State of one connection: the receiver, whether services were stopped, whether settings changed,
// and whether this connection holds the semaphore. end() undoes each of these.
class Session {
 public:
  // The change message is read before any request, so it is ready for the first transfer.
  Session(int fd, const SetupParams& p) {
    conn_.fd = fd;
    conn_.stop = p.stop;
    settings_.config_path = p.config_path;
    read_hook_text();
  }

  void run();

 private:
  // The stop flag is shared with the caller, and a null pointer means the session is never asked
  // to stop.
  bool stopped() const { return conn_.stop != nullptr && *conn_.stop; }
  void read_hook_text();
  void open_semaphore();
  void raise_semaphore();
  void stop_services();
  void end();
  // false: the connection ends.
  bool act(const Event& ev);
  void run_command_line(Command c);
  void run_transfer(const Event& ev, std::string& payload);
  void send_group(int rc, const std::string& text, const char* failure);

  Conn conn_;
  SettingsContext settings_;
  CommandReceiver rx_;
  UsbFormat usb_;
  // Message posted before each change; it is sent only when the config held one.
  std::string changed_common_;
  bool have_changed_common_ = false;
  bool services_running_ = true;
  bool settings_changed_ = false;
  bool sem_raised_ = false;
  int semid_ = -1;
};

// Reads at most 84 characters of changed_common from the net.setup section. A missing config or
// key leaves have_changed_common_ false.
void Session::read_hook_text() {
  ConfigHandle* h = ConfigOpen(settings_.config_path.c_str(), 0);
  if (h == nullptr) return;
  char text[85] = {0};
  if (ConfigGetStr(h, text, "net.setup", "changed_common", sizeof text) == CONFIG_OK) {
    changed_common_ = text;
    have_changed_common_ = true;
  }
  // The other change texts belong to the same set; the connection posts
  // the common one.
  static const char* const kOthers[] = {"changed_net",        "changed_time", "changed_timer",
                                        "changed_soft",       "changed_disk", "changed_user",
                                        "reboot_after_change"};
  for (const char* key : kOthers) ConfigGetStr(h, text, "net.setup", key, sizeof text);
  ConfigClose(h);
}

// Creates or opens the single semaphore and waits until its count is 0, that is, until no other
// connection holds a change. An interrupted wait resumes unless the session was asked to stop. Any
// other failure is logged, and the session then goes on without waiting.
void Session::open_semaphore() {
  semid_ = semget(kSetupSemKey, 1, IPC_CREAT | 0600);
  if (semid_ < 0) {
    dv::log_msg("Serious error! Can't create semeaphore");
    return;
  }
  sembuf wait_zero = {0, 0, 0};
  for (;;) {
    if (semop(semid_, &wait_zero, 1) == 0) return;
    if (errno == EINTR && !stopped()) continue;
    dv::log_msg("Error with semaphore (wait for 0).");
    return;
  }
}

// Raises the count at most once per connection. SEM_UNDO lets the kernel drop the hold if the
// process dies. Without a semaphore the raise is skipped.
void Session::raise_semaphore() {
  if (sem_raised_ || semid_ < 0) return;
  sembuf up = {0, 1, SEM_UNDO};
  if (semop(semid_, &up, 1) != 0) {
    dv::log_msg("Error with semaphore (raise).");
    return;
  }
  sem_raised_ = true;
}

// Stops video, then camtap, then memhub, each within kServiceSeconds, then runs dogctl with "1
// 600". Only the first call per connection does this.
void Session::stop_services() {
  if (!services_running_) return;
  dv::log_msg("stop memhub, camtap, etc.");
  run_command(script("/etc/init.d/video.sh", "stop " + std::to_string(getpid())), kServiceSeconds);
  run_command(script("/etc/init.d/camtap.sh", "stop"), kServiceSeconds);
  run_command(script("/etc/init.d/memhub.sh", "stop"), kServiceSeconds);
  run_command(script("/usr/bin/dogctl", "1 600"));
  services_running_ = false;
}

// Undoes the connection's effects in order: flush files, save settings if a change was announced,
// and restart services in the reverse of their stop order. It then waits for a USB format and
// lowers the semaphore last, so the next connection proceeds only after all of this.
void Session::end() {
  sync();
  sync();
  if (settings_changed_) run_command(script("/sbin/settings.sh", "save"));
  if (!services_running_) {
    dv::log_msg("start memhub, camtap, etc.");
    run_command(script("/etc/init.d/memhub.sh", "start"), kServiceSeconds);
    run_command(script("/etc/init.d/camtap.sh", "start"), kServiceSeconds);
    run_command(script("/etc/init.d/video.sh", "start"), kServiceSeconds);
  }
  usb_.finish();
  if (sem_raised_) {
    // IPC_NOWAIT keeps a lowering that can't proceed from blocking the connection's end.
    sembuf down = {0, -1, SEM_UNDO | IPC_NOWAIT};
    if (semop(semid_, &down, 1) != 0) dv::log_msg("Error with semaphore (lower).");
    sem_raised_ = false;
  }
}

// rc 0 sends text with an OK answer; any other rc sends an error with the given failure text.
void Session::send_group(int rc, const std::string& text, const char* failure) {
  SendAnswer(conn_, text, rc == 0 ? kAnswerOk : kAnswerError, nullptr, rc == 0 ? nullptr : failure);
}

void Session::run_command_line(Command c) {
  switch (c) {
    case Command::kGetConfig:
      SendFile(conn_, settings_.config_path, "Can't process GET CONFIG command.");
      break;
    case Command::kGetMd5OfConfig:
      SendFile(conn_, settings_.config_path + ".md5", "Can't process GET MD5 OF CONFIG command.");
      break;
    case Command::kGetRsConfig:
      SendFile(conn_, "/etc/rsconfig.ini", "Can't process GET RS CONFIG command.");
      break;
    case Command::kGetTimerConfig:
      SendFile(conn_, "/etc/timer.ini", "Can't process GET TIMER CONFIG command.");
      break;
    case Command::kGetUserConfig:
      SendFile(conn_, "/etc/user.cfg", "Can't process GET USER CONFIG command.");
      break;
    case Command::kGetReport: {
      // The process id in the name keeps concurrent connections from sharing one report file.
      std::string report = "/tmp/report_" + std::to_string(getpid());
      const std::string real = dv::sys_path(report);
      // The output path is quoted because it passes through a shell.
      run_command(dv::command_word("/usr/local/www/cgi-bin/snapshot.sh") + " 1>" +
                  dv::shell_quote(real) + " 2>/dev/null");
      // The report file is gone before the answer goes out.
      std::string text;
      int rc = ReadFileToBuf(report, &text);
      ::unlink(real.c_str());
      send_group(rc, rc == 0 ? text : "", "Can't process GET REPORT command.");
      break;
    }
    case Command::kResetSettings:
      // Services stay stopped until the connection ends, so the reset files are read when they
      // start again.
      stop_services();
      run_command(script("/sbin/settings.sh", "reset"));
      SendAnswer(conn_, "", kAnswerOk);
      break;
    case Command::kGetNetConfig: {
      std::string text;
      int rc = GetNetConfig(settings_, &text);
      send_group(rc, text, "Can't process GET NET CONFIG command.");
      break;
    }
    case Command::kGetTimeConfig: {
      std::string text;
      int rc = GetTimeConfig(settings_, &text);
      send_group(rc, text, "Can't process GET TIME CONFIG command.");
      break;
    }
    case Command::kGetDiskConfig: {
      std::string text;
      int rc = GetDiskConfig(settings_, &text);
      send_group(rc, text, "Can't process GET DISK CONFIG command.");
      break;
    }
    case Command::kGetSoftConfig: {
      std::string text;
      // A failure or an empty text gives the error answer.
      if (LoadAndPrepareSoftConfig(&text) != 0) text.clear();
      send_group(text.empty() ? -1 : 0, text, "Can't process GET SOFT CONFIG command.");
      break;
    }
    case Command::kDoFormat:
      send_group(StartDiscFormat(), "", "Can't process DO FORMAT command.");
      break;
    case Command::kDoFormatUsb:
      send_group(usb_.start(), "", "Can't process DO FORMAT USB command.");
      break;
    case Command::kGetFormatUsbInfo: {
      std::string text;
      // 1 sends the new output with a formatting answer, and 0 reports the format complete.
      int rc = usb_.info(&text);
      if (rc == 1) {
        SendAnswer(conn_, text, kAnswerFormatting);
      } else if (rc == 0) {
        SendAnswer(conn_, "", kAnswerComplete);
      } else {
        SendAnswer(conn_, "", kAnswerError, nullptr, "Can't process GET FORMAT USB INFO command.");
      }
      break;
    }
    case Command::kDoReboot:
      // The platform's shutdown-and-restart; the device goes down without
      // an answer.
      run_command("stop 1>/dev/null 2>/dev/null");
      break;
    case Command::kDoClearEmails:
      run_command("rm -f " + dv::shell_quote(dv::sys_path("/mnt/disc/mailstorage")) + "/*" +
                  kQuiet);
      SendAnswer(conn_, "", kAnswerOk);
      break;
    case Command::kSendTestEmail:
      // The answer is OK whatever the mail script returned.
      send_test_email(settings_.config_path);
      SendAnswer(conn_, "", kAnswerOk);
      break;
    case Command::kFixSettings:
      run_command(script("/sbin/settings.sh", "fix"));
      SendAnswer(conn_, "", kAnswerOk);
      break;
    default:
      break;
  }
}

void Session::run_transfer(const Event& ev, std::string& payload) {
  // Every transfer except ADJUST VIDEO first posts the change message and stops the services.
  // Picture values go straight to the running cameras.
  if (ev.code != kXferAdjustVideo) {
    if (have_changed_common_) {
      run_program({"msgsend", "-n", "255", "-a", "-s", changed_common_});
    } else {
      dv::log_msg("Error: msg is NULL");
    }
    stop_services();
  }
  int rc = 0;
  switch (ev.code) {
    case kXferConfig:
      rc = WriteBufToFile(settings_.config_path, payload);
      break;
    case kXferRs:
      rc = WriteBufToFile("/etc/rsconfig.ini", payload);
      break;
    case kXferTimer:
      rc = WriteBufToFile("/etc/timer.ini", payload);
      break;
    case kXferUser:
      rc = WriteBufToFile("/etc/user.cfg", payload);
      // The web server's login follows the store at once.
      if (rc == 0) run_program({"webusers", "--reload"});
      break;
    case kXferNet:
    case kXferTime:
    case kXferSoft:
    case kXferDisk:
      // These four go to SaveConfig with their transfer code.
      rc = SaveConfig(settings_, payload, ev.code);
      break;
    case kXferAdjustVideo:
      rc = AdjustVideo(payload);
      break;
    case kXferInstallDeb:
      // Returns before the shared answer because InstallPackage sends its own.
      InstallPackage(conn_, payload);  // answers by itself
      return;
    default:
      rc = -1;
      break;
  }
  SendAnswer(conn_, "", rc == 0 ? kAnswerOk : kAnswerError);
}

bool Session::act(const Event& ev) {
  switch (ev.type) {
    case Event::kNothing:
      return true;
    case Event::kCommand:
      // Every recognized command line records its time in the settings context.
      settings_.command_time = time(nullptr);
      if (ev.code >= 0) {
        // The change is marked on the command line itself, before any payload. So even a transfer
        // later dropped by LENGTH=0 or refused still leads to a save at the end.
        if (ev.code != kXferAdjustVideo) settings_changed_ = true;
      } else {
        run_command_line(ev.command);
      }
      return true;
    case Event::kPayloadStart:
      // The semaphore is taken only once a payload is really coming.
      raise_semaphore();
      return true;
    case Event::kLengthDropped:
      return true;
    case Event::kLengthRefused:
      // A refused length ends the connection after the error answer.
      SendAnswer(conn_, "", kAnswerError, nullptr, "Refused a payload length.");
      return false;
    case Event::kPayloadDone:
      run_transfer(ev, rx_.payload());
      // A payload of up to 64 MiB is cleared, and its memory is asked back at once rather than
      // held until the next transfer.
      rx_.payload().clear();
      rx_.payload().shrink_to_fit();
      return true;
  }
  return true;
}

void Session::run() {
  // Nothing is read until no other connection holds a change.
  open_semaphore();
  char buf[4096];
  bool go_on = true;
  while (go_on && !stopped()) {
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    // SIGTERM stays pending during poll and is delivered once the old mask is restored, so poll
    // itself is not interrupted by it.
    sigprocmask(SIG_BLOCK, &term, &old);
    pollfd pfd = {conn_.fd, POLLIN, 0};
    // The one-second timeout lets an idle loop check the stop flag and the peer's state.
    int r = poll(&pfd, 1, 1000);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    // A poll error is handled like a timeout: the connection ends only when the peer is gone.
    if (r <= 0) {
      if (!dv::server::peer_alive(conn_.fd)) {
        dv::log_msg("Connetion closed");
        break;
      }
      continue;
    }
    ssize_t n = recv(conn_.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the peer closed, and any error other than EINTR ends the connection too.
    if (n <= 0) break;
    size_t off = 0;
    try {
      // Each event is acted on before more bytes are fed, as feed requires.
      while (go_on && off < static_cast<size_t>(n)) {
        Event ev;
        off += rx_.feed(buf + off, static_cast<size_t>(n) - off, &ev);
        go_on = act(ev);
      }
    } catch (const std::bad_alloc&) {
      dv::log_msg("No memory for the payload.");
      go_on = false;
    }
  }
  // Runs on every way out of the loop, so services are restarted and the semaphore lowered.
  end();
}

}  // namespace

// Runs one connection to its end and returns 0.
int do_setup_work(int fd, const SetupParams& p) {
  // Scripts and daemons started from here must not keep the connection.
  fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
  Session s(fd, p);
  s.run();
  return 0;
}

}  // namespace dv::setup
