"""Live streaming as a client sees it: memhub, statekeeper (real or played by
the test), a producer and the live service behind tests' live_harness (the
server's accept loop without the login), read by the independent parser of
live_stream.py.

Frames are matched payload CRC by payload CRC against the notices the hub
broadcast (rec_producer lists them); camtap's frames are decoded by ffmpeg.
"""
import socket
import struct
import subprocess
import time
import wave
import zlib

import pytest

import sysv
from conftest import BUILD, SLOW
from live_stream import LiveClient, parse_digest
from test_camtap import streams_ini
from test_recorder import (PRODUCER, FakeKeeper, configure, finish, manifest_groups, notice_key,
                           produce)

HARNESS = BUILD / "tests" / "live_harness"
STATE_KEY = 0x9F9F

pytestmark = pytest.mark.skipif(not (HARNESS.exists() and PRODUCER.exists()),
                                reason="live_harness or rec_producer not built")


def frame_key(f):
    return (f.stream, len(f.payload), zlib.crc32(f.payload) & 0xFFFFFFFF)


class Live:
    """memhub, statekeeper (unless played by the test) and the live harness."""

    def __init__(self, sandbox, keeper=True, args=()):
        self.sb = sandbox
        self.hub = sandbox.start("memhub", ["-nowd"])
        sandbox.wait_log("memhub", "Found stream 255")
        time.sleep(0.1 * SLOW)
        self.fake = None
        if keeper == "fake":
            self.fake = FakeKeeper()
        elif keeper:
            sandbox.start("statekeeper")
            sandbox.wait_for(lambda: any(k == STATE_KEY for k, _, _ in sysv.queues()),
                             what="statekeeper queue")
        self.harness = sandbox.start(str(HARNESS), list(args), stdout=subprocess.PIPE)
        line = self.harness.stdout.readline().decode()
        assert line.startswith("port "), line
        self.port = int(line.split()[1])

    def client(self):
        c = LiveClient(self.port)
        return c

    def log(self):
        return self.sb.log_lines("live_harness")


def wait_digest(client, timeout=10):
    assert client.read_for(timeout * SLOW, lambda r: r.groups), "no group header came"


def check_counters(reader):
    for i, g in enumerate(reader.groups):
        assert g.counter == g.counted, f"group {i}: header says {g.counter}, saw {g.counted}"


def sent_groups(notices):
    """The broadcast groups by the key of their first frame (the one that
    carried the GOP flag); gop_time alone repeats within a second."""
    return {notice_key(g[0]): g for g in manifest_groups(notices)}


def group_of(g, sent):
    assert g.frames, "a group without frames"
    return sent[frame_key(g.frames[0])]


def by_key(notices):
    return {notice_key(n): n for n in notices}


def check_against(frames, notices):
    """Every frame is a broadcast one, whole, with its level, time code and
    frame number; returns the matched notices in order."""
    known = by_key(notices)
    matched = []
    for f in frames:
        n = known.get(frame_key(f))
        assert n is not None, f"{f} was never broadcast (or arrived damaged)"
        assert f.level == n["level"] & 0x1F
        if n["stream_type"] == 1:
            assert f.time_code == n["time_code"]
            assert f.frame_lo == n["frame_no"] & 0xFF
        matched.append(n)
    return matched


def test_a_fast_client_gets_every_frame_whole_and_in_order(sandbox):
    configure(sandbox, gop=20)
    live = Live(sandbox)
    c = live.client()
    prod = produce(sandbox, ["--video", 4, "--audio", "--seconds", 600, "--fps", 400,
                             "--nosignal", 301, "--nosignal", 602, "--nosignal", 903,
                             "--big", 7, "--start-delay", 300], wait=False)
    wait_digest(c)
    c.read_for(4.0 * SLOW)
    notices = finish(prod)
    c.read_for(1.0 * SLOW)
    r = c.reader
    dev, streams, _ = parse_digest(r.digests[0])
    assert dev == "DeepVault NVR"
    assert streams[0][0] == 1 and streams[16][0] == 2
    check_counters(r)
    # From the first group on, every broadcast frame, in broadcast order:
    # 400 frames/s and their audio are far beyond one notice per pass.
    groups = manifest_groups(notices)
    first = next(i for i, g in enumerate(groups) if g[0]["gop_time"] == r.groups[0].gop_time
                 and notice_key(g[0]) == frame_key(r.groups[0].frames[0]))
    want = [notice_key(n) for g in groups[first:] for n in g]
    got = [frame_key(f) for f in r.frames]
    assert len(got) > 2000
    assert got == want[:len(got)]
    assert len(want) - len(got) < 50  # only what was still on its way at the end
    check_against(r.frames, notices)
    assert [g.gop_time for g in r.groups] == [g[0]["gop_time"] for g in groups[first:]][:len(r.groups)]
    # 150000-byte frames in three chunks, 70000 in two, empty frames in one.
    sizes = {len(f.payload): f.chunks for f in r.frames}
    assert sizes[0] == [0]
    assert sizes[70000] == [65535, 4465]


