"""snapbot and snapget as their clients see them: the picture of the asked
camera (decoded by libjpeg-turbo and compared with the simulator's own
frame), every refusal and its report, the picture cache, who gets a signal
and who never does, a flood of clients, a requester that leaves, a camera
pulled while a request waits, the schedule, snapget's output forms and its
CGI mode.

Raw requests come from a small requester process (pytest itself is process
1 of the test's PID namespace, which snapbot never answers): it sends one
request onto the queue 0x9FAF exactly as libsnapbot does and reports which
answer signal came and what its report file said.
"""
import json
import math
import os
import signal
import struct
import subprocess
import sys
import time
from pathlib import Path

import pytest

import sysv
from conftest import BUILD, SLOW

SNAP_KEY = 0x9FAF
REPORT = "/tmp/snapbot_error_report_to_%d"
STILL = "".join("cam%d.motion=off\n" % n for n in range(4))
DAYS = ["sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"]

pytestmark = pytest.mark.skipif(not (BUILD / "bin" / "snapbot").exists(),
                                reason="snapbot not built")

REQUESTER = r"""
import json, os, signal, struct, sys, time
sys.path.insert(0, sys.argv[1])
import sysv
a = json.loads(sys.argv[2])
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1, signal.SIGUSR2})
pid = os.getpid() if a.get("pid") is None else a["pid"]
mtype = a.get("mtype")
if mtype is None:
    mtype = (a["camera"] & 3) | ((a["width"] & 0xFFF) << 2) | ((a["height"] & 0xFFF) << 14)
body = struct.pack("=iiI", a.get("quality", 75), pid, (int(time.time()) + a.get("age", 0) * -1) & 0xFFFFFFFF)
body = body[:a.get("size", 12)] + b"\0" * a.get("extra", 0)
sysv.msgsnd(sysv.msgget(a["key"], 0), mtype, body)
if a.get("exit_now"):
    sys.exit(0)
got = signal.sigtimedwait({signal.SIGUSR1, signal.SIGUSR2}, a.get("wait", 10))
answer = "none" if got is None else ("USR1" if got.si_signo == signal.SIGUSR1 else "USR2")
report = None
path = a["report"] % os.getpid()
if os.path.exists(path):
    report = open(path).read()
print(json.dumps({"answer": answer, "report": report, "pid": os.getpid()}))
"""


def queue_id(key):
    for k, qid, _ in sysv.queues():
        if k == key:
            return qid
    return None


class Snap:
    """A sandbox with snapbot running on the simulated capture driver."""

    def __init__(self, sandbox, settings=STILL, timer=None, tz="UTC0", args=()):
        self.sb = sandbox
        self.settings = sandbox.path("/dev/tvp5150")
        self.settings.write_text(settings)
        if timer is not None:
            sandbox.path("/etc/timer.ini").write_text(timer)
        sandbox.path("/etc/TZ").write_text(tz + "\n")
        self.proc = sandbox.start("snapbot", list(args))
        sandbox.wait_for(lambda: queue_id(SNAP_KEY) is not None or self.proc.poll() is not None,
                         what="snapbot queue")
        assert self.proc.poll() is None, self.log()

    def log(self):
        return self.sb.log_lines("snapbot")

    def pause(self):
        """Stops snapbot and waits until it really stands still."""
        self.proc.send_signal(signal.SIGSTOP)

        def stopped():
            with open(f"/proc/{self.proc.pid}/stat") as f:
                return f.read().rsplit(")", 1)[1].split()[0] == "T"
        self.sb.wait_for(stopped, what="snapbot stopped")

    def resume(self):
        self.proc.send_signal(signal.SIGCONT)

    def tmp(self, name):
        return self.sb.path("/tmp") / name

    def request(self, camera=0, width=352, height=288, **kw):
        """One raw request from a process of its own; its answer."""
        a = dict(key=SNAP_KEY, camera=camera, width=width, height=height,
                 report=str(self.sb.path(REPORT)), **kw)
        a.setdefault("wait", 10 * SLOW)
        r = subprocess.run(["/usr/bin/python3", "-c", REQUESTER, str(Path(__file__).parent),
                            json.dumps(a)], capture_output=True, text=True,
                           timeout=30 * SLOW, env=self.sb.env)
        assert r.returncode == 0, r.stderr
        return json.loads(r.stdout) if r.stdout.strip() else None

    def snapget(self, *args, env=None, timeout=30):
        return self.sb.run(["snapget", *map(str, args)], env=env, timeout=timeout)


