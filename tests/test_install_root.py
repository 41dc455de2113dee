"""The sandbox-root installer (platform/install-root), the default
configuration it installs and the platform stand-ins.

These tests call the installer themselves into a temporary folder; they use
fake programs in a fake build folder where a program is needed, so they work
at every stage of the build.
"""
import os
import re
import socket
import stat
import subprocess
import time
from pathlib import Path

import pytest

from test_server_core import free_port

SOURCE = Path(os.environ.get("DEEPVAULT_SOURCE", Path(__file__).resolve().parent.parent))
BUILD = Path(os.environ.get("DEEPVAULT_BUILD", SOURCE / "build"))
INSTALLER = SOURCE / "platform" / "install-root"
PRIVATE_NS = os.environ.get("DEEPVAULT_PRIVATE_NS") == "1"

FOLDERS = [
    "etc", "etc/init.d", "etc/sysconfig/networking", "etc/ssmtp",
    "mnt/disc/videodata", "mnt/disc/mailstorage", "mnt/disc/tmp", "mnt/usb",
    "tmp", "var/run", "var/tmp", "var/lib/ipkg/info", "dev", "proc", "sbin", "bin",
    "usr/bin", "usr/local/www/cgi-bin",
]
CONFIG = [
    "etc/streams.ini", "etc/timer.ini", "etc/user.cfg", "etc/TZ", "etc/time.cfg",
    "etc/cserv", "etc/rsconfig.ini", "etc/resolv.conf", "etc/sysconfig/networking/common",
    "etc/sysconfig/networking/ifcfg-eth0", "etc/ssmtp/revaliases",
]
STANDINS = [
    "etc/init.d/memhub.sh", "etc/init.d/camtap.sh", "etc/init.d/video.sh",
    "sbin/safemode.sh", "sbin/settime.sh", "sbin/timesync.sh", "sbin/smartinfo.sh",
    "sbin/hdparm", "sbin/settings.sh", "sbin/nsupgrade.sh", "sbin/format_usb.sh",
    "sbin/gpstimesync.sh", "usr/bin/mail_send.sh", "usr/local/www/cgi-bin/snapshot.sh",
    "bin/reboot", "bin/killall", "bin/ipkg", "bin/stop", "bin/mount", "bin/ifconfig", "bin/df",
]
ROLES = ["video.online", "video.archive", "video.events", "net.setup", "jpeg.stream",
         "all.in.one", "all.in.one_custom", "qvsget"]


def install(root, *args, env=None, check=True):
    r = subprocess.run([str(INSTALLER), str(root), *map(str, args)], capture_output=True,
                       text=True, env=env)
    if check:
        assert r.returncode == 0, r.stderr
    return r


def root_env(root, **extra):
    env = dict(os.environ)
    env.pop("DEEPVAULT_BUILD", None)
    env["DEEPVAULT_ROOT"] = str(root)
    env["PATH"] = f"{root}/bin:{root}/sbin:{root}/usr/bin:" + env.get("PATH", "/usr/bin:/bin")
    env.pop("DEEPVAULT_LOG", None)
    env.update(extra)
    return env


def calls(root):
    try:
        return (root / "var/log/standins.log").read_text().splitlines()
    except FileNotFoundError:
        return []


def make_build(tmp_path, names, script="#!/bin/sh\nexit 0\n"):
    """A fake build folder whose bin/ holds the named programs."""
    b = tmp_path / "build"
    (b / "bin").mkdir(parents=True, exist_ok=True)
    for n in names:
        p = b / "bin" / n
        p.write_text(script)
        p.chmod(0o755)
    return b


@pytest.fixture
def root(tmp_path):
    r = tmp_path / "root"
    install(r, "--build", tmp_path / "nobuild")
    return r


# --- the installer ----------------------------------------------------------

def test_missing_root_argument_is_an_error():
    r = subprocess.run([str(INSTALLER)], capture_output=True, text=True)
    assert r.returncode != 0
    assert "missing ROOT" in r.stderr


def test_root_that_is_a_file_is_an_error(tmp_path):
    f = tmp_path / "file"
    f.write_text("x")
    r = install(f, check=False)
    assert r.returncode != 0
    assert "not a folder" in r.stderr


def test_folder_tree_config_and_standins(root):
    for d in FOLDERS:
        assert (root / d).is_dir(), d
    for f in CONFIG + STANDINS:
        assert (root / f).is_file(), f
    for f in STANDINS:
        assert os.access(root / f, os.X_OK), f
    assert stat.S_IMODE((root / "tmp").stat().st_mode) == 0o1777
    assert list((root / "mnt/usb").iterdir()) == []
    # No device nodes anywhere: dev/ holds at most regular settings files.
    for p in root.rglob("*"):
        mode = p.lstat().st_mode
        assert not (stat.S_ISCHR(mode) or stat.S_ISBLK(mode)), p


def test_proc_standins_hold_what_the_programs_parse(root):
    proc = root / "proc"
    assert "ide/host0/bus0/target0/lun0/disc" in (proc / "partitions").read_text()
    assert re.search(r"\bkelm=[^\s]+", (proc / "cmdline").read_text())
    float((proc / "uptime").read_text().split()[0])
    assert int((proc / "sys/net/ipv4/tcp_max_syn_backlog").read_text()) > 0
    usb = (proc / "scsi/usb-storage-0/0").read_text()
    captions = {l.split(":", 1)[0].strip() for l in usb.splitlines() if ":" in l}
    assert {"Vendor", "Serial Number"} <= captions
    assert "eth0:" in (proc / "net/dev").read_text()


def test_streams_md5_sidecar_names_the_device_path(root):
    import hashlib
    digest = hashlib.md5((root / "etc/streams.ini").read_bytes()).hexdigest()
    assert (root / "etc/streams.ini.md5").read_text() == f"{digest}  /etc/streams.ini"


