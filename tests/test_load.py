"""The whole recorder under a crowd of viewers: recording comes first.

memhub, camtap on the simulated capture driver, statekeeper, the recorder,
clipsaver, postwarden, snapbot, video.online, video.archive, rtspd and the
camera page (lighttpd with snapget and qvsget as CGI) run in a sandbox root.
At once come 100 live clients, 32 RTSP clients, 16 archive clients and a few
fetches of the page, a snapshot and an archive excerpt; in the middle the
recorder is killed and started again.

Every client is served, or refused in time with its kind's answer; none is
let in and then left without a byte (the fault this test is about: a live
client that logged in but found no room at the hub or at statekeeper got
nothing, and the viewers' hub places kept a restarted recorder out). The
recorder records again within a few seconds of its restart, and its archive
holds, group by group, every picture the hub announced while it ran.

The machinery (the system, a hub listener, the asynchronous clients) is also
bench/capacity's.
"""
import asyncio
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
import archive_reader  # noqa: E402
import sysv  # noqa: E402
from conftest import BUILD, SLOW, SOURCE  # noqa: E402

# ---- what is expected; the refusal answers are set here -----------------------

LIVE_CLIENTS = 100
RTSP_CLIENTS = 32
ARCHIVE_CLIENTS = 16
# The page, snapshots and an archive excerpt (QVSGET: qvsget's first two
# seconds of the archive).
WEB_FETCHES = ("/", "/cgi-bin/snapget?camera=0&width=352&height=288",
               "/cgi-bin/snapget?camera=1&width=176&height=144", "/", "QVSGET")

# video.online's own client limit is set high: who is served is then up to the
# room the hub and statekeeper give viewers. video.archive keeps its shipped
# limit, which the role enforces itself.
LIVE_MAXCLIENTS = 200
ARCHIVE_MAXCLIENTS = 10
GOP = 25                      # one group a second at 25 pictures/s

# A refused live client: the server sends an answer frame whose line is not
# the grant (after the login's grant or instead of it), then closes. With
# LIVE_REFUSAL_NEEDS_ANSWER False a close without an answer passes too.
LIVE_REFUSAL = re.compile(rb"LENGTH=\d+\r\nZARN_ANSWER=(?!OK\r\n)[^\r\n]*\r\n")
LIVE_REFUSAL_NEEDS_ANSWER = True
# A refused RTSP client: this status with these headers, at any request.
RTSP_REFUSAL_STATUS = 503
RTSP_REFUSAL_HEADERS = ("retry-after",)
# Archive clients beyond the role's maxclients: "refuse" = the busy answer
# frame at once, then the close (the accept loop's behaviour once every place
# is held by a served client); "wait" = the connection waits in the
# listener's backlog and is served as soon as a served client leaves.
ARCHIVE_BEYOND_LIMIT = "refuse"
# A refused web request: this HTTP status.
WEB_REFUSAL_STATUS = 503

REFUSED_WITHIN = 1.0          # seconds from the request to the refusal (close)
SERVED_WITHIN = 6.0           # a served client has its first data by then
RECORDS_AGAIN_WITHIN = 5.0    # seconds from the recorder's restart to its first group
RUN_SECONDS = 24              # clients held this long; the recorder is killed half-way
DOWN_SECONDS = 2.0            # the recorder stays dead this long
RAMP = 0.015                  # seconds between two live clients' arrivals

GRANTED = b"LENGTH=16\r\nZARN_ANSWER=OK\r\n"
DIGEST_MAGIC = struct.pack("<I", 0xB505B5B5)
ARCHIVE = "/mnt/disc/videodata/"
LIGHTTPD = "/usr/sbin/lighttpd"
WEB_SITE = SOURCE / "platform" / "www" / "web-site"

# ---- the system --------------------------------------------------------------------


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    want = f":{port:04X} "
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if (fields[1] + " ").endswith(want) and fields[3] == "0A":
                return True
    return False