def test_big_frames_go_in_chunks_of_65535(sandbox):
    configure(sandbox, gop=4)
    live = Live(sandbox)
    c = live.client()
    prod = produce(sandbox, ["--video", 1, "--seconds", 600, "--fps", 20,
                             "--size", "150000:150000", "--key-size", 131072,
                             "--start-delay", 300], wait=False)
    wait_digest(c)
    c.read_for(1.5 * SLOW)
    notices = finish(prod)
    check_counters(c.reader)
    check_against(c.reader.frames, notices)
    chunks = {len(f.payload): f.chunks for f in c.reader.frames}
    assert chunks[150000] == [65535, 65535, 18930]
    assert chunks[131072] == [65535, 65535, 2]


def test_nothing_before_the_schedule_allows_live_and_alarm_marks(sandbox):
    configure(sandbox, gop=10)
    live = Live(sandbox, keeper="fake")
    c = live.client()
    live.sb.wait_for(lambda: (live.fake.pump(0.05), live.fake.recorder_q)[1] is not None,
                     what="the live service registering")
    prod = produce(sandbox, ["--video", 2, "--audio", "--seconds", 600, "--fps", 50,
                             "--motion", 100, "--start-delay", 100], wait=False)
    assert not c.read_for(1.5 * SLOW, lambda r: r.received > 0)
    assert c.reader.received == 0, "bytes before state 21"
    live.fake.send(21, 1)
    wait_digest(c)
    live.fake.send(17, 1)  # camera 1 records on an event
    c.read_for(1.5 * SLOW)
    live.fake.send(17, 0)
    live.fake.send(21, 0)
    c.read_for(0.5 * SLOW)
    n = c.reader.received
    c.read_for(1.0 * SLOW)
    assert c.reader.received == n, "bytes after state 21 went to 0"
    finish(prod)
    frames = c.reader.frames
    assert any(f.stream == 1 and f.alarm for f in frames)
    assert not any(f.stream == 0 and f.alarm for f in frames)
    assert any(f.stream == 16 and f.alarm for f in frames)  # the any-alarm
    # Deregistration at the end.
    c.close()
    live.sb.wait_log("live_harness", "IPC disconnected")
    live.fake.pump(0.3)
    assert "Can't receive cmd." in live.log()


def test_strip_unstrip_and_next_index(sandbox):
    configure(sandbox, gop=40)
    live = Live(sandbox)
    c = live.client()
    prod = produce(sandbox, ["--video", 2, "--audio", "--seconds", 600, "--fps", 40,
                             "--start-delay", 300], wait=False)
    wait_digest(c)
    c.send("STRIP_10\r\nSTRIP_100\r\n")
    c.read_for(1.0 * SLOW)
    mark = len(c.reader.frames)
    c.read_for(1.0 * SLOW)
    stripped = c.reader.frames[mark:]
    assert stripped and not any(f.stream == 16 for f in stripped)
    assert any(f.stream == 1 for f in stripped)
    c.send("UNSTRIP_10\r\n")
    c.read_for(1.0 * SLOW, lambda r: any(f.stream == 16 for f in r.frames[mark:]))
    assert any(f.stream == 16 for f in c.reader.frames[mark:])
    check_counters(c.reader)
    # NEXT_INDEX in the middle of a group: nothing more of it, the next
    # groups whole.
    c2 = live.client()
    wait_digest(c2)
    c2.read_for(3.0 * SLOW, lambda r: len(r.groups[-1].frames) >= 10)
    c2.send("NEXT_INDEX\r\n")
    c2.read_for(5.0 * SLOW, lambda r: len(r.groups) >= 4)
    notices = finish(prod)
    r = c2.reader
    check_counters(r)
    sent = sent_groups(notices)
    whole = [len(g.frames) == len(group_of(g, sent)) for g in r.groups[:-1]]
    assert whole.count(False) == 1, whole
    cut = r.groups[whole.index(False)]
    want = [notice_key(n) for n in group_of(cut, sent)]
    assert 10 <= len(cut.frames) < len(want)
    assert [frame_key(f) for f in cut.frames] == want[:len(cut.frames)]