def test_refresh_keeps_user_changes_and_recreates_missing(tmp_path, root):
    ini = root / "etc/streams.ini"
    edited = ini.read_text().replace("gop = 75", "gop = 50")
    ini.write_text(edited)
    (root / "etc/timer.ini").unlink()
    (root / "bin/reboot").write_text("#!/bin/sh\necho broken\n")
    r = install(root)
    assert ini.read_text() == edited
    assert "kept with user changes (etc/streams.ini)" in r.stdout
    assert (root / "etc/timer.ini").is_file()
    assert "broken" not in (root / "bin/reboot").read_text()

    r = install(root, "--force-config")
    assert "gop = 75" in ini.read_text()
    assert "reset to the default" in r.stdout


def test_config_still_as_installed_follows_a_newer_default(root):
    # A file the user never touched carries the digest recorded at install
    # time; the installer may replace it with a newer default.
    import hashlib
    tz = root / "etc/TZ"
    tz.write_text("OLD0\n")
    manifest = root / "var/lib/deepvault/defaults.sha256"
    lines = [l for l in manifest.read_text().splitlines() if not l.endswith("  etc/TZ")]
    lines.append(hashlib.sha256(b"OLD0\n").hexdigest() + "  etc/TZ")
    manifest.write_text("\n".join(lines) + "\n")
    r = install(root)
    assert tz.read_text() == (SOURCE / "platform/defaults/etc/TZ").read_text()
    assert "updated to the new default" in r.stdout


def test_links_programs_roles_and_cgi_present_in_the_build(tmp_path):
    build = make_build(tmp_path, ["memhub", "video.qvs", "snapget", "arcspan", "initool"])
    (build / "bin/notes.txt").write_text("not a program")
    r = tmp_path / "root"
    out = install(r, "--build", build).stdout
    for n in ["memhub", "video.qvs", "snapget", "arcspan", "initool"]:
        assert (r / "usr/bin" / n).resolve() == (build / "bin" / n).resolve(), n
    assert not (r / "usr/bin/notes.txt").exists()
    for role in ROLES:
        assert os.readlink(r / "usr/bin" / role) == "video.qvs"
    cgi = r / "usr/local/www/cgi-bin"
    assert (cgi / "qvsget").resolve() == (build / "bin/video.qvs").resolve()
    assert (cgi / "snapget").resolve() == (build / "bin/snapget").resolve()
    assert (r / "bin/arcspan").resolve() == (build / "bin/arcspan").resolve()
    assert "5 linked" in out

    # The build loses video.qvs: its links and every role link go away.
    (build / "bin/video.qvs").unlink()
    install(r, "--build", build)
    for role in ROLES + ["video.qvs"]:
        assert not os.path.lexists(r / "usr/bin" / role), role
    assert not os.path.lexists(cgi / "qvsget")
    assert (cgi / "snapget").exists()
    assert (cgi / "snapshot.sh").is_file()


@pytest.mark.parametrize("how", ["build-root", "bin-folder", "env"])
def test_finds_the_build_bin_folder(tmp_path, how):
    build = make_build(tmp_path, ["memhub"])
    (build / "CMakeCache.txt").write_text("")
    r = tmp_path / "root"
    env = dict(os.environ)
    if how == "build-root":
        install(r, "--build", build, env=env)
    elif how == "bin-folder":
        install(r, "--build", build / "bin", env=env)
    else:
        env["DEEPVAULT_BUILD"] = str(build)
        install(r, env=env)
    assert (r / "usr/bin/memhub").resolve() == (build / "bin/memhub").resolve()


def test_missing_build_links_nothing_and_succeeds(tmp_path):
    r = tmp_path / "root"
    out = install(r, "--build", tmp_path / "nothing-here").stdout
    assert "none linked" in out
    assert not any(p.is_symlink() for p in (r / "usr/bin").iterdir())


# --- stand-ins ----------------------------------------------------------------

RECORDED = [
    (["reboot"], "reboot"),
    (["reboot", "-f"], "reboot -f"),
    (["stop"], "stop"),
    (["ipkg", "remove", "camera-extras"], "ipkg remove camera-extras"),
    (["mount", "/dev/sda1", "/mnt/usb"], "mount /dev/sda1 /mnt/usb"),
    (["ifconfig", "eth0", "10.0.0.2", "netmask", "255.0.0.0"],
     "ifconfig eth0 10.0.0.2 netmask 255.0.0.0"),
    (["safemode.sh", "on"], "safemode.sh on"),
    (["settime.sh", "15/01/2007 08:30:00", "3"], "settime.sh 15/01/2007 08:30:00 3"),
    (["timesync.sh"], "timesync.sh"),
    (["gpstimesync.sh", "01/02/2008 10:11:12"], "gpstimesync.sh 01/02/2008 10:11:12"),
    (["settings.sh", "save"], "settings.sh save"),
    (["hdparm", "-S", "120", "/dev/ide/host0/bus0/target0/lun0/disc"],
     "hdparm -S 120 /dev/ide/host0/bus0/target0/lun0/disc"),
    (["mail_send.sh"], "mail_send.sh"),
    (["smartinfo.sh"], "smartinfo.sh"),
    (["format_usb.sh"], "format_usb.sh"),
    (["nsupgrade.sh", "/var/tmp/file.ipk"], "nsupgrade.sh /var/tmp/file.ipk"),
    (["/usr/local/www/cgi-bin/snapshot.sh"], "snapshot.sh"),
]


@pytest.mark.parametrize("argv,line", RECORDED, ids=[" ".join(a) for a, _ in RECORDED])
def test_standins_record_their_calls(root, argv, line):
    if argv[0].startswith("/"):
        argv = [str(root / argv[0].lstrip("/")), *argv[1:]]
    r = subprocess.run(argv, env=root_env(root, DV_FORMAT_STEP="0"), capture_output=True,
                       timeout=30)
    assert r.returncode == 0, r.stderr
    assert calls(root)[0] == line


