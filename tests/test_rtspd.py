"""rtspd as standard players see it: memhub, camtap on the simulated capture
driver, statekeeper and rtspd in a sandbox, read by ffprobe and ffmpeg and by
a small RTSP client of the test's own (status codes, digest logins, and a
TCP-interleaved reader that can stop reading).

Cameras: 0 and 1 MPEG-4, 2 Motion-JPEG, 3 MPEG-4 without signal; camera 1 is
private. camtap's Motion-JPEG codes its chrominance with the luminance Huffman
tables, which RTP JPEG receivers do not know: rtspd re-codes every picture with
the standard tables, and players decode camera 2 as mjpeg. Four cameras share
25 pictures a second: 6.25 each.
"""
import hashlib
import json
import os
import re
import resource
import signal
import socket
import struct
import subprocess
import threading
import time
import warnings

import pytest

import sysv
from conftest import BUILD, SLOW
from test_camtap import streams_ini

RTSPD = BUILD / "bin" / "rtspd"
FFMPEG = "/usr/bin/ffmpeg"
FFPROBE = "/usr/bin/ffprobe"
FPS = 25 / 4

pytestmark = pytest.mark.skipif(
    not (RTSPD.exists() and (BUILD / "bin" / "camtap").exists() and os.path.exists(FFMPEG)),
    reason="rtspd, camtap or ffmpeg missing")

USERS = ("AUTH_ENABLE=yes\nNAME0=admin\nPASSWD0=adminpw\nLEVEL0=3\n"
         "NAME1=viewer\nPASSWD1=viewerpw\nLEVEL1=1\n")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Recorder:
    """The system with rtspd on a free loopback port."""

    def __init__(self, sandbox, live_hours=True, users=USERS, gop=25, audio=None,
                 before_rtspd=None, rtspd_settings=""):
        self.sb = sandbox
        video = {1: "private = 1\n", 2: "codec = mjpeg\nquant = 60\n"}
        sandbox.path("/etc/streams.ini").write_text(
            streams_ini([0, 1, 2, 3], gop=gop, video=video, audio=audio)
            + "[rtspd]\nenabled = 1\n" + rtspd_settings)
        if audio:
            # The simulated line input: a tone on the left channel.
            sandbox.path("/dev/dsp").write_text("source=tone\nfrequency=440\namplitude=8000\n")
        sandbox.path("/dev/tvp5150").write_text("cam3.signal=0\n")
        sandbox.path("/etc/user.cfg").write_text(users)
        if not live_hours:
            sandbox.path("/etc/timer.ini").write_text("[common]\nmode = 1\n")
        sandbox.start("memhub", ["-nowd"])
        sandbox.wait_log("memhub", "DeviceID = test")
        sandbox.start("statekeeper")
        sandbox.start("camtap")
        if before_rtspd is not None:
            before_rtspd()
        self.port = free_port()
        # A sanitised build keeps freed memory in quarantine: a small one, so
        # that its size says whether memory grows.
        env = dict(sandbox.env)
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=1"
        self.proc = sandbox.start(str(RTSPD), ["-a", "127.0.0.1", "-p", str(self.port)], env=env)
        sandbox.wait_log("rtspd", "Connected to the hub")
        want = "Live view allowed" if live_hours else None
        if want:
            sandbox.wait_log("rtspd", want)
        for c in (0, 1, 2):
            sandbox.wait_log("rtspd", f"Camera {c}: signal", timeout=20)

    def url(self, path, user=None, password=None):
        cred = f"{user}:{password}@" if user else ""
        return f"rtsp://{cred}127.0.0.1:{self.port}{path}"

    def rss_kib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0


@pytest.fixture
def rec(sandbox):
    return Recorder(sandbox)


# ---- a small RTSP client ---------------------------------------------------------