def test_only_index_mode(sandbox):
    configure(sandbox, gop=10)
    live = Live(sandbox, args=["--only-index"])
    c = live.client()
    prod = produce(sandbox, ["--video", 2, "--audio", "--seconds", 600, "--fps", 50,
                             "--start-delay", 300], wait=False)
    wait_digest(c)
    c.read_for(2.0 * SLOW)
    notices = finish(prod)
    _, streams, _ = parse_digest(c.reader.digests[0])
    for n in (0, 1, 2, 3):
        assert streams[n][3].endswith(" -base_fps=1 -fdiv=3"), streams[n]
        assert "-fdiv=1" not in streams[n][3]
    assert "-base_fps=1" not in streams[16][3]
    check_counters(c.reader)
    check_against(c.reader.frames, notices)
    assert {f.frame_lo for f in c.reader.frames if f.stream <= 3} == {0}
    assert any(f.stream == 16 for f in c.reader.frames)


def test_a_client_that_stops_reading_gets_only_whole_frames(sandbox):
    configure(sandbox, gop=25)
    live = Live(sandbox)
    c = live.client()
    c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    prod = produce(sandbox, ["--video", 4, "--audio", "--seconds", 600, "--fps", 200,
                             "--size", "20000:60000", "--big", 13, "--start-delay", 300],
                   wait=False)
    wait_digest(c)
    time.sleep(20)  # the producer laps the arena many times meanwhile
    c.read_for(3.0 * SLOW)
    notices = finish(prod)
    c.read_for(0.5 * SLOW)
    r = c.reader
    check_counters(r)
    check_against(r.frames, notices)  # no frame with bytes of another
    assert len(r.frames) < len(notices) / 2, "the client was never behind"
    # Once it reads again it catches up: the last groups come whole.
    sent = sent_groups(notices)
    assert len(r.groups) >= 6
    for g in r.groups[-4:-1]:
        assert [frame_key(f) for f in g.frames] == [notice_key(n) for n in group_of(g, sent)]
    assert not c.closed


def start_camtap(sandbox):
    cam = sandbox.start("camtap")
    # The sound device is opened last before the capture starts.
    sandbox.wait_for(lambda: any(l.startswith("AudioRate") or l == "audio.dsp error!"
                                 for l in sandbox.log_lines("camtap")), what="capture start")
    return cam


def test_camtap_frames_decode(sandbox, tmp_path):
    sandbox.path("/etc/streams.ini").write_text(
        streams_ini([0, 1], gop=8, video={1: "codec = mjpeg\n"}))
    live = Live(sandbox)
    cam = start_camtap(sandbox)
    c = live.client()
    wait_digest(c, timeout=20)
    c.read_for(3.0 * SLOW)
    sandbox.stop(cam)
    check_counters(c.reader)
    for stream, fmt, name in ((0, "m4v", "cam0.m4v"), (1, "mjpeg", "cam1.mjpg")):
        frames = [f for f in c.reader.frames if f.stream == stream]
        assert len(frames) >= 5
        path = tmp_path / name
        path.write_bytes(b"".join(bytes(f.payload) for f in frames))
        p = subprocess.run(["ffmpeg", "-v", "warning", "-xerror", "-f", fmt, "-i", str(path),
                            "-fps_mode", "passthrough", "-f", "framemd5", "-"],
                           capture_output=True, timeout=60)
        assert p.returncode == 0, p.stderr.decode()
        decoded = [l for l in p.stdout.splitlines() if l and not l.startswith(b"#")]
        assert len(decoded) == len(frames)