def test_standin_finds_its_root_without_the_environment(root):
    env = dict(os.environ)
    env.pop("DEEPVAULT_ROOT", None)
    subprocess.run([str(root / "sbin/settings.sh"), "reset"], env=env, check=True)
    subprocess.run([str(root / "usr/bin/mail_send.sh")], env=env, check=True)
    assert calls(root) == ["settings.sh reset", "mail_send.sh"]


def run_in(root, *argv, **env):
    return subprocess.run(list(argv), env=root_env(root, **env), capture_output=True,
                          text=True, timeout=30)


def test_ifconfig_shows_the_hardware_address_line(root):
    line = run_in(root, "sh", "-c", "ifconfig eth0 | grep HWaddr").stdout
    words = line.split()
    mac = words[words.index("HWaddr") + 1]
    assert re.fullmatch(r"([0-9A-F]{2}:){5}[0-9A-F]{2}", mac)
    assert "inet addr:192.168.1.100" in run_in(root, "ifconfig", "eth0").stdout
    # eth1 exists only with its settings file.
    assert run_in(root, "ifconfig", "eth1").returncode != 0
    (root / "etc/sysconfig/networking/ifcfg-eth1").write_text("IPADDR=10.1.2.3\nNETMASK=255.255.0.0\n")
    out = run_in(root, "ifconfig", "eth1").stdout
    assert "HWaddr" in out and "inet addr:10.1.2.3  Bcast:10.1.255.255  Mask:255.255.0.0" in out


def test_df_reports_the_disc_folder_in_df_format(root):
    out = run_in(root, "df", "-h", "/mnt/disc").stdout.splitlines()
    assert len(out) == 2
    assert len(out[1].split()) >= 6


def test_mount_lists_the_disc_and_the_usb_disc_when_present(root):
    assert "/mnt/disc" in run_in(root, "mount").stdout
    assert "/mnt/usb" not in run_in(root, "mount").stdout
    (root / "mnt/usb/videodata").mkdir()
    assert " on /mnt/usb " in run_in(root, "mount").stdout


def caption_values(text, sep):
    """Caption/value pairs of a text as the setup service splits its lines."""
    out = {}
    for line in text.splitlines():
        if sep in line:
            cap, _, val = line.partition(sep)
            out[cap.strip(" \t'\"")] = val.replace(sep, "").strip(" \t'\"")
    return out


def test_hdparm_identify_and_smartinfo_logs(root):
    ident = caption_values(
        run_in(root, "hdparm", "-I",
               "/dev/ide/host0/bus0/target0/lun0/disc").stdout, ":")
    for cap in ("Model Number", "Serial Number", "Firmware Revision"):
        assert ident[cap], cap
    assert run_in(root, "smartinfo.sh").returncode == 0
    smart = caption_values((root / "tmp/smart.log").read_text(), "=")
    assert set(smart) == {"MAXTEMP", "MAXDATE", "MINTEMP", "MINDATE"}
    assert (root / "tmp/smart_full.log").read_text().strip()


def test_nsupgrade_reports_through_install_log(root):
    log = root / "var/install.log"
    run_in(root, "nsupgrade.sh", "/var/tmp/file.ipk")
    assert "not found" in log.read_text()
    log.unlink()
    (root / "var/tmp/file.ipk").write_bytes(b"package")
    run_in(root, "nsupgrade.sh", "/var/tmp/file.ipk")
    assert not log.exists()
    (root / "var/lib/standins").mkdir(parents=True)
    (root / "var/lib/standins/nsupgrade.result").write_text("bad signature\n")
    run_in(root, "nsupgrade.sh", "/var/tmp/file.ipk")
    assert log.read_text() == "bad signature\n"


def test_format_usb_prints_progress_and_ends(root):
    r = run_in(root, "format_usb.sh", DV_FORMAT_STEP="0")
    assert r.returncode == 0
    assert len(r.stdout.splitlines()) >= 3
    assert not list((root / "mnt/usb").iterdir())


def test_report_script_describes_the_system(root):
    out = run_in(root, "/bin/sh", str(root / "usr/local/www/cgi-bin/snapshot.sh")).stdout
    assert "System report" in out and "deepvault" in out and "HWaddr" in out
    cgi = subprocess.run([str(root / "usr/local/www/cgi-bin/snapshot.sh")], capture_output=True,
                         env=root_env(root, GATEWAY_INTERFACE="CGI/1.1"), timeout=30)
    assert cgi.stdout.startswith(b"Content-Type: text/plain\r\n\r\n")


SLEEPER = """#!/bin/sh
trap 'echo "$1 $(basename "$0")" >> "$MARK"' USR1
trap 'exit 0' TERM
while :; do sleep 0.05; done
"""


def wait_until(pred, timeout=10, what="condition"):
    deadline = time.monotonic() + timeout
    while not pred():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.02)


def test_killall_signals_only_processes_of_this_sandbox(tmp_path, root):
    prog = tmp_path / "progs" / "postwarden"
    prog.parent.mkdir()
    prog.write_text(SLEEPER)
    prog.chmod(0o755)
    mark = tmp_path / "mark"
    other = tmp_path / "other-root"
    other.mkdir()
    ours = subprocess.Popen([str(prog), "ours"], env=root_env(root, MARK=str(mark)))
    theirs = subprocess.Popen([str(prog), "theirs"], env=root_env(other, MARK=str(mark)))
    try:
        time.sleep(0.3)
        r = run_in(root, "killall", "-usr1", "postwarden")
        assert r.returncode == 0, r.stderr
        wait_until(lambda: mark.exists(), what="USR1")
        time.sleep(0.3)
        assert mark.read_text().splitlines() == ["ours postwarden"]
        assert "killall -usr1 postwarden" in calls(root)
        r = run_in(root, "killall", "-s", "USR1", "nosuchprogram")
        assert r.returncode == 1 and "no process found" in r.stderr
    finally:
        for p in (ours, theirs):
            p.terminate()
            p.wait(5)


