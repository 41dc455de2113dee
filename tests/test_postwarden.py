"""postwarden with the real mail path: memhub, camtap on the simulated
capture driver, snapbot, postwarden and the platform's mail_send.sh, which
hands the queued mails to a real SMTP server on loopback (Debian's aiosmtpd,
started by the test on a free port). The mails that arrive are read with
Python's email package; JPEG attachments are decoded with djpeg.
"""
import calendar
import email
import email.header
import email.policy
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

import sysv
from conftest import BUILD, SLOW
from test_camtap import raw_frames, streams_ini

PY = "/usr/bin/python3"
SNAPBOT_KEY = 0x9FAF

pytestmark = [
    pytest.mark.skipif(not (BUILD / "bin" / "postwarden").exists(), reason="postwarden not built"),
    pytest.mark.skipif(shutil.which("msmtp") is None, reason="needs Debian's msmtp"),
    pytest.mark.skipif(subprocess.run([PY, "-c", "import aiosmtpd"]).returncode != 0,
                       reason="needs Debian's python3-aiosmtpd"),
]

# An SMTP server that stores every message it accepts as NNN.eml in a folder
# and refuses every message while the file "refuse" exists there.
SMTP_SERVER = r"""
import asyncio, os, sys, time
from aiosmtpd.controller import Controller
folder, port = sys.argv[1], int(sys.argv[2])
class Store:
    async def handle_DATA(self, server, session, envelope):
        if os.path.exists(os.path.join(folder, "refuse")):
            return "550 Refused by the test"
        n = len([f for f in os.listdir(folder) if f.endswith(".eml")])
        tmp = os.path.join(folder, "%03d.part" % n)
        with open(tmp, "wb") as f:
            f.write(envelope.original_content or envelope.content)
        os.rename(tmp, os.path.join(folder, "%03d.eml" % n))
        return "250 OK"
kw = {}
if len(sys.argv) > 3:  # "user", "password": authentication required
    from aiosmtpd.smtp import AuthResult, LoginPassword
    user, password = sys.argv[3].encode(), sys.argv[4].encode()
    def check(server, session, envelope, mechanism, data):
        ok = isinstance(data, LoginPassword) and data.login == user and data.password == password
        return AuthResult(success=ok, handled=False)  # a refusal answers 535
    kw = dict(authenticator=check, auth_required=True, auth_require_tls=False)
c = Controller(Store(), hostname="127.0.0.1", port=port, **kw)
c.start()
print("ready", flush=True)
try:
    while True:
        time.sleep(3600)
finally:
    c.stop()
"""