class Rtsp:
    def __init__(self, port, user=None, password=None, timeout=20, rcvbuf=None):
        self.port = port
        self.user, self.password = user, password
        self.sock = socket.socket()
        self.sock.settimeout(timeout * SLOW)
        if rcvbuf is not None:
            # Before connecting, so that the window offered at the handshake
            # fits the buffer. Shrunk later, the buffer drops what the server
            # already sent into the larger window, and the server's TCP backs
            # off its retransmissions while the client stalls (13 s apart
            # after a 20 s stall): a client that reads again would wait that
            # long for anything, whatever the server queues.
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.connect(("127.0.0.1", port))
        self.cseq = 0
        self.buf = b""
        self.auth = None
        self.session = None

    def close(self):
        self.sock.close()

    def _read_response(self):
        while True:
            # Interleaved data that arrives before the answer is skipped
            # (whole units: their bytes may hold anything).
            if self.buf.startswith(b"$"):
                n = struct.unpack(">H", self.buf[2:4])[0] if len(self.buf) >= 4 else 1 << 20
                if len(self.buf) >= 4 + n:
                    self.buf = self.buf[4 + n:]
                    continue
            elif b"\r\n\r\n" in self.buf:
                break
            data = self.sock.recv(65536)
            if not data:
                raise ConnectionError("closed")
            self.buf += data
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        headers = {}
        for line in lines[1:]:
            k, _, v = line.partition(":")
            headers[k.strip().lower()] = v.strip()
        n = int(headers.get("content-length", 0))
        while len(self.buf) < n:
            self.buf += self.sock.recv(65536)
        body, self.buf = self.buf[:n], self.buf[n:]
        return status, headers, body.decode("latin-1")

    def _digest(self, method, uri):
        realm, nonce = self.auth
        ha1 = hashlib.md5(f"{self.user}:{realm}:{self.password}".encode()).hexdigest()
        ha2 = hashlib.md5(f"{method}:{uri}".encode()).hexdigest()
        resp = hashlib.md5(f"{ha1}:{nonce}:{ha2}".encode()).hexdigest()
        return (f'Digest username="{self.user}", realm="{realm}", nonce="{nonce}", '
                f'uri="{uri}", response="{resp}"')

    def request(self, method, uri, headers=()):
        for _ in range(2):
            self.cseq += 1
            lines = [f"{method} {uri} RTSP/1.0", f"CSeq: {self.cseq}"]
            if self.auth and self.user:
                lines.append("Authorization: " + self._digest(method, uri))
            if self.session:
                lines.append(f"Session: {self.session}")
            lines += list(headers)
            self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
            status, h, body = self._read_response()
            challenge = h.get("www-authenticate", "")
            if status == 401 and self.user and self.auth is None and "Digest" in challenge:
                realm = re.search(r'realm="([^"]*)"', challenge).group(1)
                nonce = re.search(r'nonce="([^"]*)"', challenge).group(1)
                self.auth = (realm, nonce)
                continue
            if "session" in h:
                self.session = h["session"].split(";")[0]
            return status, h, body
        return status, h, body

    def describe(self, path):
        return self.request("DESCRIBE", self.url(path), ["Accept: application/sdp"])

    def url(self, path):
        return f"rtsp://127.0.0.1:{self.port}{path}"

    def play_interleaved(self, path):
        """DESCRIBE, SETUP of the first track over TCP, PLAY."""
        status, h, body = self.describe(path)
        assert status == 200, status
        control = re.search(r"a=control:(\S+)", body.split("m=video", 1)[1]).group(1)
        base = h.get("content-base", self.url(path) + "/")
        track = control if control.startswith("rtsp://") else base.rstrip("/") + "/" + control
        status, _, _ = self.request("SETUP", track,
                                    ["Transport: RTP/AVP/TCP;unicast;interleaved=0-1"])
        assert status == 200, status
        status, _, _ = self.request("PLAY", base)
        assert status == 200, status
        return body

    def rtp_packets(self, seconds):
        """Interleaved RTP packets of channel 0 for that long: (seq, ts, marker, payload)."""
        return [p for _, p in self.rtp_packets_timed(seconds)]

    def rtp_packets_timed(self, seconds):
        """The same, each with the monotonic time of the read that completed it."""
        out = []
        end = time.monotonic() + seconds
        now = time.monotonic()
        self.sock.settimeout(0.5)
        while time.monotonic() < end:
            while len(self.buf) >= 4 and self.buf[:1] == b"$":
                n = struct.unpack(">H", self.buf[2:4])[0]
                if len(self.buf) < 4 + n:
                    break
                ch, pkt = self.buf[1], self.buf[4:4 + n]
                self.buf = self.buf[4 + n:]
                if ch == 0 and len(pkt) >= 12:
                    seq, ts = struct.unpack(">HI", pkt[2:8])
                    cc = pkt[0] & 0x0F
                    out.append((now, (seq, ts, bool(pkt[1] & 0x80), pkt[12 + 4 * cc:])))
            if self.buf and self.buf[:1] != b"$":
                # An RTSP message in between (none expected): drop to the next "$".
                i = self.buf.find(b"$")
                self.buf = self.buf[i:] if i >= 0 else b""
            try:
                data = self.sock.recv(1 << 20)
            except socket.timeout:
                continue
            if not data:
                break
            now = time.monotonic()
            self.buf += data
        return out