# A fake daemon for the start scripts: creates the SysV queue its real
# counterpart creates, records its argv and environment, and on SIGTERM
# removes the queue and ends.
FAKE_DAEMON = """#!/usr/bin/python3
import os, signal, sys, time
sys.path.insert(0, %(tests)r)
import sysv
name = os.path.basename(sys.argv[0])
queues = {"memhub": 0x5F5A, "statekeeper": 0x9F9F, "snapbot": 0x9FAF}
root = os.environ["DEEPVAULT_ROOT"]
with open(os.path.join(root, "var/log", "fake-" + name + "." + str(os.getpid())), "w") as f:
    f.write(repr(sys.argv[1:]) + "\\n")
    for k in ("DEEPVAULT_ROOT", "DEEPVAULT_FOREGROUND", "PATH"):
        f.write(k + "=" + os.environ.get(k, "") + "\\n")
qid = None
if name in queues:
    time.sleep(0.3)  # the start script must wait for the queue
    qid = sysv.msgget(queues[name], sysv.IPC_CREAT | 0o777)
stop = []
signal.signal(signal.SIGTERM, lambda *a: stop.append(1))
while not stop:
    time.sleep(0.05)
if qid is not None:
    sysv.msgrmid(qid)
"""


def queue_keys():
    with open("/proc/sysvipc/msg") as f:
        return {int(l.split()[0]) for l in f.readlines()[1:]}


def pid_of(root, name):
    return int((root / "var/run" / f"{name}.pid").read_text())


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except FileNotFoundError:
        return False


@pytest.mark.skipif(not PRIVATE_NS, reason="creates SysV queues: run under tests/run_in_ns")
def test_start_scripts_start_and_stop_the_daemons(tmp_path):
    script = FAKE_DAEMON % {"tests": str(SOURCE / "tests")}
    build = make_build(tmp_path, ["memhub", "camtap", "statekeeper", "recorder", "video.qvs"],
                       script=script)
    root = tmp_path / "root"
    install(root, "--build", build)
    env = root_env(root)
    env["DEEPVAULT_ROOT"] = str(root) + "/"  # the scripts normalise it
    init = root / "etc/init.d"

    # Started from a server process, a daemon must not inherit its sockets.
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen()
    out = subprocess.run([str(init / "memhub.sh"), "start"], env=env, capture_output=True,
                         text=True, timeout=30, pass_fds=[listener.fileno()]).stdout
    assert "memhub: started" in out
    fds = [os.readlink(f) for f in Path(f"/proc/{pid_of(root, 'memhub')}/fd").iterdir()]
    assert f"socket:[{os.fstat(listener.fileno()).st_ino}]" not in fds
    listener.close()
    assert 0x5F5A in queue_keys()  # ready when the script returns
    subprocess.run([str(init / "camtap.sh"), "start"], env=env, check=True, timeout=30)
    out = subprocess.run([str(init / "video.sh"), "start"], env=env, capture_output=True,
                         text=True, timeout=60).stdout
    assert 0x9F9F in queue_keys()
    assert "postwarden: not installed, skipped" in out
    assert "serialalarm: no alarm board port, skipped" in out
    names = ["memhub", "camtap", "statekeeper", "recorder", "video.online", "net.setup"]
    pids = {n: pid_of(root, n) for n in names}
    for n, p in pids.items():
        assert alive(p), n
        assert Path(f"/proc/{p}/comm").read_text().strip() == n[:15]
    env_lines = (root / "var/log" / f"fake-memhub.{pids['memhub']}").read_text().splitlines()
    assert f"DEEPVAULT_ROOT={root}" in env_lines
    assert "DEEPVAULT_FOREGROUND=1" in env_lines
    assert any(l.startswith(f"PATH={root}/bin:") for l in env_lines)

    # Starting again starts nothing twice.
    out = subprocess.run([str(init / "memhub.sh"), "start"], env=env, capture_output=True,
                         text=True, timeout=30).stdout
    assert "already running" in out

    # The setup connection stops everything but itself (here: net.setup).
    subprocess.run([str(init / "video.sh"), "stop", str(pids["net.setup"])], env=env,
                   check=True, timeout=60)
    assert alive(pids["net.setup"])
    for n in ("statekeeper", "recorder", "video.online"):
        wait_until(lambda: not alive(pids[n]), what=f"{n} to stop")
    assert 0x9F9F not in queue_keys()
    assert not (root / "var/run/recorder.pid").exists()

    # Stop by name finds a daemon of this sandbox without a pid file.
    stray = subprocess.Popen([str(root / "usr/bin/camtap")], env=env)
    subprocess.run([str(init / "camtap.sh"), "stop"], env=env, check=True, timeout=30)
    assert not alive(pids["camtap"])
    assert stray.wait(10) is not None

    r = subprocess.run([str(init / "video.sh"), "status"], env=env, capture_output=True,
                       text=True, timeout=30)
    assert "net.setup: running" in r.stdout and "recorder: stopped" in r.stdout
    subprocess.run([str(init / "video.sh"), "stop"], env=env, check=True, timeout=60)
    subprocess.run([str(init / "memhub.sh"), "stop"], env=env, check=True, timeout=30)
    assert not alive(pids["net.setup"]) and not alive(pids["memhub"])
    assert 0x5F5A not in queue_keys()


# --- default configuration ----------------------------------------------------

DEFAULTS = SOURCE / "platform" / "defaults" / "etc"


def blank(b):
    """A blank byte of the INI store: below 33 taken as a signed 8-bit number."""
    return b < 33 or b >= 0x80