BOUNDARY = "----=_NextPart_000_0006_01C71A2E.9C2F93D0"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Smtp:
    def __init__(self, sandbox, folder, port=None):
        self.sb = sandbox
        self.folder = folder
        self.folder.mkdir(exist_ok=True)
        self.port = port or free_port()
        self.proc = None

    def start(self, auth=()):
        self.proc = self.sb.start(PY, ["-c", SMTP_SERVER, str(self.folder), str(self.port), *auth],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        assert self.proc.stdout.readline().strip() == b"ready"
        return self

    def stop(self):
        self.sb.stop(self.proc)

    def refuse(self, on):
        flag = self.folder / "refuse"
        if on:
            flag.touch()
        else:
            flag.unlink(missing_ok=True)

    def mails(self):
        out = []
        for p in sorted(self.folder.glob("*.eml")):
            raw = p.read_bytes()
            m = email.message_from_bytes(raw, policy=email.policy.default)
            m.raw = raw.replace(b"\r\n", b"\n")
            out.append(m)
        return out

    def wait(self, count=1, timeout=20):
        self.sb.wait_for(lambda: len(list(self.folder.glob("*.eml"))) >= count, timeout=timeout,
                         what=f"{count} mails at the SMTP server")
        return self.mails()


class ImListener:
    """A loopback TCP listener that keeps what every connection sends."""

    def __init__(self, read=True):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.read = read
        self.messages = []
        self.held = []
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            if not self.read:
                self.held.append(conn)
                continue
            data = b""
            conn.settimeout(10)
            try:
                while True:
                    chunk = conn.recv(65536)
                    if not chunk:
                        break
                    data += chunk
            except OSError:
                pass
            conn.close()
            self.messages.append(data)

    def close(self):
        self.sock.close()
        for c in self.held:
            c.close()


def header_text(value):
    """The text of an encoded header, its words decoded and its quotes taken
    off."""
    out = ""
    for text, cs in email.header.decode_header(str(value).strip()):
        out += text.decode(cs or "utf-8") if isinstance(text, bytes) else text
    return out.strip().strip('"').strip()


def raw_header(m, name):
    """A header's line as it arrived."""
    for line in m.raw.split(b"\n"):
        if line.lower().startswith(name.lower().encode() + b":"):
            return line.split(b":", 1)[1].strip().decode("utf-8")
    return None


def queue_name(m):
    """The queue file a mail was sent from: <time>_<number>.mail, as its
    Message-ID <time>-<number>@device."""
    return raw_header(m, "Message-ID").split("@")[0].replace("-", "_") + ".mail"


def body_text(msg):
    for part in msg.walk():
        if part.get_content_type() == "text/plain":
            return part.get_payload(decode=True).decode(part.get_content_charset() or "utf-8")
    return None


def attachments(msg):
    return [p for p in msg.walk() if p.get("Content-Transfer-Encoding") == "base64"]


SMTP_MAIL = """[smtp_mail]
smtp_to = 'alarm@example.com'
subject_template = '$zarn_name$: $event_desc$ ($event_source$)'
body_template = 'Event: $event_desc$\\nSource: $event_source$\\nMessage: $event_msg$\\nTime: $cur_date$\\nDisc: $disk_used$ $disk_used_perc$ % $disk_free$\\nArchive: $record_start$ - $record_end$\\n100%s %n'
move_sensor = 'Bewegung erkannt'
system_event = 'System event'
rs_sensor = 'Alarm input'
rs_name = 'Alarm board'
op_system = 'Recorder'
timer = 'Scheduled report'
charset = 'utf-8'
gbyte_suffix = 'GB'
mbyte_suffix = 'MB'
byte_suffix = 'bytes'
video_stream_dir = '/mnt/disc/tmp/'
"""


class System:
    def __init__(self, sandbox, tmp_path, cams=(0,), smtp=True, im=None, smtp_mail="", im_keys="",
                 tz="UTC0", extra=""):
        self.sb = sandbox
        ini = streams_ini(list(cams), gop=8, video={0: "dval = 16\ndtime = 1\ndrep = 128\n"})
        ini = ini.replace("DeviceID = 'test'", "DeviceID = 'nvr-\u00e4'")
        ini += "[rsconfig]\ndrep = 254\n[stream_254]\nON = 1\ntype = T_TEXT\ncodec = text\nname = 'Alarms'\n"
        ini += SMTP_MAIL + smtp_mail + "\n"
        ini += "[im]\n" + (f"im_host = '127.0.0.1'\nim_port = {im.port}\n" if im else "") + im_keys
        ini += "\n[stream_200]\nON = 1\ntype = T_TEXT\ncodec = text\nname = 'Other'\n" + extra
        sandbox.path("/etc/streams.ini").write_text(ini)
        sandbox.path("/etc/timer.ini").unlink(missing_ok=True)
        sandbox.path("/etc/TZ").write_text(tz + "\n")
        self.smtp = Smtp(sandbox, tmp_path / "smtp")
        sandbox.path("/etc/ssmtp/revaliases").write_text(
            f"root:recorder@example.com:127.0.0.1:{self.smtp.port}\n")
        if smtp:
            self.smtp.start()
        self.hub = sandbox.start("memhub", ["-nowd"])
        sandbox.wait_log("memhub", "DeviceID = nvr-\u00e4")
        self.warden = None

    def start(self):
        self.warden = self.sb.start("postwarden")
        # Connected when its queue is in the hub's broadcast list: give it a
        # moment, then make sure it is still there.
        time.sleep(0.5 * SLOW)
        assert self.warden.poll() is None, self.sb.log_lines("postwarden")
        return self.warden

    def msgsend(self, stream, text, alarm=True):
        args = ["msgsend", "-n", str(stream)] + (["-a"] if alarm else []) + ["-s", text]
        r = self.sb.run(args)
        assert r.returncode == 0, r.stderr

    def queue(self):
        return sorted(p.name for p in self.sb.path("/mnt/disc/mailstorage").iterdir()
                      if not p.name.startswith("."))


@pytest.fixture
def system(sandbox, tmp_path):
    made = []

    def make(**kw):
        s = System(sandbox, tmp_path, **kw)
        made.append(s)
        return s
    yield make


def djpeg_size(data, tmp_path):
    p = tmp_path / "a.jpg"
    p.write_bytes(data)
    r = subprocess.run(["djpeg", "-pnm", str(p)], capture_output=True)
    assert r.returncode == 0, r.stderr
    assert r.stderr == b""
    head = r.stdout.split(b"\n", 3)
    return tuple(int(x) for x in head[1].split())


# ------------------------------------------------------------------ motion

@pytest.mark.skipif(shutil.which("djpeg") is None, reason="needs libjpeg-turbo's djpeg")
def test_motion_mail_with_snapshots_arrives_at_the_smtp_server(system, sandbox, tmp_path):
    raw_frames(sandbox.path("/dev/flash.yuv"), [30, 130, 230])
    sandbox.path("/dev/tvp5150").write_text("cam0.file=flash.yuv\n")
    s = system(cams=(0, 1), smtp_mail="notify_move = 1\nmail_foto = 1\n")
    sandbox.start("snapbot")
    sandbox.wait_for(lambda: any(k == SNAPBOT_KEY for k, _, _ in sysv.queues()),
                     what="snapbot's queue")
    s.start()
    sandbox.start("camtap")
    mails = s.smtp.wait(1, timeout=60)
    m = mails[0]
    assert m["To"] == "alarm@example.com"
    assert raw_header(m, "From") == '"nvr-\u00e4" <recorder@example.com>'
    # The subject in encoded words of the configured charset, quoted.
    subject = raw_header(m, "Subject")
    assert subject.startswith('"=?utf-8?B?') and subject.endswith('?="')
    assert header_text(subject) == "nvr-\u00e4: Bewegung erkannt (Camera 0)"
    assert m["X-Mailer"] == "Zarn3 postwarden"
    assert m["Mime-Version"] == "1.0"
    assert raw_header(m, "Message-ID").endswith("@nvr-\u00e4")
    assert m.get_content_type() == "multipart/mixed"
    assert m.get_param("boundary") == BOUNDARY
    body = body_text(m)
    lines = body.splitlines()
    assert lines[0] == "Event: Bewegung erkannt "
    assert lines[1] == "Source: Camera 0 "
    assert lines[2].startswith("Message: ")
    assert len(lines[2]) > len("Message: ") + 1  # camtap's motion text
    assert lines[4].startswith("Disc: ") and " % " in lines[4]
    assert "100%s %n" in lines  # template texts are data, not formats
    parts = attachments(m)
    # Both cameras are on: one snapshot each, 352x288, decoded by libjpeg-turbo.
    assert len(parts) == 2
    for p in parts:
        assert p.get_content_type() == "image/jpeg"
        fname = header_text(p.get("Content-Disposition").split("filename=", 1)[1])
        assert fname.startswith("Camera ") and fname.endswith(".jpeg")
        assert djpeg_size(p.get_payload(decode=True), tmp_path) == (352, 288)
    # A sent mail leaves the queue (more motion may queue more meanwhile).
    sandbox.wait_for(lambda: queue_name(m) not in s.queue(), what="the sent mail off the queue")


# ------------------------------------------------------------------ serial, system, IM

def test_serial_and_system_events_as_mails_and_instant_messages(system, sandbox):
    im = ImListener()
    s = system(cams=(), im=im,
               smtp_mail="notify_by_rs = 1\nnotify_event = 1\n",
               im_keys="im_notify_by_rs = 1\nim_notify_event = 1\n")
    s.start()
    s.msgsend(254, "Door - activating")
    s.msgsend(255, "Camera 1 off; rm -rf / $(reboot) \"quoted\"")
    s.msgsend(254, "not an alarm", alarm=False)  # texts without the alarm flag are no events
    s.msgsend(200, "unknown stream")
    mails = s.smtp.wait(2)
    time.sleep(1.0 * SLOW)
    assert len(s.smtp.mails()) == 2
    by_subject = {header_text(raw_header(m, "Subject")): m for m in mails}
    rs = by_subject["nvr-\u00e4: Alarm input (Alarm board)"]
    assert "Message: Door - activating " in body_text(rs)
    sysm = by_subject["nvr-\u00e4: System event (Recorder)"]
    assert "Message: Camera 1 off; rm -rf / $(reboot) \"quoted\" " in body_text(sysm)
    assert attachments(rs) == []
    # Texts never reach a shell: the stand-in reboot was not called.
    calls = sandbox.path("/var/log/standins.log")
    assert "reboot" not in (calls.read_text() if calls.exists() else "")
    # The same texts as instant messages, without attachments.
    sandbox.wait_for(lambda: len(im.messages) >= 2, what="two instant messages")
    texts = [x.decode() for x in im.messages]
    assert all(t.startswith("To: alarm@example.com\n") for t in texts)
    assert any("Message: Door - activating" in t for t in texts)
    assert all("Content-Transfer-Encoding" not in t for t in texts)
    im.close()
    assert sandbox.stop(s.warden) == 0


def test_im_server_that_never_reads_does_not_hold_up_mails(system, sandbox):
    im = ImListener(read=False)
    s = system(cams=(), im=im, smtp_mail="notify_event = 1\n", im_keys="im_notify_event = 1\n")
    s.start()
    for i in range(3):
        s.msgsend(255, f"event {i}")
        time.sleep(1.5 if i == 0 else 0)
    mails = s.smtp.wait(3)
    assert s.warden.poll() is None
    im.close()
    # Each mail carries the time of its own event, also with no camera
    # marking groups.
    times = {}
    for m in mails:
        text = body_text(m)
        n = int(text.split("Message: event ", 1)[1][0])
        stamp = re.search(r"Time: (\d\d:\d\d:\d\d \d\d/\d\d/\d{4})", text).group(1)
        times[n] = calendar.timegm(time.strptime(stamp, "%H:%M:%S %d/%m/%Y"))  # TZ UTC0
    assert times[1] - times[0] >= 1
    assert abs(times[2] - time.time()) < 60 * SLOW


def test_alarm_texts_of_every_length_and_byte(system, sandbox):
    s = system(cams=(), smtp_mail="notify_event = 1\n")
    s.start()
    long_text = "L" * 600
    s.msgsend(255, long_text)
    weird = "".join(chr(c) for c in range(1, 256) if c not in (10, 13))
    s.msgsend(255, weird[:200])
    mails = s.smtp.wait(2)
    bodies = [m.raw for m in mails]
    # At most 255 bytes of an alarm text are used.
    assert any(b"Message: " + b"L" * 255 + b" \n" in b for b in bodies), bodies
    assert all(b"L" * 256 not in b for b in bodies)
    assert s.warden.poll() is None


# ------------------------------------------------------------------ timer

@pytest.mark.parametrize("days", ["all", "none"])
def test_timer_notifies_at_the_first_notice_of_a_selected_hour(system, sandbox, days):
    """Every hour selected; with the days named (as the shipped file names
    them) one report by mail and one instant message at the change of hour;
    with no day key at all, no day is selected and nothing goes out."""
    # A zone whose local time is a few seconds before a full hour, so that
    # the hour changes while the test watches.
    now = int(time.time())
    lead = int(8 * SLOW)  # postwarden has started well before the hour ends
    ahead = (3600 - lead - now % 3600) % 3600
    tz = "XYZ-0:%02d:%02d" % (ahead // 60, ahead % 60)
    hours = "".join(f"h{h} = 1\n" for h in range(24))
    named = "".join(f"d{d} = 1\n" for d in range(7)) if days == "all" else ""
    im = ImListener()
    s = system(cams=(0,), tz=tz, im=im, smtp_mail="notify_by_timer = 1\n" + hours + named,
               im_keys="im_notify_by_timer = 1\n")
    s.start()
    sandbox.start("camtap")
    if days == "none":
        # Past the change of hour with notices flowing: still nothing.
        time.sleep(lead + 4 * SLOW)
        assert s.smtp.mails() == []
        assert not sandbox.path("/mnt/disc/mailstorage").exists() or s.queue() == []
        assert im.messages == []
        im.close()
        return
    mails = s.smtp.wait(1, timeout=40)
    time.sleep(3 * SLOW)
    assert len(s.smtp.mails()) == 1  # once per hour, not per notice
    subject = header_text(raw_header(mails[0], "Subject"))
    assert subject == "nvr-\u00e4: Scheduled report (Scheduled report)"
    assert "Message: Scheduled report" in body_text(mails[0])
    sandbox.wait_for(lambda: len(im.messages) == 1, what="one timed instant message")
    im.close()


# ------------------------------------------------------------------ the mail path

def test_refused_or_absent_relay_keeps_the_mail_queued_until_a_later_run(system, sandbox):
    s = system(cams=(), smtp=False, smtp_mail="notify_event = 1\n")
    s.start()
    s.msgsend(255, "while the relay is down")
    sandbox.wait_for(lambda: any(n.endswith(".mail") for n in s.queue()), what="queued mail")
    time.sleep(1 * SLOW)
    assert [n for n in s.queue() if n.endswith(".mail")] and not list(s.smtp.folder.glob("*.eml"))

    s.smtp.start()
    s.smtp.refuse(True)
    r = sandbox.run([str(sandbox.path("/usr/bin/mail_send.sh"))])
    assert r.returncode != 0
    assert len([n for n in s.queue() if n.endswith(".mail")]) == 1

    s.smtp.refuse(False)
    # postwarden offers the queue again by itself (once a minute) ...
    first = s.smtp.wait(1, timeout=90 / SLOW)
    assert "Message: while the relay is down" in body_text(first[0])
    s.msgsend(255, "relay back")  # ... and after every new mail
    mails = s.smtp.wait(2)
    texts = sorted(body_text(m) for m in mails)
    assert any("Message: while the relay is down" in t for t in texts)
    assert any("Message: relay back" in t for t in texts)
    sandbox.wait_for(lambda: not s.queue(), what="empty queue")


def test_mail_send_authenticates_with_any_password(sandbox, tmp_path):
    password = 'a "b\\ c#d\'e $(x)'
    smtp = Smtp(sandbox, tmp_path / "smtp").start(auth=("nvr", password))
    sandbox.path("/etc/ssmtp/revaliases").write_text(
        f"root:recorder@example.com:127.0.0.1:{smtp.port}\n")
    conf = sandbox.path("/etc/ssmtp/ssmtp.conf")
    conf.write_text(conf.read_text() + f"AuthUser=nvr\nAuthPass={password}\n")
    queue = sandbox.path("/mnt/disc/mailstorage")
    (queue / "1_1.mail").write_text("To: ops@example.com\nSubject: auth\n\nbody\n")
    r = sandbox.run([str(sandbox.path("/usr/bin/mail_send.sh"))])
    assert r.returncode == 0, r.stderr
    assert b"Subject: auth" in smtp.wait(1)[0].raw
    assert not list(queue.glob("*.mail"))
    assert not list(sandbox.path("/tmp").glob("mail_send.*"))  # settings and secret removed
    # A wrong password is refused: the mail stays.
    conf.write_text(conf.read_text().replace(f"AuthPass={password}", "AuthPass=wrong"))
    (queue / "2_2.mail").write_text("To: ops@example.com\nSubject: again\n\nbody\n")
    assert sandbox.run([str(sandbox.path("/usr/bin/mail_send.sh"))]).returncode != 0
    assert [p.name for p in queue.glob("*.mail")] == ["2_2.mail"]


# ------------------------------------------------------------------ descriptors

def write_dsc(sandbox, name, text):
    p = sandbox.path("/mnt/disc/tmp") / name
    p.write_bytes(text if isinstance(text, bytes) else text.encode())
    return p


def test_descriptor_mail_with_clip_and_hostile_descriptors(system, sandbox, tmp_path):
    s = system(cams=(), smtp_mail="notify_move = 1\nnotify_event = 1\nmail_video = 1\n"
               "notify_by_rs = 0\n")
    # A descriptor left while no postwarden ran goes out at its start.
    write_dsc(sandbox, "a255_before.dsc", "[ acht_dsc ]\nch=255\ntime=1767225600\nmsg='before'\n")
    s.start()
    before = s.smtp.wait(1)
    assert b"Message: before" in before[0].raw
    (s.smtp.folder / "000.eml").rename(s.smtp.folder / "before.txt")
    clipdir = sandbox.path("/mnt/disc/tmp")
    clip = clipdir / "ch0_abc.avi"
    clip.write_bytes(b"RIFF" + bytes(range(256)) * 40)
    outside = sandbox.path("/etc/keep.avi")
    outside.write_bytes(b"must stay")
    write_dsc(sandbox, "a128_good.dsc",
              "[ acht_dsc ]\nch=128\ntime=1767225600\nmsg='motion on 0'\nvids_cnt=1\n"
              "vids_0_ch=0\nvids_0_name='/mnt/disc/tmp/ch0_abc.avi'\n")
    # Hostile: garbage, names outside the clip folder, a huge count, an
    # alarm input while serial mails are off (its clip is removed unsent).
    write_dsc(sandbox, "a1_garbage.dsc", os.urandom(3000))
    write_dsc(sandbox, "a255_outside.dsc",
              "[ acht_dsc ]\nch=255\ntime=1767225600\nmsg='outside'\nvids_cnt=99999999\n"
              "vids_0_ch=0\nvids_0_name='/etc/keep.avi'\n"
              "vids_1_ch=0\nvids_1_name='/mnt/disc/tmp/../../../etc/keep.avi'\n")
    rs_clip = clipdir / "ch1_rs.avi"
    rs_clip.write_bytes(b"x")
    write_dsc(sandbox, "a254_rs.dsc",
              "[ acht_dsc ]\nch=254\ntime=1767225600\nmsg='rs'\nvids_cnt=1\n"
              "vids_0_ch=1\nvids_0_name='/mnt/disc/tmp/ch1_rs.avi'\n")
    write_dsc(sandbox, "a255_huge.dsc",
              "[ acht_dsc ]\nch=255\ntime=99999999999999999999\nmsg='" + "H" * 5000 + "'\n"
              "vids_cnt=-5\n")
    write_dsc(sandbox, "a7_unnamed.dsc", "[ acht_dsc ]\nch=7\ntime=1767225600\nmsg='unnamed'\n")
    write_dsc(sandbox, ".a128_half.new", "[ acht_dsc ]\nch=128\n")  # being written
    # With mail_video, motion texts wait for their clips: no mail of their own.
    s.msgsend(128, "motion without a descriptor")
    s.warden.send_signal(signal.SIGUSR1)
    mails = s.smtp.wait(4)
    time.sleep(1 * SLOW)
    assert len(s.smtp.mails()) == 4
    # A stream that names no source is motion of an unnamed source.
    unnamed = [m for m in mails if b"Message: unnamed" in m.raw]
    assert len(unnamed) == 1 and header_text(raw_header(unnamed[0], "Subject")) == "nvr-\u00e4:  ()"
    mails = [m for m in mails if b"Message: unnamed" not in m.raw]
    huge = [m for m in mails if b"HHH" in m.raw]
    assert len(huge) == 1
    assert b"Message: " + b"H" * 255 + b" \n" in huge[0].raw and b"H" * 256 not in huge[0].raw
    mails = [m for m in mails if b"HHH" not in m.raw]
    by_subject = {header_text(raw_header(m, "Subject")): m for m in mails}
    motion = by_subject["nvr-\u00e4: Bewegung erkannt (Camera 0)"]
    assert "Message: motion on 0 " in body_text(motion)
    parts = attachments(motion)
    assert len(parts) == 1
    assert parts[0].get_content_type() == "video/avi"
    assert parts[0].get_payload(decode=True) == b"RIFF" + bytes(range(256)) * 40
    fname = header_text(parts[0].get("Content-Disposition").split("filename=", 1)[1])
    assert fname == "Camera 0-2026-01-01-00-00.avi"
    other = by_subject["nvr-\u00e4: System event (Recorder)"]
    assert attachments(other) == []
    # Clips are removed after the mail; names outside the folder never.
    assert not clip.exists() and not rs_clip.exists()
    assert outside.read_bytes() == b"must stay"
    assert sorted(p.name for p in clipdir.iterdir()) == [".a128_half.new"]
    assert sandbox.stop(s.warden) == 0


def postwarden_pids():
    out = []
    for d in os.listdir("/proc"):
        try:
            if d.isdigit() and open(f"/proc/{d}/comm").read().strip() == "postwarden":
                if open(f"/proc/{d}/stat").read().rsplit(")", 1)[1].split()[0] != "Z":
                    out.append(int(d))
        except OSError:
            pass
    return out


def test_missing_clip_is_waited_for_and_a_stop_leaves_no_partial_mail(system, sandbox):
    s = system(cams=(), smtp_mail="notify_move = 1\nmail_video = 1\n")
    s.start()
    write_dsc(sandbox, "a128_gone.dsc",
              "[ acht_dsc ]\nch=128\ntime=1767225600\nmsg='m'\nvids_cnt=1\n"
              "vids_0_ch=0\nvids_0_name='/mnt/disc/tmp/ch0_gone.avi'\n")
    s.warden.send_signal(signal.SIGUSR1)
    sandbox.wait_log("postwarden", "Wait video: /mnt/disc/tmp/ch0_gone.avi")
    assert any(n.endswith(".tmp") for n in s.queue())  # the mail is being written
    # The daemon goes on meanwhile.
    assert s.warden.poll() is None
    # A stop in the waiting child removes its partial mail; nothing is sent.
    for pid in postwarden_pids():
        os.kill(pid, signal.SIGTERM)
    sandbox.wait_for(lambda: not postwarden_pids(), what="postwarden and its child stopped")
    assert s.queue() == []
    assert list(s.smtp.folder.glob("*.eml")) == []


# ------------------------------------------------------------------ with clipsaver

@pytest.mark.skipif(not (BUILD / "bin" / "clipsaver").exists() or shutil.which("ffprobe") is None,
                    reason="needs clipsaver and ffprobe")
def test_motion_episode_mail_with_the_avi_clip(sandbox, tmp_path):
    """camtap's motion, clipsaver's descriptor and clip, postwarden's mail at
    the SMTP server with the clip attached; ffprobe and ffmpeg read it."""
    from test_recorder import ini_set
    smtp = Smtp(sandbox, tmp_path / "smtp").start()
    sandbox.path("/etc/ssmtp/revaliases").write_text(
        f"root:recorder@example.com:127.0.0.1:{smtp.port}\n")
    sandbox.path("/etc/timer.ini").unlink(missing_ok=True)
    ini_set(sandbox, "common", "gop", 25)
    ini_set(sandbox, "saver", "prerecord", 3)
    for c in range(4):
        ini_set(sandbox, f"stream_{c}", "ON", 1 if c == 0 else 0)
        ini_set(sandbox, f"stream_{c}", "dtime", 6)
    for key, value in {"mail_video": 1, "notify_move": 1, "smtp_to": "'ops@example.com'"}.items():
        ini_set(sandbox, "smtp_mail", key, value)
    sandbox.path("/dev/tvp5150").write_text("".join(f"cam{c}.motion=off\n" for c in range(4)))
    sandbox.start("memhub", ["-nowd"])
    sandbox.wait_log("memhub", "Found stream 255")
    sandbox.start("statekeeper")
    sandbox.wait_for(lambda: sandbox.path("/var/run").exists(), what="run folder")
    time.sleep(0.5 * SLOW)
    warden = sandbox.start("postwarden")
    sandbox.start("camtap")
    clipsaver = sandbox.start("clipsaver")
    sandbox.wait_for(lambda: any(l.startswith("Config filename = ")
                                 for l in sandbox.log_lines("clipsaver")), what="clipsaver")
    time.sleep(0.3 * SLOW)
    p = sandbox.path("/dev/tvp5150")
    tmp = p.with_name("tvp5150.new")
    tmp.write_text(f"origin={time.time():.3f}\nvisitors=60,2\n"
                   + "".join(f"cam{c}.motion=off\n" for c in range(4)))
    os.replace(tmp, p)

    m = smtp.wait(1, timeout=60)[0]
    assert m["To"] == "ops@example.com"
    assert header_text(raw_header(m, "Subject")).endswith(": Motion detected")
    assert "Motion " in body_text(m)
    parts = attachments(m)
    assert len(parts) == 1 and parts[0].get_content_type() == "video/avi"
    fname = header_text(parts[0].get("Content-Disposition").split("filename=", 1)[1])
    assert fname.startswith("Camera 0-") and fname.endswith(".avi")
    clip = tmp_path / "clip.avi"
    clip.write_bytes(parts[0].get_payload(decode=True))
    out = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                          "-show_entries", "stream=codec_name,width,height,nb_read_frames",
                          "-of", "default=nw=1", str(clip)],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    info = dict(line.split("=", 1) for line in out.stdout.split())
    assert info["codec_name"] == "mpeg4" and info["width"] == "704"
    assert int(info["nb_read_frames"]) > 10
    dec = subprocess.run(["ffmpeg", "-nostdin", "-v", "warning", "-xerror", "-i", str(clip),
                          "-f", "null", "-"], capture_output=True, text=True, timeout=60)
    assert dec.returncode == 0 and dec.stderr == "", dec.stderr
    # The descriptor and the clip are gone from the clip folder, the queue is empty.
    folder = sandbox.path("/mnt/disc/tmp")
    sandbox.wait_for(lambda: not [f for f in folder.iterdir() if f.name.endswith((".avi", ".dsc"))],
                     what="clip folder emptied")
    sandbox.wait_for(lambda: not sandbox.path("/mnt/disc/mailstorage").joinpath(queue_name(m)).exists(),
                     what="the sent mail off the queue")
    assert warden.poll() is None and clipsaver.poll() is None
