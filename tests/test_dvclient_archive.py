"""dvclient's archive commands against a real video.archive serving a
recording (camtap's MPEG-4 and Motion-JPEG pictures through memhub into the
recorder, two sets with a gap): the span and the sets as tests/archive_reader.py
reads them, an export of ten seconds that ffprobe reads and ffmpeg decodes
without a warning, steps backwards across the sets, bad arguments with their
messages and exit codes. The event list and the activity map are checked
against a small server that answers as the protocol describes, so that the
client's reading of those replies and its PNG are pinned byte by byte.
"""
import re
import socket
import struct
import subprocess
import threading
import zlib

import pytest

from conftest import BUILD, SLOW
from test_dvexport import ffmpeg_decode, probe, recording  # noqa: F401 (fixture)
from test_filelist import read_list
from test_server_core import free_port, listening

DVCLIENT = BUILD / "bin" / "dvclient"
pytestmark = pytest.mark.skipif(not DVCLIENT.exists(), reason="dvclient not built")
USERS = "AUTH_ENABLE=yes\nNAME0=admin\nPASSWD0=admin\nLEVEL0=3\n"


def utc(t):
    import time
    return time.strftime("%d/%m/%Y,%H:%M:%S", time.gmtime(t))


def mask(s):
    """The streams a file list entry names: video and audio below 32."""
    return ",".join(str(x.number) for x in s.streams if x.type & 3 and x.number < 32)


class Client:
    def __init__(self, sandbox, port):
        self.env = dict(sandbox.env, TZ="UTC")
        self.port = port

    def __call__(self, *args, port=None):
        return subprocess.run([str(DVCLIENT), "-u", "admin", "-p", "admin", "-P",
                               str(port or self.port), "--timeout", str(10 * SLOW),
                               *map(str, args), "127.0.0.1"],
                              capture_output=True, text=True, env=self.env, timeout=120 * SLOW)