def test_closed_and_reset_connections_end_the_service(sandbox):
    configure(sandbox, gop=10)
    live = Live(sandbox)
    before = {qid for _, qid, _ in sysv.queues()}
    prod = produce(sandbox, ["--video", 1, "--seconds", 600, "--fps", 25,
                             "--start-delay", 300], wait=False)
    c = live.client()
    wait_digest(c)
    c.close()
    live.sb.wait_log("live_harness", "IPC disconnected")
    c = live.client()
    wait_digest(c)
    c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    c.close()  # a reset, not an orderly close
    live.sb.wait_log("live_harness", "IPC disconnected", count=2)
    finish(prod)
    log = live.log()
    assert log.count("Can't receive cmd.") + log.count("Connetion closed") == 2
    assert sum(1 for l in log if l.startswith("Disconnecting from IPC server: my: ")) == 2
    # Both services removed their queues.
    sandbox.wait_for(lambda: {qid for _, qid, _ in sysv.queues()} <= before,
                     what="the services' queues removed")


def test_no_hub_ends_the_connection(sandbox):
    h = sandbox.start(str(HARNESS), [], stdout=subprocess.PIPE)
    port = int(h.stdout.readline().split()[1])
    c = LiveClient(port)
    assert not c.read_for(5 * SLOW)
    assert c.closed
    assert any(l.startswith("no server: ") for l in sandbox.log_lines("live_harness"))


# --- through video.qvs and dvclient ----------------------------------------------

USERS = "AUTH_ENABLE=yes\nNAME0=admin\nPASSWD0=admin\nLEVEL0=3\nNAME1=viewer\nPASSWD1=viewer\nLEVEL1=1\n"


def start_video_online(sandbox, extra=""):
    """video.qvs through its video.online link, on a free port of its own
    configuration file; returns the port."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    sandbox.path("/etc/user.cfg").write_text(USERS)
    sandbox.path("/etc/qvs.ini").write_text(f"[ video.online ]\nport = {port}\n{extra}")
    sandbox.start(sandbox.path("/usr/bin/video.online"), ["--configfile=/etc/qvs.ini"],
                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def listening():
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            return False
    sandbox.wait_for(listening, what="video.online listening")
    return port


@pytest.mark.skipif(not (BUILD / "bin" / "dvclient").exists(), reason="dvclient not built")
@pytest.mark.parametrize("user,private_seen", [("admin", True), ("viewer", False)])
def test_dvclient_records_live_video_that_players_open(sandbox, tmp_path, user, private_seen):
    sandbox.path("/etc/streams.ini").write_text(
        streams_ini([0, 1, 2], gop=9, video={1: "codec = mjpeg\n"}, audio={16: "rate = 11025\n"}))
    sandbox.path("/dev/dsp").write_text("source=tone\nfrequency=1000\namplitude=12000\n")
    Live(sandbox)
    cam = start_camtap(sandbox)
    # Camera 1 is private and names stream 2 as its representation: a viewer
    # below level 3 sees neither.
    port = start_video_online(sandbox, "[ stream_1 ]\nprivate = 1\ndrep = 2\n")
    out = tmp_path / "rec"
    out.mkdir()
    r = sandbox.run(["dvclient", "-u", user, "-p", user, "-P", port, "--out", out,
                     "--seconds", 4 * SLOW, "--send", "STRIP_11", "127.0.0.1"], timeout=60)
    sandbox.stop(cam)
    text = r.stdout.decode()
    assert r.returncode == 0, text + r.stderr.decode()
    assert "stream 0: type 1 codec 'mpeg4' name 'Camera 0'" in text
    files = sorted(p.name for p in out.iterdir())
    assert files == sorted(["stream0.m4v", "stream1.mjpg", "stream2.m4v", "stream16.wav"]
                           if private_seen else ["stream0.m4v", "stream16.wav"]), text
    for name, fmt in (("stream0.m4v", "m4v"), ("stream1.mjpg", "mjpeg")):
        if name not in files:
            continue
        p = subprocess.run(["ffmpeg", "-v", "warning", "-xerror", "-f", fmt, "-i", str(out / name),
                            "-fps_mode", "passthrough", "-f", "framemd5", "-"],
                           capture_output=True, timeout=60)
        assert p.returncode == 0, p.stderr.decode()
        frames = [l for l in p.stdout.splitlines() if l and not l.startswith(b"#")]
        assert len(frames) >= 5
        assert f"stream {name[6]}: {len(frames)} frames, " in text
    # The line input beside the pictures: the tone, decoded from the first
    # whole group on (a decoder that kept a wrong state would not hold it).
    with wave.open(str(out / "stream16.wav")) as w:
        rate, pcm = w.getframerate(), w.readframes(w.getnframes())
        assert (w.getnchannels(), w.getsampwidth()) == (1, 2)
    samples = struct.unpack(f"<{len(pcm) // 2}h", pcm)
    assert len(samples) >= rate, text  # a second at least
    assert f"stream 16: {len(samples)} samples at {rate} Hz in " in text
    crossings = sum(1 for a, b in zip(samples, samples[1:]) if a < 0 <= b)
    assert abs(crossings / (len(samples) / rate) - 1000) < 50, (crossings, len(samples), rate)
    peak, mean = max(map(abs, samples)), sum(samples) / len(samples)
    assert 11000 < peak < 13500 and abs(mean) < 300, (peak, mean)


# --- no room for another viewer -------------------------------------------------

VIEWER_ROOM = 128 - 8  # statekeeper's live-server list less the system's reserve
BUSY = b"LENGTH=18\r\nZARN_ANSWER=BUSY\r\n"


def fill_viewer_room(keeper_q):
    """Registers live servers of the test's own (the protocol without
    answers) until statekeeper's room for viewers is full."""
    queues = []
    for _ in range(VIEWER_ROOM):
        q = sysv.msgget(sysv.IPC_PRIVATE, 0o777 | sysv.IPC_CREAT)
        sysv.msgsnd(keeper_q, 3, struct.pack("<iiB4sIBB", 1, q, 0, b"\0" * 4, 0, 0, 0))
        queues.append(q)
    return queues