@pytest.fixture
def snap(sandbox):
    return Snap(sandbox)


def decode(path_or_bytes, tmp_path, gray=False):
    """The picture as libjpeg-turbo's djpeg decodes it: (width, height, bytes)."""
    if isinstance(path_or_bytes, bytes):
        p = tmp_path / "in.jpg"
        p.write_bytes(path_or_bytes)
        path_or_bytes = p
    r = subprocess.run(["djpeg", *(["-grayscale"] if gray else []), str(path_or_bytes)],
                       capture_output=True, timeout=30)
    assert r.returncode == 0 and not r.stderr, r.stderr
    data = r.stdout
    # "P5|P6\n<w> <h>\n255\n" then the samples
    magic, w, h, maxval, rest = data.split(maxsplit=4)
    assert maxval == b"255"
    return int(w), int(h), rest


def simulator_luma(sandbox, tmp_path, camera, settings):
    """Camera's luma plane (704 x 288) as the simulator draws it now."""
    out = tmp_path / f"cam{camera}.yuv"
    r = sandbox.run(["capsim", "-d", settings, "-c", camera, "-o", out])
    assert r.returncode == 0, r.stderr
    return out.read_bytes()[:704 * 288]


def psnr_against(luma, sw, sh, jpeg_luma, w, h):
    """PSNR of the decoded luma against the source scaled by nearest pixel."""
    err = 0
    for y in range(h):
        sy = y * sh // h
        row = jpeg_luma[y * w:(y + 1) * w]
        for x in range(0, w):
            d = row[x] - luma[sy * sw + x * sw // w]
            err += d * d
    mse = err / (w * h)
    return 99.0 if mse == 0 else 10 * math.log10(255 * 255 / mse)


# ------------------------------------------------------------ the picture

@pytest.mark.parametrize("camera,width,height,coded", [
    (0, 352, 288, (352, 288)),
    (3, 176, 144, (176, 144)),
    (1, 100, 50, (112, 64)),
])
def test_snapshot_shows_the_simulators_picture_of_that_camera(snap, tmp_path, camera, width,
                                                              height, coded):
    out = tmp_path / "snap.jpg"
    r = snap.snapget("-f", out, "-c", camera, "-w", width, "-h", height)
    assert r.returncode == 0, (r.stderr, snap.log())
    w, h, luma = decode(out, tmp_path, gray=True)
    assert (w, h) == coded
    assert out.read_bytes() == snap.tmp(f"{camera}_{width}x{height}.jpg").read_bytes()
    own = psnr_against(simulator_luma(snap.sb, tmp_path, camera, snap.settings), 704, 288,
                       luma, w, h)
    other = psnr_against(simulator_luma(snap.sb, tmp_path, (camera + 1) % 4, snap.settings),
                         704, 288, luma, w, h)
    assert own > 28, own
    assert own > other + 3, (own, other)


def test_snapget_output_forms(snap, tmp_path):
    r = snap.snapget("-o", "-c", 2, "-w", 352, "-h", 288, "-l", "-m")
    assert r.returncode == 0
    head = b"Content-Type: image/jpeg\r\n\r\n"
    assert r.stdout.startswith(head)
    n = struct.unpack("<I", r.stdout[len(head):len(head) + 4])[0]
    jpeg = r.stdout[len(head) + 4:]
    assert n == len(jpeg) and jpeg[:2] == b"\xff\xd8" and jpeg[-2:] == b"\xff\xd9"
    decode(jpeg, tmp_path)
    # Above what snapbot serves: its answer, as text with -e (and -l).
    r = snap.snapget("-o", "-c", 0, "-w", 400, "-h", 300, "-e", "-l")
    assert r.returncode == 255
    assert r.stdout == struct.pack("<I", 18) + b"-1: GENERAL_ERROR\n"
    r = snap.snapget("-o", "-c", 0, "-w", 400, "-h", 300)
    assert (r.returncode, r.stdout) == (255, b"")


@pytest.mark.parametrize("args", [
    [], ["-c", 0, "-w", 352, "-h", 288], ["-o", "-f", "x.jpg", "-c", 0, "-w", 352, "-h", 288],
    ["-o", "-c", 4, "-w", 352, "-h", 288], ["-o", "-c", 0, "-w", 9, "-h", 288],
    ["-o", "-c", 0, "-w", 1281, "-h", 288], ["-o", "-c", 0, "-w", 352, "-h", 1025],
    ["-o", "-c", 0, "-w", 352, "-h", 288, "-q", 0], ["-o", "-c", "x", "-w", 352, "-h", 288],
    ["-o", "-c", 0, "-w", 352],
], ids=lambda a: " ".join(map(str, a)) or "none")
def test_snapget_usage(sandbox, args):
    r = sandbox.run(["snapget", *map(str, args)], env={**sandbox.env, "QUERY_STRING": ""}
                    if not args else None)
    assert r.returncode == 255
    out = r.stdout.decode()
    if args:
        assert out.startswith("usage: ") and "example: " in out
        assert "\t%s -o -c 0 -m -e -w 400 -h 300\n" % r.args[0] in out
    else:
        assert out.startswith("Status: 400 Bad Request\r\n")  # an empty query string


def test_snapget_file_is_made_anew_and_never_through_a_link(snap, tmp_path):
    victim = tmp_path / "victim"
    victim.write_text("keep")
    out = tmp_path / "out.jpg"
    out.symlink_to(victim)
    assert snap.snapget("-f", out, "-c", 0, "-w", 64, "-h", 64).returncode == 0
    assert victim.read_text() == "keep"
    assert not out.is_symlink() and out.read_bytes()[:2] == b"\xff\xd8"
    r = snap.snapget("-f", tmp_path / "no" / "such" / "dir.jpg", "-c", 0, "-w", 64, "-h", 64)
    assert r.returncode == 255
    assert "Can't open file for writing!" in snap.sb.log_lines("snapget")


def test_links_in_the_temporary_folder_are_replaced_not_followed(snap, tmp_path):
    victim = tmp_path / "victim"
    victim.write_text("keep")
    snap.tmp("0_352x288.jpg").symlink_to(victim)
    assert snap.request(0, 352, 288)["answer"] == "USR1"
    assert victim.read_text() == "keep"
    assert not snap.tmp("0_352x288.jpg").is_symlink()
    # An error report planted for a process id to come is replaced too.
    r = snap.request(0, 400, 300, wait=10 * SLOW)
    assert r["answer"] == "USR2" and r["report"] == "-1: GENERAL_ERROR"
    assert victim.read_text() == "keep"
    # No staged file is left behind.
    assert not [p for p in snap.tmp("").iterdir() if ".jpg." in p.name]


# ------------------------------------------------------------ requests

@pytest.mark.parametrize("what,kw,report", [
    ("width above 352", dict(width=400, height=300), "-1: GENERAL_ERROR"),
    ("width below 20", dict(width=19), "-1: GENERAL_ERROR"),
    ("height above 288", dict(height=289), "-1: GENERAL_ERROR"),
    ("height below 20", dict(height=19), "-1: GENERAL_ERROR"),
    ("width 0", dict(width=0), "-1: GENERAL_ERROR"),
    ("quality 0", dict(quality=0), "-1: GENERAL_ERROR"),
    ("quality 101", dict(quality=101), "-1: GENERAL_ERROR"),
    ("quality negative", dict(quality=-2147483648), "-1: GENERAL_ERROR"),
    ("30 s old", dict(age=30), "-2: TOO_LONG_IN_QUEUE"),
    ("25 s ahead", dict(age=-25), "-2: TOO_LONG_IN_QUEUE"),
    ("a day ahead", dict(age=-86400), "-2: TOO_LONG_IN_QUEUE"),
    ("short body", dict(size=8), "-1: GENERAL_ERROR"),
    ("camera not captured", dict(camera=3), "-6: CAMERA_IS_OFF"),
    ("camera without signal", dict(camera=2), "-5: NO_SIGNAL"),
])
def test_refusals_are_answered_with_their_report(sandbox, what, kw, report):
    snap = Snap(sandbox, STILL + "cam2.signal=0\ncam3.deliver=0\n")
    a = dict(camera=0, width=352, height=288)
    a.update(kw)
    r = snap.request(**a)
    assert (r["answer"], r["report"]) == ("USR2", report), (what, snap.log())
    if report == "-1: GENERAL_ERROR" and what != "short body":
        assert "Incorrect request." in snap.log()
    # snapbot goes on serving.
    assert snap.request(0, 352, 288)["answer"] == "USR1"


def test_a_longer_message_is_cut_to_a_request(snap):
    r = snap.request(0, 176, 144, extra=500)
    assert r["answer"] == "USR1", snap.log()


def test_requests_that_name_no_single_process_are_never_signalled(snap, sandbox):
    # A bystander in snapbot's own process group: a signal to group 0 or to
    # -1 would end it.
    bystander = subprocess.Popen(["sleep", "60"])
    try:
        for pid in (0, -1, -bystander.pid, 1, 99999, -2147483648):
            r = snap.request(0, 352, 288, pid=pid, exit_now=True)
            r = snap.request(0, 400, 300, pid=pid, exit_now=True)
        # What the flood of refusals did: nothing, and the next client is served.
        assert snap.request(0, 352, 288)["answer"] == "USR1"
        assert bystander.poll() is None
        assert snap.proc.poll() is None
        log = snap.log()
        for pid in (0, -1, 1, 99999):
            assert "Request of process %d dropped: no such process to answer" % pid in log
        assert not list(sandbox.path("/tmp").glob("snapbot_error_report_to_*"))
    finally:
        bystander.kill()
        bystander.wait()


def test_a_request_older_than_the_clients_wait_is_dropped_unanswered(snap):
    r = snap.request(0, 352, 288, age=70, wait=2)
    assert r["answer"] == "none"
    assert r["report"] is None
    assert "Request of process %d dropped: its client no longer waits" % r["pid"] in snap.log()


def test_a_requester_that_left_is_not_answered(snap, sandbox):
    snap.pause()
    try:
        gone = [snap.request(1, 320, 240, exit_now=True) for _ in range(3)]
        assert gone == [None] * 3
    finally:
        snap.resume()
    assert snap.request(1, 320, 240)["answer"] == "USR1"
    assert snap.log().count("Incorrect request.") == 0
    assert len([l for l in snap.log() if "no such process to answer" in l]) == 3


def test_a_camera_pulled_while_a_request_waits(snap, tmp_path):
    snap.pause()
    try:
        client = snap.sb.start("snapget", ["-o", "-c", 2, "-w", 352, "-h", 288, "-e"],
                               stdout=subprocess.PIPE)
        snap.sb.wait_for(lambda: sysv_qnum() == 1, what="the request in the queue")
        snap.settings.write_text(STILL + "cam2.signal=0\n# pulled\n")
    finally:
        snap.resume()
    out, _ = client.communicate(timeout=20 * SLOW)
    assert (client.returncode, out) == (255, b"-5: NO_SIGNAL\n")
    # Back again.
    snap.settings.write_text(STILL)
    assert snap.snapget("-o", "-c", 2, "-w", 352, "-h", 288).returncode == 0


def sysv_qnum():
    qid = queue_id(SNAP_KEY)
    for k, q, n in sysv.queues():
        if q == qid:
            return n
    return None


# ------------------------------------------------------------ cache, flood

def test_a_picture_is_reused_within_two_seconds_and_renewed_after(snap):
    pic = snap.tmp("1_320x240.jpg")
    start = time.monotonic()
    r1 = snap.request(1, 320, 240)
    held = open(pic, "rb")  # keeps its inode from being used again
    r2 = snap.request(1, 320, 240)
    assert (r1["answer"], r2["answer"]) == ("USR1", "USR1")
    if time.monotonic() - start < 0.9:
        assert pic.stat().st_ino == os.fstat(held.fileno()).st_ino  # one file for both
    held.close()
    time.sleep(2.2)
    pic.unlink()  # a reused answer would find it missing
    assert snap.request(1, 320, 240)["answer"] == "USR1"
    assert pic.exists()


def test_a_refusal_right_after_a_picture_deletes_it_after_a_grace(snap):
    """The error answer frees every slot; the files they held go a few
    seconds later, however young, with no further request: nothing is left
    behind in /tmp until the stop, and a client answered just before the
    refusal still finds its picture."""
    assert snap.request(0, 48, 48)["answer"] == "USR1"
    assert snap.tmp("0_48x48.jpg").exists()
    assert snap.request(0, 10, 48)["answer"] == "USR2"
    assert snap.tmp("0_48x48.jpg").exists()
    snap.sb.wait_for(lambda: not snap.tmp("0_48x48.jpg").exists(), timeout=10,
                          what="the refused cache's file to go")
    assert snap.request(0, 48, 48)["answer"] == "USR1"  # made anew


def test_no_cache_makes_every_picture_anew(sandbox):
    """Each answer comes with a file written for it: taken away after an
    answer, the picture is there again after the next one (a cached answer
    would find it missing). Inode numbers would say the same, but not on
    every file system the tests run on."""
    snap = Snap(sandbox, args=["--no_cache"])
    pic = snap.tmp("1_320x240.jpg")
    for _ in range(3):
        assert snap.request(1, 320, 240)["answer"] == "USR1"
        assert pic.exists()
        pic.unlink()


def test_a_flood_of_clients_is_served(snap, tmp_path):
    sizes = [(c, w, h) for c in range(3) for (w, h) in ((352, 288), (176, 144))]
    procs = []
    for i in range(36):
        c, w, h = sizes[i % len(sizes)]
        out = tmp_path / f"flood{i}.jpg"
        procs.append((snap.sb.start("snapget", ["-f", out, "-c", c, "-w", w, "-h", h, "-e"],
                                    stderr=subprocess.PIPE), out, (w, h)))
    for p, out, size in procs:
        _, err = p.communicate(timeout=60 * SLOW)
        assert p.returncode == 0, (err, out.read_bytes()[:40], snap.log()[-10:])
        assert decode(out, tmp_path)[:2] == size
    assert snap.proc.poll() is None


# ------------------------------------------------------------ schedule

def timer_ini(mode, hours):
    text = "[ common ]\nmode = %d\n" % mode
    for wday, hs in hours.items():
        text += "[ %s ]\n" % DAYS[wday] + "".join("h%d = 1\n" % h for h in hs)
    return text


def now_wday_hour():
    t = time.gmtime()
    return (t.tm_wday + 1) % 7, t.tm_hour


@pytest.mark.parametrize("mode,hour_on,answer", [
    (1, False, "USR2"), (0, False, "USR2"), (1, True, "USR1"), (2, False, "USR1"),
    (3, False, "USR1"), (-1, False, "USR2"),
])
def test_the_weekly_schedule(sandbox, mode, hour_on, answer):
    wday, hour = now_wday_hour()
    if time.gmtime().tm_min == 59 and time.gmtime().tm_sec > 50:
        time.sleep(11)  # not across the hour
        wday, hour = now_wday_hour()
    hours = {wday: [hour] if hour_on else [(hour + 1) % 24]}
    snap = Snap(sandbox, timer=timer_ini(mode, hours))
    r = snap.request(0, 352, 288)
    assert r["answer"] == answer, snap.log()
    if answer == "USR2":
        assert r["report"] == "-8: DENIED_BY_SHEDULE"


def test_without_a_schedule_file_snapshots_are_served(sandbox):
    sandbox.path("/etc/timer.ini").unlink()
    snap = Snap(sandbox)
    assert snap.request(0, 352, 288)["answer"] == "USR1"


# ------------------------------------------------------------ CGI

def test_cgi_mode(snap, tmp_path):
    env = {**snap.sb.env, "QUERY_STRING": "camera=1&width=176&height=144&quality=60"}
    r = snap.snapget(env=env)
    head = b"Content-Type: image/jpeg\r\n\r\n"
    assert r.returncode == 0 and r.stdout.startswith(head)
    assert decode(r.stdout[len(head):], tmp_path)[:2] == (176, 144)
    env["QUERY_STRING"] = "c=0&w=400&h=300"
    r = snap.snapget(env=env)
    assert r.returncode == 255
    assert r.stdout == (b"Status: 503 Service Unavailable\r\nContent-Type: text/plain\r\n\r\n"
                        b"-1: GENERAL_ERROR\n")


@pytest.mark.parametrize("query", [
    "", "camera=", "camera=4", "camera=1&width=0", "camera=-0", "width=352", "camera=%", "%%%%",
    "camera=1&height=99999999999999999999999", "camera=1%00", "camera=1&quality=1e2",
    "\xff\xfe&camera=\x01", "camera=0&" + "a=b&" * 400, "=&=&=&", ";;;;",
])
def test_cgi_garbage_is_refused_without_asking_snapbot(snap, query):
    r = snap.snapget(env={**snap.sb.env, "QUERY_STRING": query})
    assert r.returncode == 255
    assert r.stdout.startswith(b"Status: 400 Bad Request\r\nContent-Type: text/plain\r\n\r\n")
    assert not r.stderr
    assert sysv_qnum() == 0


# ------------------------------------------------------------ start and stop

def test_stop_removes_the_queue_and_the_pictures_only(snap, sandbox):
    assert snap.request(0, 352, 288)["answer"] == "USR1"
    other = sandbox.path("/tmp/holiday.jpg")
    other.write_bytes(b"x")
    assert snap.sb.stop(snap.proc) == 0
    assert queue_id(SNAP_KEY) is None
    assert not snap.tmp("0_352x288.jpg").exists()
    assert other.exists()


def test_start_failures(sandbox):
    # The queue already exists: snapbot refuses to start.
    sysv.msgget(SNAP_KEY, 0o777 | sysv.IPC_CREAT)
    p = sandbox.start("snapbot")
    assert p.wait(10 * SLOW) == 255
    assert any(l.startswith("msgid error") for l in sandbox.log_lines("snapbot"))
    # A driver path that is a folder.
    sysv.msgrmid(queue_id(SNAP_KEY))
    dev = sandbox.path("/dev/tvp5150")
    if dev.exists():
        dev.unlink()
    dev.mkdir()
    p = sandbox.start("snapbot")
    assert p.wait(10 * SLOW) == 255
    assert "Fatal error: can't connect to driver! Exiting..." in sandbox.log_lines("snapbot")
    assert queue_id(SNAP_KEY) is None


def test_snapbot_command_line(sandbox):
    r = sandbox.run(["snapbot", "--help"])
    assert r.returncode == 0 and r.stdout.startswith(b"usage: snapbot")
    r = sandbox.run(["snapbot", "--bogus"])
    assert r.returncode == 2 and b"--bogus" in r.stderr
    assert queue_id(SNAP_KEY) is None