def parse_ini(data):
    """[(section or None, key, raw value, line number)] by the store's line rules;
    fails on any line that is neither comment, header nor key line."""
    entries = []
    section = None
    key_re = re.compile(rb"[A-Za-z0-9_.\-]+")
    for no, line in enumerate(data.split(b"\n"), 1):
        end = len(line)
        while end and blank(line[end - 1]):
            end -= 1
        line = line[:end]
        if not line:
            continue
        start = 0
        while start < len(line) and blank(line[start]):
            start += 1
        first = line[start:start + 1]
        if first in (b"#", b";", b"/"):
            continue
        if first == b"[":
            m = re.fullmatch(rb"\[ ?([A-Za-z0-9_.]+) ?\]", line[start:])
            assert m, f"line {no}: odd section header {line!r}"
            section = m.group(1).decode()
            continue
        m = key_re.match(line, start)
        assert m, f"line {no}: not a key line: {line!r}"
        key = m.group(0).decode()
        rest = line[m.end():]
        assert not rest or blank(rest[0]) or rest[:1] == b"=", f"line {no}: {line!r}"
        i = 0
        while i < len(rest) and (blank(rest[i]) or rest[i:i + 1] == b"="):
            i += 1
        entries.append((section, key, rest[i:].decode(), no))
    return entries


def text_value(raw):
    """The value as ConfigGetStr gives it."""
    if raw[:1] in ("'", '"'):
        q, v = raw[0], raw[1:]
        return v[:-1] if v.endswith(q) else v
    return raw


def int_value(raw):
    """ConfigGetInt: C base rules, stops at the first unusable byte; None when
    the value is not a complete number (a quoted number would read as 0)."""
    m = re.fullmatch(r"[-+]?(0[xX][0-9a-fA-F]+|0[0-7]*|[1-9][0-9]*)", raw)
    return int(raw, 0) if m and not re.fullmatch(r"[-+]?0[0-7]+", raw) else (
        int(raw, 8) if m else None)


def ini(name):
    entries = parse_ini((DEFAULTS / name).read_bytes())
    table = {}
    for sec, key, raw, no in entries:
        d = table.setdefault(sec, {})
        assert key.lower() not in (k.lower() for k in d), f"{name}:{no}: duplicate {sec}/{key}"
        d[key] = raw
    return table


@pytest.mark.parametrize("name", ["streams.ini", "timer.ini", "rsconfig.ini"])
def test_ini_defaults_parse_cleanly(name):
    data = (DEFAULTS / name).read_bytes()
    lines = data.split(b"\n")
    for sec, key, raw, no in parse_ini(data):
        assert sec is not None, f"{name}:{no}: key {key} before the first section"
        # No stray end-of-line comments; quotes are closed; lines fit the store.
        assert not re.search(r"\s[;#]|\s//", raw), f"{name}:{no}: comment in value {raw!r}"
        if raw[:1] in ("'", '"'):
            assert len(raw) >= 2 and raw.endswith(raw[0]), f"{name}:{no}: open quote"
        assert raw != "", f"{name}:{no}: empty value of {key}"
        assert len(lines[no - 1]) <= 2046
        if name != "timer.ini":
            # Each setting is explained by the comment line above it.
            assert lines[no - 2].lstrip().startswith(b"#"), f"{name}:{no}: {key} undocumented"


def test_streams_ini_runs_four_pal_cameras_and_audio():
    t = ini("streams.ini")
    assert int_value(t["common"]["memsize"]) >= 0x1000000
    assert text_value(t["common"]["prefix"]).endswith("/")
    assert int_value(t["camtap"]["ntsc"]) == 0
    for n in range(4):
        s = t[f"stream_{n}"]
        assert (int_value(s["ON"]), s["type"], int_value(s["width"]), int_value(s["height"])) == (
            1, "T_VIDEO", 704, 288)
        assert text_value(s["codec"]) != "mjpeg"
        assert 2 <= int_value(s["quant"]) <= 30
        assert len(text_value(s["motion_mask"])) == 100
        assert int_value(s["dval"]) // 2 < 63  # motion can pass the threshold
    for n in (16, 17):
        assert t[f"stream_{n}"]["type"] == "T_AUDIO" and int_value(t[f"stream_{n}"]["ON"]) == 1
        assert 22050 // int_value(t[f"stream_{n}"]["rate"]) >= 1


def test_every_text_stream_the_programs_write_is_configured():
    t = ini("streams.ini")
    streams = {int(s.split("_")[1]): v for s, v in t.items() if s and s.startswith("stream_")}
    targets = [int_value(v["drep"]) for n, v in streams.items() if "drep" in v]
    targets += [int_value(t["rsconfig"]["drep"]), int_value(t["gps"]["text_stream"]),
                int_value(t["gps"]["data_stream"]), 255]
    for d in targets:
        assert d in streams, f"stream {d} is written but not configured"
        assert streams[d]["type"] == "T_TEXT"
    assert len(set(targets)) == len(targets), "two producers share a text stream"


# --- what the programs read from the default configuration -------------------
#
# The daemons run briefly against a root with the default configuration, with
# libinistore's look-up trace on (DEEPVAULT_INI_TRACE: one "file section key
# str|int" line per look-up); the recorder runs a second time with disc safe
# mode on, whose settings it reads only then. The default streams.ini and what
# the programs really read are compared both ways. The file names the keys a
# stream section may leave out ("# Optional in [ stream_N ]: ...") and, for a
# program not built yet, which settings it will read ("# Read by: NAME.").

TRACED = ["memhub", "camtap", "statekeeper", "recorder"]
READ_BY = re.compile(r"#\s*Read by:\s*(.+?)\.?\s*$")
OPTIONAL = re.compile(r"#\s*Optional in \[ stream_N \]:\s*(.+?)\.?\s*$")


