"""System tests of the setup service (video.qvs as net.setup) against a
sandbox root running the whole system through its start scripts: memhub,
camtap (simulated cameras), statekeeper, the recorder and the server roles.

The client here speaks the protocol from its description: "LOGIN=" and
"PASS=" lines, CR LF command lines, a "LENGTH=" line before every payload,
and answers framed as "LENGTH=<n>\\r\\n", data, "ZARN_ANSWER=<status>\\r\\n".
"""
import hashlib
import os
import re
import socket
import stat
import subprocess
import time

import pytest

import archive_reader
from conftest import BUILD, SLOW

NEEDED = ["video.qvs", "memhub", "camtap", "statekeeper", "recorder", "msgsend"]
pytestmark = pytest.mark.skipif(
    any(not (BUILD / "bin" / p).exists() for p in NEEDED), reason="programs not built yet")

ROLES = ("video.online", "video.archive", "video.events", "net.setup", "jpeg.stream",
         "all.in.one", "all.in.one_custom")
MARKER = "/tmp/INJECTED"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


class Answer:
    def __init__(self, data, status):
        self.data, self.status = data, status

    def __repr__(self):
        return f"Answer({self.data[:60]!r}, {self.status!r})"


class SetupClient:
    def __init__(self, port, user="admin", password="admin"):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30 * SLOW)
        self.buf = b""
        self.sock.sendall(f"LOGIN={user}\r\nPASS={password}\r\n".encode())
        a = self.answer()
        assert a.status == "OK", f"{user} not admitted: {a}"

    def _fill(self, timeout):
        self.sock.settimeout(timeout)
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("connection closed")
        self.buf += chunk

    def answer(self, timeout=30):
        timeout *= SLOW
        while b"\r\n" not in self.buf:
            self._fill(timeout)
        line, self.buf = self.buf.split(b"\r\n", 1)
        m = re.fullmatch(rb"LENGTH=(\d+)", line)
        assert m, line
        n = int(m[1])
        while len(self.buf) < n:
            self._fill(timeout)
        body, self.buf = self.buf[:n], self.buf[n:]
        at = body.rfind(b"ZARN_ANSWER=")
        assert at >= 0 and body.endswith(b"\r\n"), body[-80:]
        return Answer(body[:at], body[at + 12:-2].decode("latin-1"))

    def silent(self, wait=1.5):
        """True when nothing arrives within wait seconds."""
        try:
            self._fill(wait)
        except socket.timeout:
            return True
        except EOFError:
            return False
        return False

    def closed(self, timeout=10):
        try:
            while True:
                self._fill(timeout * SLOW)
        except EOFError:
            return True
        except socket.timeout:
            return False

    def cmd(self, line, **kw):
        self.sock.sendall(line.encode() + b"\r\n")
        return self.answer(**kw)

    def put(self, command, payload, **kw):
        if isinstance(payload, str):
            payload = payload.encode("latin-1")
        self.sock.sendall(f"{command}\r\nLENGTH={len(payload)}\r\n".encode() + payload)
        return self.answer(**kw)

    def close(self):
        self.sock.close()