@pytest.fixture
def archive(sandbox, recording):  # noqa: F811
    folder, sets = recording
    sandbox.path("/etc/user.cfg").write_text(USERS)
    port = free_port()
    sandbox.path("/etc/qvs.ini").write_text(f"[ video.archive ]\nport = {port}\n")
    env = dict(sandbox.env, TZ="UTC")
    proc = sandbox.start(sandbox.path("/usr/bin/video.archive"), ["--configfile=/etc/qvs.ini"],
                         env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    sandbox.wait_for(lambda: listening(port) or proc.poll() is not None, what="video.archive")
    assert proc.poll() is None, sandbox.log_lines("video.archive")
    want = [(s.number, len(s.index), s.index[0].time, s.index[-1].time) for s in sets]
    sandbox.wait_for(lambda: [r[:4] for r in read_list(sandbox) or []] == want,
                     what="the file list of the recording")
    return Client(sandbox, port), sets


def test_span_files_export_and_steps_back(archive, tmp_path):
    client, sets = archive
    a, b = sets

    r = client("--span")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[1:] == [
        f"start {a.number:08x}/0 {utc(a.index[0].time)} ({a.index[0].time})",
        f"stop  {b.number:08x}/{len(b.index) - 1} {utc(b.index[-1].time)} ({b.index[-1].time})"]

    r = client("--files")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[1:] == ["2 sets"] + [
        f"set {s.number:08x}  {utc(s.index[0].time)} .. {utc(s.index[-1].time)}  "
        f"({s.index[0].time} .. {s.index[-1].time})  streams {mask(s)}" for s in sets]

    # Ten seconds from the first group: every picture of that range, in order.
    start = a.index[0].time
    out = tmp_path / "export"
    r = client("--export", f"@{start}", "--seconds", 10, "--out", out)
    assert r.returncode == 0, r.stderr
    for stream, name, codec in ((0, "stream0.m4v", "mpeg4"), (1, "stream1.mjpg", "mjpeg")):
        frames = [f for s in sets for g in s.groups for f in g.frames
                  if f.stream == stream and g.time * 1000 + f.time_code < (start + 10) * 1000]
        assert f"stream {stream}: {len(frames)} frames, " in r.stdout, r.stdout
        info = probe(out / name)
        assert info["streams"][0]["codec_name"] == codec
        if codec == "mpeg4":  # two cameras share the 25 fields: 12.5 each, said exactly
            assert info["streams"][0]["r_frame_rate"] == "25/2", info
        rc, said = ffmpeg_decode(out / name)
        assert rc == 0 and said == "", said
    assert (out / "stream0.m4v").stat().st_size > 0

    # Backwards from the third group of the second set, over into the first.
    r = client("--back", f"@{b.index[2].time}", "--groups", 5)
    assert r.returncode == 0, r.stderr
    steps = [re.match(r"group ([0-9a-f]{8})/(\d+) \S+ \((\d+)\): (\d+) frames", l).groups()
             for l in r.stdout.splitlines()[1:]]
    want = [(b, 2), (b, 1), (b, 0), (a, len(a.index) - 1), (a, len(a.index) - 2)]
    assert [(int(f, 16), int(i), int(t)) for f, i, t, _ in steps] == [
        (s.number, i, s.index[i].time) for s, i in want]
    assert [int(n) for *_, n in steps] == [len(s.groups[i].frames) for s, i in want]

    # The server's event bundle and activity map of the whole recording.
    first, last = a.index[0].time, b.index[-1].time
    r = client("--events", f"@{first}", f"@{last}")
    assert r.returncode == 0, r.stderr
    texts = sum(len(e.texts) for s in sets for e in s.events if first <= e.time <= last)
    assert r.stdout.splitlines()[-1] == f"{texts} events in 2 sets", r.stdout
    png = tmp_path / "activity.png"
    r = client("--activity", f"@{first}", f"@{last}", "--buckets", 10, "--png", png)
    assert r.returncode == 0, r.stderr
    rows = [re.match(r"stream +(\d+) \|(.{10})\|$", l) for l in r.stdout.splitlines()[2:8]]
    assert [int(m.group(1)) for m in rows] == [0, 1, 2, 3, 16, 17], r.stdout
    width, height, pixels = png_rows(png.read_bytes())
    assert (width, height) == (800, 6 * 16 + 5)
    shade = {255 - level * 255 // 63: " .:-=+*#%@"[level * 9 // 63] for level in range(64)}
    for k, m in enumerate(rows):
        assert "".join(shade[pixels[k * 17 + 8][x * 80 + 40]] for x in range(10)) == m.group(2)


def test_bad_arguments(archive):
    client, sets = archive
    end = sets[-1].index[-1].time
    cases = [
        (("--export", "32/13/2025,25:61:61"), 64, "bad time '32/13/2025,25:61:61'"),
        (("--buckets", "1000", "--span"), 64, "bad buckets '1000' (1..999)"),
        (("--activity", f"@{end}", "@1"), 64, "the end lies before the start"),
        (("--back", "@1", "--groups", "0"), 64, "bad groups '0'"),
        (("--role", "video.online", "--files"), 64, "need --role video.archive"),
        (("--export", f"@{end + 100}"), 4, "nothing archived from"),
        (("--back", f"@{end + 100}"), 4, "nothing archived at or after"),
    ]
    for args, code, text in cases:
        r = client(*args)
        assert (r.returncode, text in r.stderr) == (code, True), (args, r.stdout, r.stderr)
    r = client("--span", port=free_port())
    assert r.returncode == 2 and "cannot reach" in r.stderr


# ------------------------------------------------------------ events and activity

class FakeArchive:
    """Grants the login, then answers each command line from a table."""

    def __init__(self, answers):
        self.answers = answers
        self.lines = []
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1)
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        conn, _ = self.sock.accept()
        with conn:
            buf = b""
            while True:
                data = conn.recv(4096)
                if not data:
                    return
                buf += data
                while b"\r\n" in buf:
                    line, buf = buf.split(b"\r\n", 1)
                    if line.startswith(b"LOGIN="):
                        continue
                    if line.startswith(b"PASS="):
                        conn.sendall(b"LENGTH=16\r\nZARN_ANSWER=OK\r\n")
                        continue
                    self.lines.append(line.decode())
                    conn.sendall(self.answers.get(line.decode(), b""))


def png_rows(data):
    """(width, height, rows) of an 8-bit grey PNG, every CRC checked."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, head = 8, b"", None
    while pos < len(data):
        n, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        assert struct.unpack(">I", data[pos + 8 + n:pos + 12 + n])[0] == zlib.crc32(kind + body)
        pos += 12 + n
        if kind == b"IHDR":
            head = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
    width, height, depth, colour = head[:4]
    assert (depth, colour) == (8, 0)
    raw = zlib.decompress(idat)  # checks the Adler-32 too
    assert len(raw) == height * (width + 1)
    rows = [raw[y * (width + 1):(y + 1) * (width + 1)] for y in range(height)]
    assert all(r[0] == 0 for r in rows)
    return width, height, [r[1:] for r in rows]


def test_events_and_activity_map(sandbox, tmp_path):
    t0 = 1700000000
    evt = (struct.pack("<iIB", t0 + 3, 2, 2) + b"\x80Door open\0\x81Motion\0" +
           struct.pack("<iIB", t0 + 9000, 5, 1) + b"\x80Late\0")
    bundle = (struct.pack("<II", 0xE5E5E506, 2) + struct.pack("<II", 7, len(evt)) + evt +
              struct.pack("<II", 8, 0) + struct.pack("<I", 0xE5E5E507))
    levels = [[0, 10, 63, 0, 31], [5, 5, 5, 5, 5]]
    activity = b"VTCA" + struct.pack("<BH", 2, 5) + b"".join(
        bytes([s]) + bytes(l) for s, l in zip((0, 16), levels))
    server = FakeArchive({
        f"GET_ALL_EVENTS_{utc(t0)},{utc(t0 + 600)}": bundle,
        f"GET_ACTIV_{utc(t0)},{utc(t0 + 600)},005": activity,
    })
    client = Client(sandbox, server.port)
    r = client("--events", f"@{t0}", f"@{t0 + 600}")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[1:] == [
        f"event {utc(t0 + 3)} ({t0 + 3}) set 00000007 group 2 stream 128: Door open",
        f"event {utc(t0 + 3)} ({t0 + 3}) set 00000007 group 2 stream 129: Motion",
        "2 events in 2 sets"]

    server = FakeArchive({f"GET_ACTIV_{utc(t0)},{utc(t0 + 600)},005": activity})
    png = tmp_path / "activity.png"
    r = subprocess.run([str(DVCLIENT), "-P", str(server.port), "--activity", f"@{t0}",
                        f"@{t0 + 600}", "--buckets", "5", "--png", str(png), "127.0.0.1"],
                       capture_output=True, text=True, env=client.env, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[1:] == [
        f"activity {utc(t0)} .. {utc(t0 + 600)}, 5 buckets of 120 s",
        "stream   0 | .@ =|", "stream  16 |     |", f"activity map drawn into {png}"]
    width, height, rows = png_rows(png.read_bytes())
    assert (width, height) == (5 * 160, 33)
    for channel, top in ((0, 0), (1, 17)):
        for bucket, level in enumerate(levels[channel]):
            assert rows[top + 8][bucket * 160 + 80] == 255 - level * 255 // 63
    assert set(rows[16]) == {255}  # the line between the cameras
    # ffmpeg reads the picture as well.
    p = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=width,height,pix_fmt",
                        "-of", "csv=p=0", str(png)], capture_output=True, text=True, timeout=60)
    assert p.stdout.strip() == "800,33,gray", p.stderr