def defaults_read_by(data):
    """{(section, key): [program names]} of the "# Read by:" marks: in the
    comment lines above a key, or after a section header for all its keys."""
    marks = {}
    section, section_mark, block, at_header = None, None, None, False
    for line in data.decode("latin-1").split("\n"):
        text = line.strip()
        m = READ_BY.match(text)
        if text.startswith("["):
            section_mark, block, at_header = None, None, True
            section = text.strip("[] ")
        elif m:
            names = [n.strip() for n in m.group(1).split(",")]
            if at_header:
                section_mark = names
            else:
                block = names
        elif not text or text.startswith(("#", ";", "/")):
            continue
        else:
            key = re.match(r"[A-Za-z0-9_.\-]+", text).group(0)
            if block or section_mark:
                marks[(section, key)] = block or section_mark
            block, at_header = None, False
    return marks


def optional_stream_keys(data):
    lines = [OPTIONAL.match(l.strip()) for l in data.decode("latin-1").split("\n")]
    found = [m.group(1) for m in lines if m]
    assert len(found) == 1, "streams.ini needs one '# Optional in [ stream_N ]:' line"
    return {k.strip().lower() for k in found[0].split(",")}


def quiet_trace(trace):
    """Waits until the trace stops growing: settings read just after a start
    count too."""
    size, deadline = -1, time.monotonic() + 10
    while trace.stat().st_size != size and time.monotonic() < deadline:
        size = trace.stat().st_size
        time.sleep(0.3)


SERVER_ROLES = ("video.online", "video.archive", "video.events", "net.setup", "jpeg.stream",
                "all.in.one", "all.in.one_custom")


def serve_every_role(sb, ini_file, trace):
    """Starts video.qvs under every role name (each reads its own section),
    logs a level-1 user in to the live role, whose private filter reads the
    cameras' sections, and an administrator in to the setup role. The
    ports become free ones, so that a server of
    another test cannot answer; which keys are read does not change."""
    text = ini_file.read_text(encoding="latin-1")
    ports = {}
    for role in SERVER_ROLES:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            ports[role] = s.getsockname()[1]
        head = f"[ {role} ]\n"
        at = text.index(head)
        port_at = text.index("\nport = ", at)
        end = text.index("\n", port_at + 1)
        text = text[:port_at] + f"\nport = {ports[role]}" + text[end:]
    ini_file.write_text(text, encoding="latin-1")
    for role in SERVER_ROLES:
        sb.start(sb.path(f"/usr/bin/{role}"))
    for role in SERVER_ROLES:
        sb.wait_for(lambda: any(l.startswith("maxclients:") for l in sb.log_lines(role)),
                    what=f"{role} start")
    sb.wait_for(lambda: listening_on(ports["video.online"]), what="video.online listening")
    with socket.create_connection(("127.0.0.1", ports["video.online"]), timeout=10) as c:
        c.sendall(b"LOGIN=viewer\r\nPASS=viewer\r\n")
        assert c.recv(64).startswith(b"LENGTH=16"), "the sandbox's viewer is not admitted"
        sb.wait_for(lambda: " stream_0 private " in trace.read_text(), what="the private filter")
    # The setup service reads its texts for configuration changes when a
    # client is admitted.
    with socket.create_connection(("127.0.0.1", ports["net.setup"]), timeout=10) as c:
        c.sendall(b"LOGIN=admin\r\nPASS=admin\r\n")
        assert c.recv(64).startswith(b"LENGTH=16"), "the sandbox's admin is not admitted"
        sb.wait_for(lambda: " net.setup reboot_after_change " in trace.read_text(),
                    what="the setup service's texts")
        # The network group holds the mail relay's login.
        c.sendall(b"GET NET CONFIG\r\n")
        sb.wait_for(lambda: " smtp_mail smtp_pass " in trace.read_text(),
                    what="the setup service's network group")
    quiet_trace(trace)