class System:
    def __init__(self, sb):
        self.sb = sb
        self.ports = {}
        ini = sb.path("/etc/streams.ini")
        text = ini.read_text(encoding="latin-1")
        # Free ports for every role, so that no server of another test answers.
        for role in ROLES:
            self.ports[role] = free_port()
            at = text.index(f"[ {role} ]\n")
            port_at = text.index("\nport = ", at)
            end = text.index("\n", port_at + 1)
            text = text[:port_at] + f"\nport = {self.ports[role]}" + text[end:]
        ini.write_text(text, encoding="latin-1")
        self.port = self.ports["net.setup"]
        for script in ("memhub.sh", "camtap.sh", "video.sh"):
            self.init(script, "start")
        sb.wait_for(lambda: listening(self.port), timeout=30 * SLOW, what="net.setup listening")
        self.calls_seen = len(self.calls())

    def init(self, script, *args):
        subprocess.run([str(self.sb.path(f"/etc/init.d/{script}")), *args], env=self.sb.env,
                       check=True, stdout=subprocess.DEVNULL, timeout=120 * SLOW)

    def calls(self):
        log = self.sb.path("/var/log/standins.log")
        return log.read_text().splitlines() if log.exists() else []

    def new_calls(self):
        """The stand-ins' calls since the last look."""
        calls = self.calls()
        new, self.calls_seen = calls[self.calls_seen:], len(calls)
        return new

    def connect(self, **kw):
        return SetupClient(self.port, **kw)

    def setup_log(self):
        return self.sb.log_lines("net.setup")

    def wait_restarted(self, count=1):
        self.sb.wait_for(lambda: self.setup_log().count("start memhub, camtap, etc.") >= count,
                         timeout=120 * SLOW, what="the services started again")
        self.sb.wait_for(lambda: listening(self.port), timeout=60 * SLOW, what="net.setup back")

    def runs(self, prog):
        return sum(1 for l in self.sb.raw_log_lines(prog) if f"---- {prog} started" in l)

    def read(self, logical):
        return self.sb.path(logical).read_bytes()


@pytest.fixture
def system(sandbox):
    s = System(sandbox)
    yield s
    assert not sandbox.path(MARKER).exists(), "a client's text was run as a command"


def md5_line(data, name):
    return f"{hashlib.md5(data).hexdigest()}  {name}".encode()


SERVICE_ORDER = ["camtap.sh stop", "memhub.sh stop", "settings.sh save", "memhub.sh start",
                 "camtap.sh start", "video.sh start"]


def test_files_are_replaced_with_sidecars_and_services_restart_once(system):
    c = system.connect()
    a = c.cmd("GET CONFIG")
    assert (a.status, a.data) == ("OK", system.read("/etc/streams.ini"))
    timer = b"[ common ]\r\nmode = 3\n\0after a NUL\n"
    assert c.put("PUT TIMER CONFIG", timer).status == "OK"
    rs = b"[ rsconfig ]\ndevice = /dev/ttyS2\n"
    assert c.put("xyzPUT RS CONFIG", rs).status == "OK"
    users = system.read("/etc/user.cfg") + b"NAME9=tester\nPASSWD9=pw\nLEVEL9=1\n"
    assert c.put("PUT USER CONFIG", users).status == "OK"
    for logical, data in (("/etc/timer.ini", timer), ("/etc/rsconfig.ini", rs),
                          ("/etc/user.cfg", users)):
        assert system.read(logical) == data
        assert system.read(logical + ".md5") == md5_line(data, logical)
    assert stat.S_IMODE(os.stat(system.sb.path("/etc/user.cfg")).st_mode) == 0o600
    assert c.cmd("GET TIMER CONFIG").data == timer
    assert c.cmd("GET USER CONFIG").data == users
    c.sock.sendall(b"GET CONFIG\n")  # no CR: not a command
    assert c.silent()
    assert c.cmd("GET CONFIG").status == "OK"
    c.close()
    system.wait_restarted()
    calls = system.new_calls()
    stops = [l for l in calls if l.startswith("video.sh stop ")]
    assert len(stops) == 1 and re.fullmatch(r"video\.sh stop \d+", stops[0]), calls
    assert [l for l in calls if l in SERVICE_ORDER] == SERVICE_ORDER, calls
    assert calls.index(stops[0]) < calls.index("camtap.sh stop")
    for prog in ("memhub", "camtap", "recorder"):
        assert system.runs(prog) == 2, prog
    log = system.setup_log()
    assert log.count("stop memhub, camtap, etc.") == 1 and "Error: msg is NULL" not in log
    # Nothing staged is left beside the files.
    assert not [p for p in os.listdir(system.sb.path("/etc")) if ".tmp-" in p]