def test_a_viewer_without_room_is_told_busy_and_closed(sandbox):
    Live(sandbox)
    keeper_q = next(qid for k, qid, _ in sysv.queues() if k == STATE_KEY)
    last = fill_viewer_room(keeper_q)[-1]
    # The last one registered: statekeeper sent it the schedule.
    sandbox.wait_for(lambda: any(q == last and n for _, q, n in sysv.queues()),
                     what="the viewer room filled")
    port = start_video_online(sandbox)
    s = socket.create_connection(("127.0.0.1", port), timeout=10 * SLOW)
    s.sendall(b"LOGIN=admin\nPASS=admin\n")
    got = b""
    granted_at = None
    while True:
        data = s.recv(4096)
        if not data:
            break
        got += data
        if granted_at is None and b"ZARN_ANSWER=OK\r\n" in got:
            granted_at = time.monotonic()
    closed_after = time.monotonic() - granted_at
    s.close()
    assert got == b"LENGTH=16\r\nZARN_ANSWER=OK\r\n" + BUSY
    assert closed_after < 1.0 * SLOW
    log = sandbox.log_lines("video.online")
    assert log.count("No room at statekeeper for another viewer: client told busy") == 1
    assert "User 'admin' authenticated." in log
    # dvclient tells the busy answer from bytes it does not understand.
    if (BUILD / "bin" / "dvclient").exists():
        r = sandbox.run(["dvclient", "-u", "admin", "-p", "admin", "-P", port,
                         "--seconds", 5 * SLOW, "127.0.0.1"], timeout=30)
        err = r.stderr.decode()
        assert r.returncode == 6, err
        assert "the recorder is busy: no room for another viewer; try again later" in err


def test_a_statekeeper_started_again_finds_the_viewer_registered_again(sandbox):
    """The stream goes on while statekeeper is away; the connection
    registers again once it is back, so the new statekeeper's schedule (no
    live view now) reaches it and the stream stops."""
    configure(sandbox, gop=10)
    live = Live(sandbox)
    prod = produce(sandbox, ["--video", 1, "--seconds", 600, "--fps", 25,
                             "--start-delay", 300], wait=False)
    c = live.client()
    wait_digest(c)
    keeper = [p for p in sandbox.procs if p.args[0].endswith("statekeeper")][0]
    sandbox.stop(keeper)
    groups = len(c.reader.groups)
    assert c.read_for(2 * SLOW, lambda r: len(r.groups) > groups + 1), "the stream stopped"
    sandbox.path("/etc/timer.ini").write_text("[common]\nmode = 1\n")
    sandbox.start("statekeeper")
    # Registered again within a few seconds: nothing new after that.
    c.read_for(5 * SLOW)
    groups = len(c.reader.groups)
    c.read_for(2 * SLOW)
    finish(prod)
    assert len(c.reader.groups) == groups
    assert not c.closed