class System:
    """The recorder's daemons in the platform's start order, on free ports,
    authentication off (no client here tests logins)."""

    DAEMONS = ("memhub", "camtap", "statekeeper", "recorder", "clipsaver", "postwarden", "snapbot")

    def __init__(self, sb, live_max=LIVE_MAXCLIENTS, archive_max=ARCHIVE_MAXCLIENTS, web=True):
        self.sb = sb
        self.ports = {"video.online": free_port(), "video.archive": free_port(),
                      "rtspd": free_port(), "web": free_port()}
        ini = "/etc/streams.ini"
        for section, key, value in (("common", "gop", GOP),
                                    ("video.online", "port", self.ports["video.online"]),
                                    ("video.online", "maxclients", live_max),
                                    ("video.archive", "port", self.ports["video.archive"]),
                                    ("video.archive", "maxclients", archive_max)):
            r = sb.run(["initool", ini, "-i", section, key, str(value)])
            assert r.returncode == 0, r.stderr
        sb.path("/etc/user.cfg").write_text("AUTH_ENABLE=off\n")
        self.procs = {}
        self.recorder_starts = []   # wall-clock times of the recorder's starts
        self.recorder_kills = []
        for d in self.DAEMONS:
            if d == "recorder":
                self.start_recorder()
                continue
            if not (BUILD / "bin" / d).exists():
                continue
            self.procs[d] = sb.start(d, ["-nowd"] if d == "memhub" else [])
            if d == "memhub":
                sb.wait_log("memhub", "Found stream 255")
            time.sleep(0.2 * SLOW)
        self.tap = HubTap()
        for role in ("video.online", "video.archive"):
            self.procs[role] = sb.start(sb.path(f"/usr/bin/{role}"),
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs["rtspd"] = sb.start("rtspd", ["-a", "127.0.0.1", "-p", str(self.ports["rtspd"])])
        self.web = None
        if web and os.path.exists(LIGHTTPD) and (BUILD / "bin" / "snapget").exists():
            assert sb.run(["webusers"]).returncode == 0
            r = subprocess.run([str(WEB_SITE), str(sb.root), "--port", str(self.ports["web"])],
                               env=sb.env, capture_output=True, text=True)
            assert r.returncode == 0, r.stderr
            self.procs["lighttpd"] = sb.start(LIGHTTPD, ["-D", "-f", sb.path("/etc/lighttpd/lighttpd.conf")],
                                              stderr=subprocess.DEVNULL)
            self.web = self.ports["web"]
        for role in ("video.online", "video.archive", "rtspd"):
            sb.wait_for(lambda: listening(self.ports[role]), timeout=20, what=f"{role} listening")
        if self.web:
            sb.wait_for(lambda: listening(self.web), timeout=10, what="lighttpd listening")
        for c in range(4):
            sb.wait_log("rtspd", f"Camera {c}: signal", timeout=20)
        sb.wait_for(lambda: self.tap.groups, timeout=20, what="the hub's first group")
        # The archive's file list (qvsget reads it) is made when video.archive
        # starts, before the first group was written: a rescan now, so that
        # downloads need not wait for the manager's next round.
        pidfile = sb.path("/var/run/filelist_mgr.pid")
        listed = sb.path("/var/run/archive.filelist")
        folder = str(sb.path(ARCHIVE))

        def listed_now():
            if listed.exists() and listed.stat().st_size >= 20:
                return True
            nums = archive_reader.set_numbers(folder)
            indexed = nums and archive_reader.read_set(folder, nums[-1], closed=False).index
            pid = pidfile.read_text().strip() if pidfile.exists() else ""
            if indexed and pid:
                try:
                    os.kill(int(pid), signal.SIGHUP)
                except (ValueError, ProcessLookupError):
                    pass
                time.sleep(0.5)
            return False
        sb.wait_for(listed_now, timeout=30, what="the archive's file list")

    def start_recorder(self):
        self.recorder_starts.append(time.time())
        self.procs["recorder"] = self.sb.start("recorder")

    def kill_recorder(self):
        p = self.procs["recorder"]
        p.send_signal(signal.SIGKILL)
        p.wait()
        self.recorder_kills.append(time.time())

    def first_group_of_next_set(self, timeout):
        """After a restart: an awaitable of the monotonic time at which the
        recorder's next set holds its first group (None after timeout). Reads
        only the newest set, so that the clients' loop is not held up."""
        folder = str(self.sb.path(ARCHIVE))
        nums = archive_reader.set_numbers(folder)
        newest = nums[-1] if nums else -1

        async def watch():
            end = time.monotonic() + timeout
            while time.monotonic() < end:
                nums = archive_reader.set_numbers(folder)
                if nums and nums[-1] > newest:
                    s = archive_reader.read_set(folder, nums[-1], closed=False)
                    if s.groups:
                        return time.monotonic()
                await asyncio.sleep(0.05)
            return None
        return watch()

    def excerpt_path(self):
        """qvsget's URL for the first seconds of the archive."""
        groups = recorded_groups(self.sb.path(ARCHIVE))
        start = groups[0][0] if groups else int(time.time()) - 4
        return f"/cgi-bin/qvsget?UT={start}&TM=2"

    def stop(self):
        self.tap.stop()


class HubTap(threading.Thread):
    """A consumer of memhub (a connect of the protocol without classes: one of
    the system's own) that counts the video pictures the hub announces, per
    group: groups is a list of [gop_time, pictures, wall-clock time of the
    group's first notice]."""

    def __init__(self):
        super().__init__(daemon=True)
        self.hub = sysv.msgget(0x5F5A, 0o777)
        self.q = sysv.msgget(sysv.IPC_PRIVATE, 0o777 | sysv.IPC_CREAT)
        self.groups = []
        self.running = True
        sysv.msgsnd(self.hub, 0x600, struct.pack("<iiiiiHBB", self.q, 0, 0, 0, 0, 0, 0, 0))
        self.start()

    def run(self):
        while self.running:
            try:
                t, body = sysv.msgrcv(self.q, 256, 0, timeout=None)
            except OSError:
                return  # the queue was removed: stop
            if len(body) != 24 or t & 0xF00 != 0x800 or t & 0x4000:
                continue
            _, _, size, _, gop_time, _, _, stream_type = struct.unpack("<iiiiiHBB", body)
            if t & 0x2000:
                self.groups.append([gop_time, 0, time.time()])
            if stream_type == 1 and self.groups:
                self.groups[-1][1] += 1

    def stop(self):
        self.running = False
        try:
            sysv.msgsnd(self.hub, 0x700, struct.pack("<iiiiiHBB", self.q, 0, 0, 0, 0, 0, 0, 0))
            sysv.msgrmid(self.q)
        except OSError:
            pass
        self.join(2)


def recorded_groups(folder):
    """[(gop_time, video pictures)] of every group in the archive, in order."""
    out = []
    for n in archive_reader.set_numbers(str(folder)):
        s = archive_reader.read_set(str(folder), n, closed=False)
        video = {k for k, v in s.types.items() if v & archive_reader.T_VIDEO}
        for g in s.groups:
            out.append((g.time, sum(1 for f in g.frames if f.stream in video)))
    return out


def by_second(groups):
    counts = {}
    for t, n, *_ in groups:
        counts[t] = counts.get(t, 0) + n
    return counts


def compare_pictures(tap_groups, rec_groups, gaps):
    """Group seconds the hub announced against the archive's. gaps: wall-clock
    (from, to) spans the recorder was not running (from its kill to its first
    group after the restart). Returns (hub pictures, recorded pictures, over
    the seconds the recorder ran; [(second, hub, recorded)] that differ)."""
    hub, rec = by_second(tap_groups), by_second(rec_groups)
    if not rec:
        return sum(hub.values()), 0, [("nothing recorded", sum(hub.values()), 0)]
    first, last = min(rec), max(rec)
    # The seconds whose groups a gap may cut: from one before the kill to the
    # first recorded one after it.
    def in_gap(t):
        return any(a - 1 <= t <= b for a, b in gaps)
    hub_n = rec_n = 0
    wrong = []
    for t in sorted(hub):
        if t < first or t > last - 1:
            continue  # before the first group or in the last, still open
        if in_gap(t):
            continue
        hub_n += hub[t]
        rec_n += rec.get(t, 0)
        if hub[t] != rec.get(t, 0):
            wrong.append((t, hub[t], rec.get(t, 0)))
    return hub_n, rec_n, wrong


class CpuBusy:
    """Between its making and busy(): the machine's busy share (/proc/stat),
    and ours(): the share of all processors that the processes of this PID
    namespace used (the system and its clients; a run outside private
    namespaces counts the whole machine's processes), children that ended
    counted through their parents."""

    @staticmethod
    def _machine():
        with open("/proc/stat") as f:
            v = [int(x) for x in f.readline().split()[1:]]
        idle = v[3] + v[4]
        return sum(v) - idle, sum(v)

    @staticmethod
    def _ours():
        ticks = 0
        for d in os.listdir("/proc"):
            if not d.isdigit():
                continue
            try:
                with open(f"/proc/{d}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            ticks += sum(int(x) for x in fields[11:15])  # utime stime cutime cstime
        return ticks

    def __init__(self):
        self.t0 = self._machine()
        self.o0 = self._ours()
        self.w0 = time.monotonic()

    def busy(self):
        b, t = self._machine()
        return (b - self.t0[0]) / max(1, t - self.t0[1])

    def ours(self):
        seconds = (self._ours() - self.o0) / os.sysconf("SC_CLK_TCK")
        return seconds / max(1e-3, (time.monotonic() - self.w0) * (os.cpu_count() or 1))


# ---- the clients: one asyncio task each -------------------------------------------

class Outcome:
    """What became of one client: kind served / refused / silent / waiting /
    error; after: seconds from its request to that; answer: the words of a
    refusal; got: bytes of service received."""

    def __init__(self, kind, index):
        self.kind, self.index = kind, index
        self.state = "pending"
        self.after = None
        self.answer = b""
        self.got = 0
        self.t0 = None
        self.until = float("inf")   # the client leaves then (or when this is moved up)

    def done(self, state, answer=b""):
        if self.state in ("pending", "waiting"):
            self.state = state
            self.after = time.monotonic() - self.t0
            self.answer = answer

    def __repr__(self):
        after = "" if self.after is None else f" after {self.after:.2f} s"
        return f"{self.kind}#{self.index} {self.state}{after} {self.answer[:80]!r}"


def _start(out, hold):
    out.t0 = time.monotonic()
    out.until = min(out.until, out.t0 + hold)


async def _held(out, make):
    """make()'s result, waiting as long as the client is held (TimeoutError
    after that). Short waits in turn: a wait_for that is cancelled just as
    its read completes may swallow the cancellation, so the clients never
    rely on being cancelled."""
    while True:
        left = out.until - time.monotonic()
        if left <= 0:
            raise asyncio.TimeoutError
        try:
            return await asyncio.wait_for(make(), min(0.5, left))
        except asyncio.TimeoutError:
            continue


async def _read_answer(reader):
    """One LENGTH=n answer frame, or what came before the close."""
    head = await reader.readuntil(b"\r\n")
    m = re.fullmatch(rb"LENGTH=(\d+)\r\n", head)
    if not m:
        return head
    return head + await reader.readexactly(int(m.group(1)))


async def live_client(port, out, hold):
    """A video.online client that logs in and reads the stream for hold seconds."""
    _start(out, hold)
    writer = None
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", port, limit=1 << 20)
        writer.write(b"LOGIN=\r\nPASS=\r\n")
        seen = b""
        try:
            answer = await asyncio.wait_for(_read_answer(reader), SERVED_WITHIN)
        except asyncio.TimeoutError:
            out.state = "waiting"   # no answer to the login
            try:
                answer = await _held(out, lambda: _read_answer(reader))
            except asyncio.TimeoutError:
                return
        except asyncio.IncompleteReadError as e:
            answer = e.partial
        seen = answer
        if answer != GRANTED:
            rest = await _until_closed(reader, REFUSED_WITHIN * 3)
            seen += rest[1]
            out.done("refused" if rest[0] else "error", seen)
            return
        # Granted: the stream's first bytes are the digest, or a refusal.
        deadline = time.monotonic() + SERVED_WITHIN
        first = b""
        while len(first) < 4:
            try:
                data = await asyncio.wait_for(reader.read(1 << 16),
                                              max(0.01, deadline - time.monotonic()))
            except asyncio.TimeoutError:
                await _silent(reader, out, seen)
                return
            if not data:
                break
            first += data
        seen += first
        if first[:4] == DIGEST_MAGIC:
            out.got += len(first)
            out.done("served")
            await _read_served(reader, out)
            return
        closed, rest = await _until_closed(reader, REFUSED_WITHIN * 3)
        seen += rest
        out.done("refused" if closed else "error", seen)
    except (ConnectionError, OSError, asyncio.TimeoutError, asyncio.IncompleteReadError) as e:
        out.done("error", repr(e).encode())
    finally:
        if writer is not None:
            writer.close()


async def _until_closed(reader, timeout):
    """(closed within timeout, bytes read)."""
    got = b""
    end = time.monotonic() + timeout
    try:
        while True:
            data = await asyncio.wait_for(reader.read(1 << 16), max(0.01, end - time.monotonic()))
            if not data:
                return True, got
            got += data
    except asyncio.TimeoutError:
        return False, got
    except ConnectionError:
        return True, got


async def _silent(reader, out, seen=b""):
    """A client let in that got no first data in time: marked silent, then
    held (reading what may still come) until its time is up."""
    out.done("silent", seen)
    try:
        await _held(out, lambda: reader.read(1 << 16))
    except asyncio.TimeoutError:
        pass


async def _read_served(reader, out):
    """Reads what comes until the client's time is up."""
    while True:
        try:
            data = await _held(out, lambda: reader.read(1 << 18))
        except asyncio.TimeoutError:
            return
        if not data:
            out.state = "served-then-closed"
            return
        out.got += len(data)


def live_refusal_ok(out):
    if LIVE_REFUSAL.search(out.answer):
        return True
    return not LIVE_REFUSAL_NEEDS_ANSWER


async def archive_client(port, out, hold):
    """A video.archive client: login, GET_START_STOP, held, and asked again at
    the end (a served client stays served)."""
    _start(out, hold)
    writer = None
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        out.writer = writer
        writer.write(b"LOGIN=\r\nPASS=\r\n")
        try:
            answer = await asyncio.wait_for(_read_answer(reader), REFUSED_WITHIN * 2)
        except asyncio.TimeoutError:
            out.state = "waiting"
            try:
                answer = await _held(out, lambda: _read_answer(reader))
            except asyncio.TimeoutError:
                return
            out.waited = time.monotonic() - out.t0
        if answer != GRANTED:
            closed, rest = await _until_closed(reader, REFUSED_WITHIN * 3)
            out.done("refused" if closed else "error", answer + rest)
            return
        for _ in range(2):
            writer.write(b"GET_START_STOP\r\n")
            data = await asyncio.wait_for(reader.readexactly(28), SERVED_WITHIN)
            assert data[:4] == struct.pack("<I", 0x5354544D), data
            out.got += len(data)
            if out.state in ("pending", "waiting"):
                out.done("served")
            try:
                if not await _held(out, lambda: reader.read(1)):
                    out.state = "served-then-closed"
                    return
            except asyncio.TimeoutError:
                pass
    except (ConnectionError, OSError, asyncio.TimeoutError, asyncio.IncompleteReadError,
            AssertionError) as e:
        out.done("error", repr(e).encode())
    finally:
        if writer is not None:
            writer.close()


async def _rtsp_request(reader, writer, state, method, uri, headers=()):
    state["cseq"] += 1
    lines = [f"{method} {uri} RTSP/1.0", f"CSeq: {state['cseq']}"]
    if state.get("session"):
        lines.append(f"Session: {state['session']}")
    writer.write(("\r\n".join(lines + list(headers)) + "\r\n\r\n").encode())
    head = await reader.readuntil(b"\r\n\r\n")
    text = head.decode("latin-1").split("\r\n")
    status = int(text[0].split()[1])
    h = {}
    for line in text[1:]:
        k, _, v = line.partition(":")
        if k:
            h[k.strip().lower()] = v.strip()
    body = await reader.readexactly(int(h.get("content-length", 0)))
    if "session" in h:
        state["session"] = h["session"].split(";")[0]
    return status, h, body.decode("latin-1"), head


async def rtsp_client(port, camera, out, hold):
    """An RTSP client: DESCRIBE, SETUP over TCP, PLAY, then reads."""
    _start(out, hold)
    state = {"cseq": 0}
    url = f"rtsp://127.0.0.1:{port}/camera{camera}"
    writer = None
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", port, limit=1 << 20)
        async def step(method, uri, headers=()):
            status, h, body, head = await asyncio.wait_for(
                _rtsp_request(reader, writer, state, method, uri, headers), SERVED_WITHIN)
            if status != 200:
                closed, _ = await _until_closed(reader, 0.2)
                refused = (status == RTSP_REFUSAL_STATUS and
                           all(k in h for k in RTSP_REFUSAL_HEADERS))
                out.done("refused" if refused else "error", head)
                return None
            return h, body

        r = await step("DESCRIBE", url, ["Accept: application/sdp"])
        if r is None:
            return
        h, sdp = r
        control = re.search(r"a=control:(\S+)", sdp.split("m=video", 1)[1]).group(1)
        base = h.get("content-base", url + "/")
        track = control if control.startswith("rtsp://") else base.rstrip("/") + "/" + control
        if await step("SETUP", track, ["Transport: RTP/AVP/TCP;unicast;interleaved=0-1"]) is None:
            return
        if await step("PLAY", base) is None:
            return
        try:
            data = await asyncio.wait_for(reader.read(1 << 16), SERVED_WITHIN)
        except asyncio.TimeoutError:
            await _silent(reader, out)
            return
        if not data:
            out.done("error", b"closed after PLAY")
            return
        out.got += len(data)
        out.done("served")
        await _read_served(reader, out)
    except (ConnectionError, OSError, asyncio.TimeoutError, asyncio.IncompleteReadError,
            AttributeError, IndexError, ValueError) as e:
        out.done("error", repr(e).encode())
    finally:
        if writer is not None:
            writer.close()


async def web_fetch(port, path, out, timeout=30):
    """One HTTP/1.0 GET to its end: served on 200 with a body."""
    _start(out, timeout)
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        writer.write(f"GET {path} HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n".encode())
        data = await asyncio.wait_for(reader.read(-1), timeout)
        writer.close()
    except asyncio.TimeoutError:
        out.done("silent")
        return
    except (ConnectionError, OSError) as e:
        out.done("error", repr(e).encode())
        return
    head, _, body = data.partition(b"\r\n\r\n")
    m = re.match(rb"HTTP/1\.\d (\d+)", head)
    status = int(m.group(1)) if m else 0
    out.got = len(body)
    if status == 200 and body:
        out.done("served")
    elif status == WEB_REFUSAL_STATUS:
        out.done("refused", head.split(b"\r\n", 1)[0])
    else:
        out.done("error", head.split(b"\r\n", 1)[0])


# ---- the test ------------------------------------------------------------------------

pytestmark = pytest.mark.skipif(
    not all((BUILD / "bin" / p).exists() for p in ("memhub", "camtap", "statekeeper", "recorder",
                                                  "rtspd", "video.qvs")),
    reason="the system is not built")


def judge(outs, refusal_ok):
    """The clients that break the rules, with why."""
    bad = []
    for o in outs:
        if o.state in ("served", "served-then-closed"):
            continue
        if o.state == "refused" and refusal_ok(o) and o.after <= REFUSED_WITHIN * SLOW:
            continue
        bad.append(o)
    return bad


def test_viewers_beyond_capacity_are_refused_and_the_recorder_keeps_recording(sandbox):
    system = System(sandbox)
    try:
        _run_load(sandbox, system)
    finally:
        system.stop()


def _run_load(sandbox, system):
    ports = system.ports
    hold = RUN_SECONDS * SLOW
    live = [Outcome("live", i) for i in range(LIVE_CLIENTS)]
    rtsp = [Outcome("rtsp", i) for i in range(RTSP_CLIENTS)]
    arch = [Outcome("archive", i) for i in range(ARCHIVE_CLIENTS)]
    web = [Outcome("web " + p[:30], i) for i, p in enumerate(WEB_FETCHES)]
    restarted_group_at = []

    async def kill_and_restart():
        await asyncio.sleep(hold / 2)
        system.kill_recorder()
        await asyncio.sleep(DOWN_SECONDS)
        t0 = time.monotonic()
        system.start_recorder()
        seen = await system.first_group_of_next_set(3 * RECORDS_AGAIN_WITHIN * SLOW)
        if seen is not None:
            restarted_group_at.append(seen - t0)

    async def waiters_move_up():
        # Archive clients beyond the limit: one served client leaves, one
        # waiting client is served.
        await asyncio.sleep(hold * 0.75)
        served = [o for o in arch if o.state == "served"]
        if served and ARCHIVE_BEYOND_LIMIT == "wait":
            served[0].writer.close()

    async def later(delay, client):
        await asyncio.sleep(delay)
        await client

    async def crowd():
        # The clients arrive within a second or two, the kinds interleaved.
        tasks = [later(i * RAMP, live_client(ports["video.online"], o, hold))
                 for i, o in enumerate(live)]
        tasks += [later(i * 3 * RAMP, rtsp_client(ports["rtspd"], i % 4, o, hold))
                  for i, o in enumerate(rtsp)]
        tasks += [later(i * 5 * RAMP, archive_client(ports["video.archive"], o, hold))
                  for i, o in enumerate(arch)]
        if system.web:
            tasks += [later(0.5 + i * 0.2, web_fetch(
                system.web, system.excerpt_path() if p == "QVSGET" else p, o))
                      for i, (p, o) in enumerate(zip(WEB_FETCHES, web))]
        tasks += [kill_and_restart(), waiters_move_up()]
        await asyncio.gather(*tasks, return_exceptions=True)

    cpu = CpuBusy()
    asyncio.run(crowd())
    busy, ours = cpu.busy(), cpu.ours()
    time.sleep(2 * SLOW)  # the last groups into the archive
    tap = list(system.tap.groups)
    rec = recorded_groups(sandbox.path(ARCHIVE))

    report = [f"CPU busy {busy:.0%} (the system and its clients {ours:.0%})"]
    for name, outs in (("live", live), ("rtsp", rtsp), ("archive", arch), ("web", web)):
        states = {}
        for o in outs:
            states[o.state] = states.get(o.state, 0) + 1
        report.append(f"{name}: {states}")
    problems = []

    if not restarted_group_at:
        problems.append("the restarted recorder recorded nothing")
        restarted_group_at.append(hold)
    elif restarted_group_at[0] > RECORDS_AGAIN_WITHIN * SLOW:
        problems.append(f"the recorder recorded again only {restarted_group_at[0]:.1f} s "
                        f"after its restart")
    kill = system.recorder_kills[0]
    back = system.recorder_starts[-1] + restarted_group_at[0]
    hub_n, rec_n, wrong = compare_pictures(tap, rec, [(int(kill), int(back) + 1)])
    report.append(f"pictures: hub {hub_n}, recorded {rec_n} (recorder down "
                  f"{int(kill)}..{int(back) + 1})")
    if wrong:
        problems.append(f"seconds whose pictures the archive lacks (second, hub, recorded): "
                        f"{wrong[:10]}")

    problems += [f"{o} (live)" for o in judge(live, live_refusal_ok)]
    problems += [f"{o} (rtsp)" for o in judge(rtsp, lambda o: True)]
    problems += [f"{o} (web)" for o in judge(web, lambda o: True)]
    if ARCHIVE_BEYOND_LIMIT == "wait":
        served = [o for o in arch if o.state in ("served", "served-then-closed")]
        waited = [o for o in arch if getattr(o, "waited", None) is not None]
        if len(served) - len(waited) > ARCHIVE_MAXCLIENTS:
            problems.append(f"{len(served)} archive clients served at once, limit "
                            f"{ARCHIVE_MAXCLIENTS}")
        if ARCHIVE_CLIENTS > ARCHIVE_MAXCLIENTS and not waited:
            problems.append("no archive client beyond the limit was served when a slot freed")
        problems += [f"{o} (archive)" for o in arch
                     if o.state not in ("served", "served-then-closed", "waiting")]
    else:
        problems += [f"{o} (archive)" for o in judge(arch, live_refusal_ok)]
        served = [o for o in arch if o.state in ("served", "served-then-closed")]
        if len(served) < min(ARCHIVE_CLIENTS, ARCHIVE_MAXCLIENTS) - 1:
            problems.append(f"only {len(served)} archive clients served, limit "
                            f"{ARCHIVE_MAXCLIENTS}")
    for name, outs in (("live", live), ("rtsp", rtsp)):
        if not any(o.state in ("served", "served-then-closed") for o in outs):
            problems.append(f"no {name} client was served")
    # A few of each kind: a hundred alike say no more than six.
    shown, per_kind = [], {}
    for p in problems:
        k = p.rsplit("(", 1)[-1]
        per_kind[k] = per_kind.get(k, 0) + 1
        if per_kind[k] <= 6:
            shown.append(p)
        elif per_kind[k] == 7:
            shown.append(f"... more of ({k}")
    assert not problems, "\n".join(report + shown)