def test_a_camera_setting_put_through_the_setup_reaches_the_next_set(system):
    c = system.connect()
    text = c.cmd("GET CONFIG").data.decode("latin-1")
    at = text.index("[ stream_0 ]")
    q = text.index("\nquant = ", at)
    end = text.index("\n", q + 1)
    assert text[q:end] != "\nquant = 9"
    new = (text[:q] + "\nquant = 9" + text[end:]).encode("latin-1")
    assert c.put("PUT CONFIG", new).status == "OK"
    c.close()
    system.wait_restarted()

    params = newest_set_params(system, 0, " -quant=9 ")
    assert " -quant=9" in params[0] and " -quant=9" not in params[1], params
    c = system.connect()
    assert c.cmd("GET CONFIG").data == new
    assert c.cmd("GET MD5 OF CONFIG").data == md5_line(new, "/etc/streams.ini")


def newest_set_params(system, stream, text):
    """{stream: params} of the newest set's digest, once the given stream's
    params there hold text (the recorder started again opens a new set)."""
    folder = system.sb.path("/mnt/disc/videodata")

    def params():
        nums = archive_reader.set_numbers(folder)
        if not nums:
            return {}
        s = archive_reader.ArchiveSet(str(folder), nums[-1])
        data = archive_reader._read(archive_reader.file_name(folder, nums[-1], "qvs3")) or b""
        return {r.number: r.params for r in s.streams} if archive_reader._read_header(s, data) \
            else {}
    system.sb.wait_for(lambda: text in params().get(stream, ""), timeout=60 * SLOW,
                       what=f"a set with{text} on stream {stream}")
    return params()


@pytest.mark.skipif(not (BUILD / "bin" / "dvclient").exists(), reason="dvclient not built yet")
def test_dvclient_changes_a_camera_setting_of_the_running_system(system):
    base = [str(BUILD / "bin" / "dvclient"), "--role", "net.setup", "-u", "admin", "-p", "admin",
            "-P", str(system.port), "--timeout", str(60 * SLOW)]
    r = subprocess.run(base + ["--get", "timer", "--set", "stream_1", "quant", "11",
                               "--get", "md5", "127.0.0.1"],
                       capture_output=True, timeout=120 * SLOW)
    assert r.returncode == 0, r.stderr
    granted, answers = r.stdout.split(b"\n", 1)
    assert granted.endswith(b"granted the login of user 'admin'")
    assert answers.startswith(system.read("/etc/timer.ini"))
    assert b"GET TIMER CONFIG: OK\nGET CONFIG: OK\nPUT CONFIG: OK\nGET MD5 OF CONFIG: OK\n" \
        in r.stderr, r.stderr
    assert r.stdout.endswith(md5_line(system.read("/etc/streams.ini"), "/etc/streams.ini"))
    system.wait_restarted()
    params = newest_set_params(system, 1, " -quant=11 ")
    assert " -quant=11" in params[1] and " -quant=11" not in params[0], params
    r = subprocess.run(base + ["--put-text", "time", "YYYYMMDDHHMMSS=1", "127.0.0.1"],
                       capture_output=True, timeout=120 * SLOW)
    assert r.returncode == 5 and b"PUT TIME CONFIG: ERROR" in r.stderr, r.stderr


def test_a_payload_cut_by_a_disconnect_changes_nothing(system):
    old = system.read("/etc/timer.ini")
    c = system.connect()
    c.sock.sendall(b"PUT TIMER CONFIG\r\nLENGTH=1000\r\n" + b"x" * 100)
    time.sleep(0.5)
    c.close()
    # The semaphore was given back: the next connection changes a file at once.
    c = system.connect()
    assert c.put("PUT RS CONFIG", b"[ rsconfig ]\n", timeout=60).status == "OK"
    c.close()
    system.wait_restarted(1)
    assert system.read("/etc/timer.ini") == old
    assert system.setup_log().count("stop memhub, camtap, etc.") == 1
    assert system.runs("memhub") == 2