def listening_on(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


@pytest.fixture(scope="module")
def default_run(tmp_path_factory):
    """(look-ups {(section, key): {"str", "int"}} of /etc/streams.ini, digest
    bytes, memhub's log) of the daemons run on the default root."""
    if not PRIVATE_NS:
        pytest.skip("creates SysV objects: run under tests/run_in_ns")
    missing = [p for p in TRACED if not (BUILD / "bin" / p).exists()]
    if missing:
        pytest.skip(f"not built yet: {missing}")
    from conftest import Sandbox
    from test_hub import Client, start_hub
    sb = Sandbox(tmp_path_factory.mktemp("defaults"))
    trace = sb.logdir / "ini.trace"
    sb.env["DEEPVAULT_INI_TRACE"] = str(trace)
    try:
        start_hub(sb, config=None)
        sb.start("camtap")
        sb.start("statekeeper")
        # gpsread and serialalarm read their settings before they look for
        # their ports (none here: serialalarm then ends, gpsread waits).
        for prog in ("gpsread", "serialalarm"):
            if (BUILD / "bin" / prog).exists():
                sb.start(prog) if prog == "gpsread" else sb.run([prog], timeout=10)
        if (BUILD / "bin" / "mqttbridge").exists():  # reads its settings at its start
            sb.start("mqttbridge")
        if (BUILD / "bin" / "diskkeeper").exists():  # reads [saver] at its start
            sb.start("diskkeeper", stderr=subprocess.DEVNULL)
        for prog in ("postwarden", "clipsaver"):  # read their settings at their start
            if (BUILD / "bin" / prog).exists():
                sb.start(prog)
        if (BUILD / "bin" / "rtspd").exists():
            # Its settings are read before the command line's port, which
            # keeps it off 8554, where a test beside this one may listen.
            sb.start("rtspd", ["-a", "127.0.0.1", "-p", str(free_port())])
        sb.start("recorder")
        sb.wait_for(lambda: any(l.startswith("AudioRate") for l in sb.log_lines("camtap")),
                    what="camtap start")
        sb.wait_for(lambda: any(l.startswith("Maximum capture") for l in sb.log_lines("recorder")),
                    what="recorder start")
        sb.wait_for(lambda: 0x9F9F in queue_keys(), what="statekeeper queue")
        quiet_trace(trace)
        c = Client()
        try:
            c.attach()
            digest = c.digest()
        finally:
            c.close()
        for p in sb.procs:
            assert p.poll() is None, f"{p.args[0]} ended early"
        # Disc safe mode on: the recorder reads its other settings.
        assert sb.stop(sb.procs[-1]) == 0
        ini_file = sb.path("/etc/streams.ini")
        text = ini_file.read_text(encoding="latin-1")
        assert "\ndisc_safe = 0\n" in text
        ini_file.write_text(text.replace("\ndisc_safe = 0\n", "\ndisc_safe = 1\n"),
                            encoding="latin-1")
        sb.start("recorder")
        sb.wait_for(lambda: any(l.startswith("Disc Safe Mode - enable")
                                for l in sb.log_lines("recorder")), what="disc safe mode")
        quiet_trace(trace)
        if (BUILD / "bin" / "video.qvs").exists():
            serve_every_role(sb, ini_file, trace)
    finally:
        sb.cleanup()
    lookups = {}
    for line in trace.read_text().splitlines():
        file, section, key, kind = line.split(" ")
        if file == "/etc/streams.ini":
            lookups.setdefault((section, key), set()).add(kind)
    return lookups, digest, sb.log_lines("memhub")


def test_every_setting_the_programs_read_is_in_the_default_file(default_run):
    lookups, _, _ = default_run
    table = ini("streams.ini")
    optional = optional_stream_keys((DEFAULTS / "streams.ini").read_bytes())
    present = {(sec, k.lower()): raw for sec, keys in table.items() for k, raw in keys.items()}
    sections = {sec.lower() for sec in table if sec}
    assert {"common", "camtap", "saver", "stream_0", "stream_16", "stream_255"} <= {
        sec.lower() for sec, _ in lookups}
    for (sec, key), kinds in sorted(lookups.items()):
        stream = sec.startswith("stream_")
        if stream and sec.lower() not in sections:
            continue  # a stream the default configuration leaves off
        raw = present.get((sec, key.lower()))
        if raw is None and stream and key.lower() in optional:
            continue
        assert raw is not None, f"[{sec}] {key} is read but not in the default streams.ini"
        if "int" in kinds:
            assert int_value(raw) is not None, f"[{sec}] {key} = {raw} is read as a number"


def test_every_setting_of_the_default_file_is_read_or_marked(default_run):
    lookups, _, _ = default_run
    read = {(sec.lower(), key.lower()) for sec, key in lookups}
    data = (DEFAULTS / "streams.ini").read_bytes()
    marks = defaults_read_by(data)
    for sec, key, raw, no in parse_ini(data):
        names = marks.get((sec, key))
        if (sec.lower(), key.lower()) in read:
            continue  # a later program may read it too
        assert names, f"streams.ini:{no}: no program reads [{sec}] {key}, and no comment " \
                      "line '# Read by: NAME.' says which program will"
        for n in names:
            assert n not in TRACED and not (BUILD / "bin" / n).exists(), \
                f"streams.ini:{no}: [{sec}] {key} is marked for {n}, which is built now: " \
                "run it in this test and drop the mark"


def test_memhub_takes_every_stream_of_the_default_file_whole(default_run):
    """The digest memhub builds from the default file holds every stream
    section, with codec and name uncut and no parameter left out."""
    _, digest, memhub_log = default_run
    import archive_reader
    s = archive_reader.ArchiveSet("digest", 0)
    assert archive_reader._read_header(s, digest) == len(digest), s.problems
    assert not s.problems
    table = ini("streams.ini")
    streams = {int(sec.split("_")[1]): v for sec, v in table.items()
               if sec and sec.startswith("stream_")}
    assert [r.number for r in s.streams] == sorted(streams)
    for r in s.streams:
        v = streams[r.number]
        assert (r.codec, r.name) == (text_value(v["codec"]), text_value(v["name"])), r.number
    assert not [l for l in memhub_log if "too long" in l], memhub_log


def test_timer_ini_records_always():
    t = ini("timer.ini")
    assert int_value(t["common"]["mode"]) == 3
    for day in ("sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"):
        assert all(int_value(t[day][f"h{h}"]) == 1 for h in range(24)), day


def check_access(text, user, password):
    """The user check of the network server over a user file."""
    def split(line):
        cap, sep, val = line.partition("=")
        cap = cap.lstrip(" \t")[:38].strip(" \t'\"")
        val = val.lstrip(" \t").replace("=", "")[:510].rstrip("\r").strip(" \t'\"")
        return cap, val
    cur, name, pw, level = None, "", "", 0
    for line in text.split("\n"):
        cap, val = split(line)
        if cap == "AUTH_ENABLE":
            if val in ("no", "off"):
                return 255
            if user is None and password is None:
                return 0
            continue
        m = re.fullmatch(r"(NAME|PASSWD|LEVEL)(\d+)", cap)
        if m:
            n = int(m.group(2))
            if n != cur:
                name, pw = "", ""
                if m.group(1) != "LEVEL":
                    level = 0
                cur = n
            if m.group(1) == "NAME":
                name = val
            elif m.group(1) == "PASSWD":
                pw = val
            else:
                level = int(val or 0)
        if user is not None and name.lower() == user.lower() and pw == password and level > 0:
            return level
    return -1


@pytest.mark.parametrize("user,password,level", [
    ("admin", "admin", 3), ("ADMIN", "admin", 3), ("viewer", "viewer", 1),
    ("admin", "viewer", -1), ("guest", "", -1), (None, None, 0)])
def test_default_users(user, password, level):
    assert check_access((DEFAULTS / "user.cfg").read_text(), user, password) == level


def test_first_line_files_hold_plain_values():
    # These files are read by their first line or word, with no comments.
    assert (DEFAULTS / "TZ").read_text().splitlines()[0].split()[0]
    assert (DEFAULTS / "time.cfg").read_text().split()[0] in ("0", "1")
    assert (DEFAULTS / "cserv").read_text().split()[0]
    assert (DEFAULTS / "ctime").read_text().split()[0]
    fields = (DEFAULTS / "ssmtp/revaliases").read_text().rstrip("\n").split(":")
    assert fields[0] == "root" and "@" in fields[1] and fields[3].isdigit()
    for f, keys in (("sysconfig/networking/common", {"HOSTNAME", "DOMAINNAME"}),
                    ("sysconfig/networking/ifcfg-eth0", {"DHCP", "IPADDR", "NETMASK", "GATEWAY"})):
        assert set(caption_values((DEFAULTS / f).read_text(), "=")) == keys


# --- the configuration tool reads the installed file ----------------------------

INITOOL = BUILD / "bin" / "initool"
INITOOL_CASES = [
    ("common", "prefix", [], "/mnt/disc/videodata/"),
    ("common", "memsize", ["-i"], "16777216"),
    ("common", "DeviceID", [], "DeepVault NVR"),
    ("stream_0", "name", [], "Camera 0"),
    ("stream_3", "type", [], "T_VIDEO"),
    ("stream_2", "motion_mask", [], "0" * 100),
    ("stream_2", "params", [], ""),
    ("stream_16", "rate", ["-i"], "11025"),
    ("stream_255", "type", [], "T_TEXT"),
    ("saver", "path", [], "/mnt/disc/videodata/"),
    ("saver", "max_mail_size", ["-i"], "100"),
    ("rsconfig", "message_lock_on", [], "%s - activating"),
    ("smtp_mail", "h9", ["-i"], "1"),
    ("gps", "data_stream", ["-ix"], "85"),
    ("net.setup", "port", ["-i"], "5054"),
    ("all.in.one_custom", "port", ["-i"], "5048"),
    ("net.setup", "changed_common", [], "Configuration changed"),
]


@pytest.mark.skipif(not INITOOL.exists(), reason="initool not built yet")
@pytest.mark.parametrize("section,key,opts,value", INITOOL_CASES,
                         ids=[f"{s}/{k}" for s, k, _, _ in INITOOL_CASES])
def test_initool_reads_the_installed_configuration(tmp_path, section, key, opts, value):
    root = tmp_path / "root"
    install(root, "--build", BUILD)
    # Inside the sandbox the tool takes the device's path of the file.
    r = subprocess.run(["initool", "/etc/streams.ini", *opts, section, key],
                       capture_output=True, env=root_env(root), timeout=30)
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode() == value


@pytest.mark.skipif(not INITOOL.exists(), reason="initool not built yet")
def test_initool_lists_the_stream_sections_in_file_order(tmp_path):
    root = tmp_path / "root"
    install(root, "--build", BUILD)
    r = subprocess.run([str(root / "usr/bin/initool"), str(root / "etc/streams.ini"), "-l",
                        "stream_"], capture_output=True, text=True, timeout=30)
    numbers = [int(re.search(r"stream_(\d+)", l).group(1)) for l in r.stdout.splitlines()]
    assert numbers == [0, 1, 2, 3, 16, 17, 128, 129, 130, 131, 132, 133, 145, 146, 254, 255]


# --- the key table (lib/settings) against the default file --------------------

def table_keys():
    """{(section kind, key lower case): (type, default, shipped, reader)} from
    dvcheck --keys; indexed keys ("h0..23") expanded."""
    dvcheck = BUILD / "bin" / "dvcheck"
    if not dvcheck.exists():
        pytest.skip("dvcheck not built yet")
    out = subprocess.run([str(dvcheck), "--keys"], capture_output=True, text=True,
                         check=True).stdout
    keys = {}
    for line in out.splitlines():
        kind, name, typ, _lo, _hi, default, shipped, reader = line.split("\t")
        m = re.fullmatch(r"(.*?)0\.\.(\d+)", name)
        names = [f"{m.group(1)}{i}" for i in range(int(m.group(2)) + 1)] if m else [name]
        for n in names:
            keys[(kind, n.lower())] = (typ, default, shipped, reader)
    return keys


def section_kind(section):
    if section.startswith("stream_"):
        n = int(section[7:])
        return "video stream" if n <= 3 else "audio stream" if n in (16, 17) else "text stream"
    if section in ("video.online", "video.archive", "video.events", "jpeg.stream", "all.in.one",
                   "all.in.one_custom"):
        return "server role"
    return section


def test_default_file_agrees_with_the_key_table():
    """Every key of the default streams.ini is in the table, its value is the
    programs' default (or the one the table says the file ships), and the
    program a "# Read by:" mark names is the table's reader."""
    keys = table_keys()
    data = (DEFAULTS / "streams.ini").read_bytes()
    marks = defaults_read_by(data)
    for sec, key, raw, no in parse_ini(data):
        entry = keys.get((section_kind(sec), key.lower()))
        assert entry, f"streams.ini:{no}: [{sec}] {key} is not in the key table"
        typ, default, shipped, reader = entry
        if (sec, key) in marks:
            assert reader in marks[(sec, key)], f"streams.ini:{no}: [{sec}] {key}: {reader}"
        if shipped == "*" or (default == "-" and not shipped):
            continue
        if typ == "int":
            want = int(shipped) if shipped else int(default.split("+")[0])
            if "+" in default and not shipped:
                first = 16 if section_kind(sec) == "audio stream" else 0
                want += int(default.split("+")[1].split("/")[0]) * (int(sec[7:]) - first)
            assert int_value(raw) == want, f"streams.ini:{no}: [{sec}] {key} = {raw}, not {want}"
        else:
            want = shipped if shipped else default[1:-1]
            assert text_value(raw) == want, f"streams.ini:{no}: [{sec}] {key} = {raw}, not {want!r}"