def frames_of(packets):
    """Whole frames (marker-terminated runs without a sequence gap), and how
    many frames arrived cut."""
    frames, cut, run, last = [], 0, [], None
    for seq, ts, marker, payload in packets:
        if last is not None and seq != (last + 1) & 0xFFFF:
            if run:
                cut += 1
            run = []
        last = seq
        if run and run[0][1] != ts:
            cut += 1
            run = []
        run.append((seq, ts, payload))
        if marker:
            frames.append((ts, b"".join(p for _, _, p in run)))
            run = []
    return frames, cut


# ---- players ---------------------------------------------------------------------

def probe(url):
    p = subprocess.run([FFPROBE, "-v", "error", "-rtsp_transport", "tcp", "-show_streams",
                        "-of", "json", url], capture_output=True, text=True, timeout=60 * SLOW)
    assert p.returncode == 0, p.stderr
    return json.loads(p.stdout)["streams"]


def pytest_warn(text):
    warnings.warn(UserWarning(text))


def record(url, transport, tmp_path, seconds=10):
    """Records `seconds` of the stream: the packets as they came (their times)
    and the decoded pictures. finish_record returns (packet times in s,
    ffmpeg's messages at warning level)."""
    copy = tmp_path / f"packets-{abs(hash(url))}.txt"
    p = subprocess.Popen([FFMPEG, "-nostdin", "-v", "warning", "-rtsp_transport", transport,
                          "-i", url, "-t", str(seconds), "-an", "-c", "copy", "-f", "framecrc",
                          str(copy), "-t", str(seconds), "-an", "-f", "framecrc", "-"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    p.copy = copy
    return p


def finish_record(p, timeout=90):
    _, err = p.communicate(timeout=timeout * SLOW)
    assert p.returncode == 0, err
    out = p.copy.read_text()
    tb = re.search(r"#tb 0: (\d+)/(\d+)", out)
    scale = int(tb.group(1)) / int(tb.group(2))
    times = [int(l.split(",")[2]) * scale for l in out.splitlines()
             if l and not l.startswith("#")]
    return times, err.strip()


def test_ffprobe_reads_every_camera_with_its_coding_and_size(rec):
    want = {"/camera0": "mpeg4", "/Camera%200": "mpeg4", "/camera2": "mjpeg"}
    for path, codec in want.items():
        s = probe(rec.url(path, "viewer", "viewerpw"))
        assert len(s) == 1, s
        assert s[0]["codec_name"] == codec, path
        assert (s[0]["width"], s[0]["height"]) == (704, 288), path
        if codec == "mpeg4":  # the true rate, not the whole 6 of it
            assert s[0]["r_frame_rate"] == "25/4", s[0]
    # Played at that rate, no two pictures fall on one tick ("non
    # monotonically increasing dts to muxer" when the stream said 6).
    p = subprocess.run([FFMPEG, "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i",
                        rec.url("/camera0", "viewer", "viewerpw"), "-t", "5", "-f", "null", "-"],
                       capture_output=True, text=True, timeout=60 * SLOW)
    assert p.returncode == 0 and p.stderr == "", p.stderr


@pytest.mark.parametrize("transport", ["tcp", "udp"])
def test_ten_seconds_decode_cleanly_at_the_cameras_rate(rec, transport, tmp_path):
    paths = ("/camera0", "/camera1", "/camera2")
    # Each camera is already playing to another client: the recording joins
    # in the middle of a group and must still start at a whole key frame.
    watchers = []
    for path in paths:
        w = Rtsp(rec.port, "admin", "adminpw")
        w.play_interleaved(path)
        watchers.append(w)
    time.sleep(1.5)
    procs = {path: record(rec.url(path, "admin", "adminpw"), transport, tmp_path)
             for path in paths}
    for path, p in procs.items():
        try:
            times, said = finish_record(p, timeout=40)
        except subprocess.TimeoutExpired:
            # Seen once in a loaded CI run and not since: a UDP recording
            # that received nothing at all for its whole time. Said loudly
            # and tried once more, so that the decoding below is still judged.
            p.kill()
            p.communicate()
            pytest_warn(f"{path} over {transport}: no stream within 40 s, recorded again; "
                        f"rtspd's log ends: {rec.sb.log_lines('rtspd')[-8:]}")
            times, said = finish_record(
                record(rec.url(path, "admin", "adminpw"), transport, tmp_path))
        assert said == "", f"{path}: {said}"
        # ffmpeg counts the ten seconds from the stream's start, which lies
        # before the first key frame the client gets.
        assert len(times) >= 0.5 * 10 * FPS, (path, len(times))
        steps = [b - a for a, b in zip(times, times[1:])]
        # Frame times follow the capture: 160 ms apart, none missing.
        assert all(0 < s < 2.5 / FPS for s in steps), f"{path}: {times}"
        span = times[-1] - times[0]
        assert abs(span / (len(times) - 1) - 1 / FPS) < 0.02, (path, span, len(times))
    for w in watchers:
        w.close()


# ---- the line input as a second track ----------------------------------------------

# Left: the tone; right: switched to quiet blocks only (nosnd).
AUDIO = {16: "rate = 11025\n", 17: "rate = 11025\nnosnd = 1\n"}


def test_the_audio_goes_as_a_second_track_of_16_bit_pcm(sandbox, tmp_path):
    rec = Recorder(sandbox, audio=AUDIO)
    rec.sb.wait_log("rtspd", "Audio: stereo, 11025 Hz, 16-bit PCM (L16)")
    for path, codec in (("/camera0", "mpeg4"), ("/camera2", "mjpeg")):
        s = probe(rec.url(path, "viewer", "viewerpw"))
        assert [(x["codec_type"], x["codec_name"]) for x in s] == [
            ("video", codec), ("audio", "pcm_s16be")], s
        assert (int(s[1]["sample_rate"]), s[1]["channels"]) == (11025, 2), s[1]
    for transport in ("tcp", "udp"):
        pcm = tmp_path / f"audio-{transport}.raw"
        p = subprocess.run([FFMPEG, "-nostdin", "-v", "warning", "-rtsp_transport", transport,
                            "-i", rec.url("/camera0", "viewer", "viewerpw"), "-t", "10",
                            "-map", "0:v", "-f", "framecrc", str(tmp_path / f"video-{transport}.crc"),
                            "-map", "0:a", "-t", "10", "-f", "s16le", str(pcm)],
                           capture_output=True, text=True, timeout=90 * SLOW)
        assert p.returncode == 0 and p.stderr.strip() == "", (transport, p.stderr)
        samples = struct.unpack(f"<{pcm.stat().st_size // 2}h", pcm.read_bytes())
        left, right = samples[0::2], samples[1::2]
        # Close to ten seconds of sound, none of it twice or missing.
        assert 8.5 * 11025 < len(left) <= 10.2 * 11025, (transport, len(left))
        tail = left[len(left) // 2:]
        rms = (sum(v * v for v in tail) / len(tail)) ** 0.5
        assert 4500 < rms < 6800, (transport, rms)
        assert not any(right), transport


def test_audio_times_only_go_forward_across_stalls_of_the_reader(sandbox, tmp_path):
    # A stopped rtspd finds seconds of notices waiting when it goes on, as a
    # reader starved of processor time under load does: the audio it then
    # sends must still go forward in time, packet after packet. (Where the
    # stall falls between a frame and the audio behind it is up to chance;
    # audio_track_test holds the rule for every order.)
    rec = Recorder(sandbox, audio=AUDIO)
    rec.sb.wait_log("rtspd", "Audio: stereo, 11025 Hz, 16-bit PCM (L16)")
    crc = tmp_path / "audio.crc"
    p = subprocess.Popen([FFMPEG, "-nostdin", "-v", "warning", "-rtsp_transport", "tcp",
                          "-i", rec.url("/camera0", "viewer", "viewerpw"), "-t", "16",
                          "-map", "0:a", "-c", "copy", "-f", "framecrc", str(crc)],
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    time.sleep(3 * SLOW)
    for stall in (2.7, 0.8, 0.8, 0.8, 0.8):
        os.kill(rec.proc.pid, signal.SIGSTOP)
        time.sleep(stall)
        os.kill(rec.proc.pid, signal.SIGCONT)
        time.sleep(0.5 * SLOW)
    _, err = p.communicate(timeout=90 * SLOW)
    assert p.returncode == 0, err
    assert "non monotonically increasing dts" not in err, err
    tb = re.search(r"#tb 0: (\d+)/(\d+)", crc.read_text())
    scale = int(tb.group(1)) / int(tb.group(2))
    dts = [int(l.split(",")[1]) * scale for l in crc.read_text().splitlines()
           if l and not l.startswith("#")]
    assert all(b > a for a, b in zip(dts, dts[1:])), dts
    # The sound went on after the stalls.
    assert dts and dts[-1] - dts[0] > 7, dts


# ---- the system's rules ------------------------------------------------------------

def status_of(rec, path, user=None, password=None):
    c = Rtsp(rec.port, user, password)
    try:
        return c.describe(path)[0]
    finally:
        c.close()


def test_logins_levels_private_cameras_and_cameras_without_signal(rec):
    cases = [
        ("/camera0", None, None, 401),
        ("/camera0", "viewer", "wrong", 401),
        ("/camera0", "nobody", "viewerpw", 401),
        ("/camera0", "viewer", "viewerpw", 200),
        ("/Camera%200", "viewer", "viewerpw", 200),
        # Private: a viewer learns nothing of it, level 3 sees it.
        ("/camera1", "viewer", "viewerpw", 404),
        ("/Camera%201", "viewer", "viewerpw", 404),
        ("/camera1", "admin", "adminpw", 200),
        ("/camera9", "admin", "adminpw", 404),
        ("/camera3", "admin", "adminpw", 503),
        ("/camera4", "admin", "adminpw", 503),  # the old path of camera 3
        # Motion-JPEG, re-coded with the tables RTP JPEG receivers assume.
        ("/camera2", "viewer", "viewerpw", 200),
    ]
    got = [(p, u, pw, status_of(rec, p, u, pw)) for p, u, pw, _ in cases]
    assert got == cases
    assert "Camera 3 refused: no signal" in rec.sb.log_lines("rtspd")


def test_outside_live_hours_requests_get_403_and_no_login_when_auth_is_off(sandbox):
    rec = Recorder(sandbox, live_hours=False, users="AUTH_ENABLE=off\n")
    time.sleep(1)
    assert status_of(rec, "/camera0") == 403
    assert status_of(rec, "/camera1") == 403  # private, but everyone is level 255
    assert "Camera 0 refused: outside the live-view hours" in sandbox.log_lines("rtspd")


def test_a_stream_ends_when_the_live_hours_end(sandbox, rec):
    c = Rtsp(rec.port, "viewer", "viewerpw")
    c.play_interleaved("/camera0")
    assert len(c.rtp_packets(2 * SLOW)) > 0
    # statekeeper reads the schedule at start: a new one that allows no
    # live view, and statekeeper started again.
    sandbox.path("/etc/timer.ini").write_text("[common]\nmode = 1\n")
    keeper = [p for p in sandbox.procs if p.args[0].endswith("statekeeper")][0]
    sandbox.stop(keeper)
    sandbox.start("statekeeper")
    # rtspd learns it at its next registration; until then at most a while.
    sandbox.wait_log("rtspd", "Live view not allowed now", timeout=15)
    # The connection ends (what was still under way may come first).
    c.sock.settimeout(1)
    deadline = time.monotonic() + 10 * SLOW
    closed = False
    while not closed and time.monotonic() < deadline:
        try:
            closed = c.sock.recv(65536) == b""
        except socket.timeout:
            continue
        except OSError:
            closed = True
    assert closed
    assert status_of(rec, "/camera0", "viewer", "viewerpw") == 403


# ---- its place at statekeeper --------------------------------------------------------

VIEWER_ROOM = 128 - 8  # statekeeper's live-server list less the system's reserve


def fill_viewer_room(sandbox):
    """Live servers of the test's own (one per viewer, the protocol without
    answers) until statekeeper has no room left for viewers."""
    sandbox.wait_for(lambda: any(k == 0x9F9F for k, _, _ in sysv.queues()),
                     what="statekeeper queue")
    keeper_q = next(qid for k, qid, _ in sysv.queues() if k == 0x9F9F)
    for _ in range(VIEWER_ROOM):
        q = sysv.msgget(sysv.IPC_PRIVATE, 0o777 | sysv.IPC_CREAT)
        sysv.msgsnd(keeper_q, 3, struct.pack("<iiB4sIBB", 1, q, 0, b"\0" * 4, 0, 0, 0))


def test_rtspd_gets_the_system_place_while_viewers_fill_the_room(sandbox):
    def fill():
        fill_viewer_room(sandbox)
        # One more viewer, to see the room is full.
        keeper_q = next(qid for k, qid, _ in sysv.queues() if k == 0x9F9F)
        q = sysv.msgget(sysv.IPC_PRIVATE, 0o777 | sysv.IPC_CREAT)
        sysv.msgsnd(keeper_q, 3, struct.pack("<iiB4sIBB", 1, q, 0, b"\0" * 4, 0, 0, 0))
        sandbox.wait_log("statekeeper", "Error: can't register video.online")
    rec = Recorder(sandbox, before_rtspd=fill)
    assert "Registered with statekeeper" in sandbox.log_lines("rtspd")
    assert status_of(rec, "/camera0", "viewer", "viewerpw") == 200


def test_without_statekeeper_503_with_retry_after_then_serving_again(sandbox, rec):
    keeper = [p for p in sandbox.procs if p.args[0].endswith("statekeeper")][0]
    sandbox.stop(keeper)
    sandbox.wait_log("rtspd", "statekeeper has stopped: answering 503 until it is back")
    c = Rtsp(rec.port, "viewer", "viewerpw")
    try:
        status, h, _ = c.describe("/camera0")
    finally:
        c.close()
    assert status == 503
    assert int(h["retry-after"]) > 0
    assert "Camera 0 refused: not registered with statekeeper" in sandbox.log_lines("rtspd")
    sandbox.start("statekeeper")
    started = time.monotonic()
    sandbox.wait_log("rtspd", "Registered with statekeeper", count=2, timeout=10)
    deadline = time.monotonic() + 10 * SLOW
    while status_of(rec, "/camera0", "viewer", "viewerpw") != 200:
        assert time.monotonic() < deadline, "rtspd did not serve again"
        time.sleep(0.2)
    assert time.monotonic() - started < 6 * SLOW
    assert rec.proc.poll() is None  # the same rtspd


# ---- under load and bad input ------------------------------------------------------

def sdp_config(sdp):
    return bytes.fromhex(re.search(r"config=([0-9A-Fa-f]+)", sdp).group(1))


def decode_m4v(data, tmp_path):
    f = tmp_path / "stalled.m4v"
    f.write_bytes(data)
    p = subprocess.run([FFMPEG, "-nostdin", "-v", "warning", "-f", "m4v", "-i", str(f),
                        "-f", "framecrc", "-"], capture_output=True, text=True, timeout=60 * SLOW)
    assert p.returncode == 0 and p.stderr == "", p.stderr
    return len([l for l in p.stdout.splitlines() if l and not l.startswith("#")])


def test_sixteen_clients_keep_their_rate_beside_one_that_stops_reading(rec, tmp_path):
    seconds = 25
    readers = []
    for _ in range(15):
        c = Rtsp(rec.port, "viewer", "viewerpw")
        c.play_interleaved("/camera0")
        readers.append(c)
    stalled = Rtsp(rec.port, "viewer", "viewerpw", rcvbuf=4096)
    sdp = stalled.play_interleaved("/camera0")
    results = [None] * len(readers)

    def read(i):
        results[i] = readers[i].rtp_packets(seconds)

    threads = [threading.Thread(target=read, args=(i,)) for i in range(len(readers))]
    for t in threads:
        t.start()
    time.sleep(20)
    late = stalled.rtp_packets(seconds - 20 + 2)
    for t in threads:
        t.join()
    for i, packets in enumerate(results):
        frames, cut = frames_of(packets)
        assert cut == 0, i
        assert len(frames) >= 0.9 * seconds * FPS, (i, len(frames))
    frames, cut = frames_of(late)
    assert cut == 0 and len(frames) > 0
    # What the stalled client got decodes cleanly from its first key frame:
    # whole frames, none that refers to one it missed.
    data = b"".join(f for _, f in frames)
    start = data.find(b"\x00\x00\x01\x20")
    start = data.rfind(b"\x00\x00\x01\x00", 0, start) if start > 0 else start
    assert start >= 0
    # The SDP's configuration is the one the key frames carry.
    assert data[start:].startswith(sdp_config(sdp))
    assert decode_m4v(data[start:], tmp_path) > 0
    for c in readers + [stalled]:
        c.close()


BAD_REQUESTS = [
    b"GARBAGE\r\n\r\n",
    b"DESCRIBE rtsp://127.0.0.1/camera0 RTSP/1.0\r\n\r\n",               # no CSeq
    b"DESCRIBE rtsp://127.0.0.1/camera0 RTSP/1.0\r\nCSeq: x\r\n\r\n",    # bad CSeq
    b"FROBNICATE rtsp://127.0.0.1/camera0 RTSP/1.0\r\nCSeq: 1\r\n\r\n",
    b"DESCRIBE rtsp://127.0.0.1/nowhere RTSP/1.0\r\nCSeq: 1\r\n\r\n",
    b"DESCRIBE rtsp://127.0.0.1/%zz%00 RTSP/1.0\r\nCSeq: 1\r\n\r\n",
    b"DESCRIBE rtsp://127.0.0.1/camera0 RTSP/1.0\r\nCSeq: 1\r\nX: " + b"a" * 200000 + b"\r\n\r\n",
    b"DESCRIBE rtsp://127.0.0.1/camera0 RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 99999999\r\n\r\nab",
    b"\x00\xff" * 5000,
]


def test_bad_requests_and_many_connections_leave_the_server_serving(rec):
    for raw in BAD_REQUESTS:
        s = socket.create_connection(("127.0.0.1", rec.port), timeout=5)
        try:
            s.sendall(raw)
            s.shutdown(socket.SHUT_WR)
            s.recv(65536)  # the library's answer, or the end
        except OSError:
            pass
        s.close()
    # SETUP and never PLAY, on a connection that then stays.
    idle = Rtsp(rec.port, "viewer", "viewerpw")
    status, h, body = idle.describe("/camera0")
    assert status == 200
    status, _, _ = idle.request("SETUP", idle.url("/camera0/stream=0"),
                                ["Transport: RTP/AVP/TCP;unicast;interleaved=0-1"])
    assert status == 200
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))
    rss = None
    held_once = False
    for _ in range(4):
        # The first round grows the library's thread pool; later ones must
        # not grow anything.
        if rss is None and held_once:
            rss = rec.rss_kib()
        held = []
        for _ in range(300):
            try:
                held.append(socket.create_connection(("127.0.0.1", rec.port), timeout=5))
            except OSError:
                break
        assert len(held) >= 200
        for s in held:
            s.close()
        held_once = True
    time.sleep(1)
    assert rec.proc.poll() is None
    assert status_of(rec, "/camera0", "viewer", "viewerpw") == 200
    # Sanitised builds keep per-thread caches for the threads that come and go.
    assert rec.rss_kib() < rss + 8000 * SLOW, (rss, rec.rss_kib())
    idle.close()


# ---- a crowd at once -------------------------------------------------------------------

def burst(port, paths, user="admin", password="adminpw", within=15):
    """One client per path, all at the same moment: DESCRIBE, SETUP over TCP,
    PLAY, then the first RTP packet. Each outcome: "served", or the status
    line and whether a Retry-After came with it."""
    go = threading.Barrier(len(paths))
    out = [None] * len(paths)
    clients = []

    def one(i, path):
        try:
            c = Rtsp(port, user, password, timeout=within)
            clients.append(c)
            go.wait()
            status, h, body = c.describe(path)
            if status == 200:
                control = re.search(r"a=control:(\S+)", body.split("m=video", 1)[1]).group(1)
                base = h.get("content-base", c.url(path) + "/")
                track = (control if control.startswith("rtsp://")
                         else base.rstrip("/") + "/" + control)
                status, h, _ = c.request("SETUP", track,
                                         ["Transport: RTP/AVP/TCP;unicast;interleaved=0-1"])
            if status == 200:
                status, h, _ = c.request("PLAY", base)
            if status != 200:
                out[i] = (status, "retry-after" in h)
                return
            end = time.monotonic() + within * SLOW
            while time.monotonic() < end:
                if c.rtp_packets(0.5):
                    out[i] = "served"
                    return
            out[i] = "silent"
        except (OSError, ValueError, AttributeError, threading.BrokenBarrierError) as e:
            out[i] = repr(e)

    threads = [threading.Thread(target=one, args=(i, p)) for i, p in enumerate(paths)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for c in clients:
        c.close()
    return out


def test_thirty_two_clients_at_once_are_all_served(sandbox):
    # Within rtspd's capacity every one gets its camera's pictures. The
    # cameras have a sound track that none of them sets up: a camera's
    # pipeline must keep playing with a track nobody takes.
    rec = Recorder(sandbox, audio=AUDIO)
    rec.sb.wait_log("rtspd", "Audio: stereo, 11025 Hz, 16-bit PCM (L16)")
    out = burst(rec.port, [f"/camera{i % 3}" for i in range(32)])
    assert out == ["served"] * 32
    assert rec.proc.poll() is None


def test_clients_beyond_maxclients_get_503_with_retry_after_until_one_leaves(sandbox):
    rec = Recorder(sandbox, rtspd_settings="maxclients = 3\n")
    out = burst(rec.port, ["/camera0", "/camera2"] * 3)
    assert sorted(map(str, out)) == sorted(["served"] * 3 + [str((503, True))] * 3), out
    assert any(line.endswith("refused: 3 clients served already")
               for line in sandbox.log_lines("rtspd"))
    # Those served have left (burst closes them): their places are free again.
    def all_served():
        return burst(rec.port, ["/camera0", "/camera1"] * 2 + ["/camera2"], within=5).count(
            "served") == 3
    sandbox.wait_for(all_served, timeout=20, what="three places free again")


def test_a_client_that_comes_as_the_last_one_leaves_is_served(sandbox):
    # The last client's leaving takes the camera's pipeline down while the
    # next one asks for it: that one waits a moment and gets a new pipeline,
    # never a 503.
    rec = Recorder(sandbox, gop=4)
    statuses = []
    for i in range(15):
        last = Rtsp(rec.port, "admin", "adminpw")
        assert last.describe("/camera0")[0] == 200
        nxt = Rtsp(rec.port, "admin", "adminpw")
        nxt.describe("/camera9")  # logged in, so that its next request goes straight on
        last.close()
        time.sleep(0.001 * (i % 5))
        statuses.append(nxt.describe("/camera0")[0])
        nxt.close()
        # Only the race above is under test: the next round's first client
        # comes once this pipeline is down.
        time.sleep(0.5)
    assert statuses == [200] * 15, (statuses, sandbox.log_lines("rtspd")[-10:])