def test_a_length_that_is_not_a_sane_number_is_refused(system):
    old = system.read("/etc/timer.ini")
    for length in ("-5", "abc", "67108865", "99999999999999999999", ""):
        c = system.connect()
        c.sock.sendall(f"PUT TIMER CONFIG\r\nLENGTH={length}\r\n".encode() + b"x" * 10)
        assert c.answer().status == "ERROR", length
        assert c.closed(), length
    assert system.read("/etc/timer.ini") == old
    # Nothing was stopped, so nothing is started; the next client is served.
    c = system.connect()
    assert c.cmd("GET TIMER CONFIG").data == old
    assert "stop memhub, camtap, etc." not in system.setup_log()


def hostname(system):
    text = system.read("/etc/sysconfig/networking/common").decode("latin-1")
    return re.search(r"^\s*HOSTNAME\s*=\s*['\"]?([^'\"\n]*)", text, re.M)[1]


def test_lengths_that_lie_and_big_values(system):
    c = system.connect()
    # LENGTH=0: no answer, the next line is a command again.
    c.sock.sendall(b"PUT TIMER CONFIG\r\nLENGTH=0\r\n")
    assert c.silent()
    # A payload longer than its LENGTH: the rest is read as command bytes.
    c.sock.sendall(b"PUT TIMER CONFIG\r\nignored\r\nLENGTH=5\r\nabcdeGET RS CONFIG\r\n")
    assert c.answer().status == "OK"
    assert c.answer().data == system.read("/etc/rsconfig.ini")
    assert system.read("/etc/timer.ini") == b"abcde"
    big = b"[ rsconfig ]\n; " + b"\xff\x00\r\n" * (1 << 18) + b"\n"
    assert c.put("PUT RS CONFIG", big, timeout=60).status == "OK"
    assert system.read("/etc/rsconfig.ini") == big
    host = hostname(system)
    a = c.put("PUT NET CONFIG", b"HOSTNAME=" + b"h" * (1 << 20) + b"\nNAMESERVER1=10.1.2.3\n",
              timeout=60)
    assert a.status == "OK"
    assert hostname(system) == host
    assert b"nameserver 10.1.2.3\n" in system.read("/etc/resolv.conf")
    c.close()
    system.wait_restarted()


def test_a_changing_connection_holds_back_the_next_one(system):
    a = system.connect()
    # A camera adjustment raises the semaphore but stops no service.
    assert a.put("ADJUST VIDEO", "[ stream_2 ]\ncontrast = 40\n").status == "OK"
    b = system.connect()
    b.sock.sendall(b"GET TIMER CONFIG\r\n")
    assert b.silent(2.0), "served while another connection held the semaphore"
    a.close()
    assert b.answer().data == system.read("/etc/timer.ini")
    b.close()
    log = system.setup_log()
    assert "stop memhub, camtap, etc." not in log and "start memhub, camtap, etc." not in log
    assert "settings.sh save" not in system.new_calls()


def test_no_client_text_is_run_as_a_command(system):
    inject = f"$(touch {system.sb.path(MARKER)})`touch {system.sb.path(MARKER)}`;" \
             f"touch {system.sb.path(MARKER)};'\""
    c = system.connect()
    text = c.cmd("GET CONFIG").data.decode("latin-1")
    for key in ("changed_common", "smtp_to", "deviceid"):
        text, n = re.subn(rf"\n{key} = [^\n]*", lambda m: m[0].split("=")[0] + f"= {inject}",
                          text, count=1, flags=re.I)
        assert n == 1, key
    assert c.put("PUT CONFIG", text).status == "OK"
    c.close()
    system.wait_restarted()
    c = system.connect()
    assert c.put("PUT TIME CONFIG", f"YYYYMMDDHHMMSS={inject}\nTIME_ZONE={inject}\n").status \
        == "ERROR"
    assert system.read("/etc/TZ").decode() == inject
    assert c.put("PUT TIME CONFIG", "YYYYMMDDHHMMSS=20070115083000\n").status == "OK"
    assert c.put("PUT SOFT CONFIG", f"PACKAGE_DELETE={inject}\n").status == "ERROR"
    assert c.put("PUT SOFT CONFIG", "PACKAGE_DELETE=zarn-web\n").status == "OK"
    assert c.put("PUT NET CONFIG", f"HOSTNAME={inject}\nNET_FROM={inject}\n").status == "OK"
    assert c.put("ADJUST VIDEO", f"[ stream_1 ]\nbrightness = {inject}\n").status == "OK"
    assert c.cmd("SEND TEST EMAIL").status == "OK"
    c.close()
    system.wait_restarted(2)
    calls = system.new_calls()
    assert any(l.startswith("settime.sh 15/01/2007 08:30:00 ") for l in calls), calls
    assert [l for l in calls if l.startswith("ipkg")] == ["ipkg remove zarn-web"]
    mail = system.read("/mnt/disc/mailstorage/test.mail").decode("latin-1")
    assert "\nTo: $(touch " not in mail and mail.startswith("To: $(touch "), mail
    assert "\nDevice Name: $(touch " in mail
    assert re.search(r"\nDate: \w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4} UTC\n", mail)
    assert not [p for p in os.listdir(system.sb.path("/mnt/disc/mailstorage"))
                if p.startswith(".test.mail")]
    assert not system.sb.path(MARKER).exists()


def test_maintenance_commands(system):
    sb = system.sb
    c = system.connect()
    a = c.cmd("GET SOFT CONFIG")
    assert a.status == "OK" and a.data.startswith(b"PACKAGES=1\nPACKAGE_NAME_1=kelm\n"), a
    for cmd, first in (("GET NET CONFIG", b"HOSTNAME="), ("GET TIME CONFIG", b"TIME_ZONE="),
                       ("GET DISK CONFIG", b"DISK_IS_PLUGGED=")):
        a = c.cmd(cmd)
        assert a.data.startswith(first), (cmd, a)
    a = c.cmd("GET REPORT")
    assert a.status == "OK" and a.data.startswith(b"=== System report ===\n"), a
    assert not [p for p in os.listdir(sb.path("/tmp")) if p.startswith("report_")]
    keys = [l.split(b"=")[0] for l in c.cmd("GET DISK CONFIG").data.split(b"\n") if b"=" in l]
    assert keys[-1] == b"UPTIME" and b"DISK_SMART_INFO_LARGE" in keys
    assert c.cmd("DO FORMAT USB").status == "OK"
    assert c.cmd("DO FORMAT USB").status == "ERROR"
    output, status = b"", "FORMATTING"
    deadline = time.monotonic() + 30 * SLOW
    while status == "FORMATTING" and time.monotonic() < deadline:
        a = c.cmd("GET FORMAT USB INFO")
        status, output = a.status, output + a.data
        time.sleep(0.2)
    assert status == "COMPLETE" and b"Creating partition table" in output
    assert c.cmd("GET FORMAT USB INFO").status == "COMPLETE"
    sb.path("/var/lib/standins").mkdir(parents=True, exist_ok=True)
    sb.path("/var/lib/standins/nsupgrade.result").write_text("bad package")
    assert c.put("INSTALL DEB", b"\x00ipk\xff").status == "ERROR:bad package"
    sb.path("/var/lib/standins/nsupgrade.result").unlink()
    assert c.put("INSTALL DEB", b"\x00ipk\xff").status == "OK"
    assert not sb.path("/var/tmp/file.ipk").exists()
    assert c.cmd("FIX SETTINGS").status == "OK"
    assert c.cmd("DO FORMAT").status == "OK"
    assert system.read("/usr/local/etc/format") == b"ZARN_DISC"
    sb.path("/mnt/disc/mailstorage/old.mail").write_text("x")
    assert c.cmd("DO CLEAR EMAILS").status == "OK"
    assert not sb.path("/mnt/disc/mailstorage/old.mail").exists()
    c.sock.sendall(b"DO REBOOT\r\n")
    assert c.silent()
    c.close()
    system.wait_restarted()
    calls = system.new_calls()
    for want in ("format_usb.sh", "nsupgrade.sh /var/tmp/file.ipk", "settings.sh fix", "reboot",
                 "stop"):
        assert want in calls, (want, calls)


def flat(data):
    return dict(l.split("=", 1) for l in data.decode("latin-1").split("\n") if "=" in l)


def test_settings_groups_reach_their_files(system):
    sb = system.sb
    c = system.connect()
    net = flat(c.cmd("GET NET CONFIG").data)
    assert list(net)[:4] == ["HOSTNAME", "NAMESERVER1", "NAMESERVER2", "DOMAINNAME"]
    resolv = system.read("/etc/resolv.conf")
    payload = "HOSTNAME=cam1\r\nNET_DAY='1, 0, 1, 1, 1, 0, 0'\nNET_TIMER='1, 1'\n" \
              "NAMESERVER1=\nNAMESERVER2=\nDOMAINNAME cam2\nNET_SMTP_PORT=2525\n"
    assert c.put("PUT NET CONFIG", payload).status == "OK"
    assert re.search(r"^HOSTNAME=cam1$", system.read(
        "/etc/sysconfig/networking/common").decode(), re.M)
    assert system.read("/etc/resolv.conf") == resolv  # both name servers empty: left alone
    assert system.read("/etc/ssmtp/revaliases").decode().endswith(":2525\n")
    after = flat(c.cmd("GET NET CONFIG").data)
    assert after["NET_DAY"] == "'1, 0, 1, 1, 1, 0, 0'"
    assert after["NET_TIMER"] == "'" + ", ".join(["1", "1"] + ["0"] * 22) + "'"
    assert after["DOMAINNAME"] == net["DOMAINNAME"] and after["IPADDR"] == net["IPADDR"]
    assert after["SMTP_PASSWD"] == net["SMTP_PASSWD"]

    time_keys = flat(c.cmd("GET TIME CONFIG").data)
    assert list(time_keys) == ["TIME_ZONE", "USENTP", "USEGPS", "YYYYMMDDHHMMSS", "TIME_CORR",
                               "TIME_SERVER"]
    assert c.put("PUT TIME CONFIG", "TIME_ZONE=UTC0\nTIME_SERVER=pool.example\n"
                 "YYYYMMDDHHMMSS=20070115083000\nNTP_SYNC=1\n").status == "OK"
    assert system.read("/etc/TZ") == b"UTC0" and system.read("/etc/cserv") == b"pool.example"

    assert c.put("PUT DISK CONFIG", "DISK_CYCLE=1\nDISK_SAFE=yes\nFLASH_WRITE_TYPE=2\n").status \
        == "OK"
    assert system.read("/mnt/disc/disc.config") == b"DISK_CYCLE=1\nDISK_SAFE=yes\nFLASH_WRITE_TYPE=2\n"
    disk = flat(c.cmd("GET DISK CONFIG").data)
    assert (disk["DISK_CYCLE"], disk["DISK_SAFE"], disk["FLASH_WRITE_TYPE"],
            disk["MAX_STORAGE_TIME"]) == ("1", "0", "2", "0")
    assert disk["DISK_NAME"] == "DVSIM-2500AS" and disk["USB_DISK_VENDOR"] == "DVSIM"
    assert disk["DISK_SMART_INFO_LARGE"].startswith('"') and disk["UPTIME"]
    c.close()
    system.wait_restarted()
    calls = system.new_calls()
    assert [l for l in calls if l.startswith("settime.sh")][-1].startswith(
        "settime.sh 15/01/2007 08:30:00 ")
    assert "timesync.sh" in calls
    assert system.runs("memhub") == 2


def parent_of(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, IndexError, ValueError):
        return None


def test_a_connection_that_dies_gives_the_semaphore_back(system):
    a = system.connect()
    assert a.put("ADJUST VIDEO", "[ stream_0 ]\nbrightness = 5\n").status == "OK"
    # The connection's own process: a net.setup child of the listener.
    listener = int(system.sb.path("/var/run/net.setup.pid").read_text())
    kids = [p for p in os.listdir("/proc") if p.isdigit() and parent_of(p) == listener]
    assert len(kids) == 1, kids
    os.kill(int(kids[0]), 9)
    b = system.connect()
    assert b.cmd("GET TIMER CONFIG", timeout=10).status == "OK"
