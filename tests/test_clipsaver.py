"""clipsaver in a sandbox: memhub, camtap on the simulated cameras (motion
episodes: a chequered figure crosses a still scene), statekeeper and
clipsaver. A motion episode gives a descriptor in the clip folder and AVI
clips that ffprobe reads and ffmpeg decodes; postwarden is played by a small
program under its name that counts its SIGUSR1.
"""
import json
import os
import signal
import struct
import subprocess
import time

import pytest

import sysv
from conftest import SLOW
from test_recorder import ini_set

STATE_KEY = 0x9F9F
CLIPS = "/mnt/disc/tmp/"

STAND_IN = """#!/usr/bin/python3
import signal, sys, time
log = sys.argv[1]
def usr1(sig, frame):
    with open(log, "a") as f:
        f.write("usr1\\n")
signal.signal(signal.SIGUSR1, usr1)
signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))
open(log, "a").close()
while True:
    time.sleep(1)
"""


def parse_descriptor(text):
    """The keys of a descriptor, in order, with quotes as the INI reader
    takes them off."""
    lines = text.splitlines()
    assert lines[0] == "[ acht_dsc ]", lines
    keys = {}
    for line in lines[1:]:
        k, v = line.split("=", 1)
        if v[:1] in "'\"" and v[:1]:
            v = v[1:-1] if len(v) > 1 and v[-1] == v[0] else v[1:]
        keys[k] = v
    return keys


class Clips:
    """The sandbox's system with clipsaver, and a stand-in postwarden."""

    def __init__(self, sandbox, tmp_path, cams=(0, 1), gop=25, dtime=6, prerecord=3,
                 pidfile=True, settings=None):
        self.sb = sandbox
        ini_set(sandbox, "common", "gop", gop)
        ini_set(sandbox, "saver", "prerecord", prerecord)
        for c in range(4):
            ini_set(sandbox, f"stream_{c}", "ON", 1 if c in cams else 0)
            ini_set(sandbox, f"stream_{c}", "dtime", dtime)
        for key, value in {"mail_video": 1, "notify_move": 1, **(settings or {})}.items():
            ini_set(sandbox, "smtp_mail", key, value)
        # Still scenes until the test sends visitors.
        sandbox.path("/dev/tvp5150").write_text(
            "".join(f"cam{c}.motion=off\n" for c in range(4)))
        self.usr1 = tmp_path / "usr1.log"
        stand_in = tmp_path / "standin" / "postwarden"
        stand_in.parent.mkdir()
        stand_in.write_text(STAND_IN)
        stand_in.chmod(0o755)
        self.postwarden = sandbox.start(str(stand_in), [str(self.usr1)])
        sandbox.wait_for(self.usr1.exists, what="stand-in postwarden")
        if pidfile:
            sandbox.path("/var/run/postwarden.pid").write_text(f"{self.postwarden.pid}\n")
        self.hub = sandbox.start("memhub", ["-nowd"])
        sandbox.wait_log("memhub", "Found stream 255")
        self.keeper = sandbox.start("statekeeper")
        sandbox.wait_for(lambda: any(k == STATE_KEY for k, _, _ in sysv.queues()),
                         what="statekeeper queue")
        self.cam = sandbox.start("camtap")
        self.clipsaver = sandbox.start("clipsaver")
        sandbox.wait_for(lambda: any(l.startswith("Config filename = ")
                                     for l in sandbox.log_lines("clipsaver")),
                         what="clipsaver's configuration read")
        time.sleep(0.3 * SLOW)  # the connect follows the configuration read

    def visitors(self, period, length):
        """Motion episodes from now on: camera N's figure crosses at
        period/2 + 3N seconds, then every period seconds."""
        p = self.sb.path("/dev/tvp5150")
        tmp = p.with_name("tvp5150.new")
        tmp.write_text(f"origin={time.time():.3f}\nvisitors={period},{length}\n"
                       + "".join(f"cam{c}.motion=off\n" for c in range(4)))
        os.replace(tmp, p)

    def wakes(self):
        return self.usr1.read_text().count("usr1")

    def folder(self):
        return self.sb.path(CLIPS)

    def descriptors(self):
        return sorted(self.folder().glob("*.dsc"))

    def wait_complete(self, timeout=40):
        """Waits for a descriptor whose clips are all complete; returns its
        keys (the descriptor is removed, as postwarden claims it)."""
        found = {}

        def complete():
            for d in self.descriptors():
                keys = parse_descriptor(d.read_text())
                names = [keys[f"vids_{k}_name"] for k in range(int(keys["vids_cnt"]))]
                if names and all(self.sb.path(n).exists() for n in names):
                    found.update(keys)
                    d.unlink()
                    return True
            return False

        self.sb.wait_for(complete, timeout=timeout, what="a descriptor with complete clips")
        return found


def probe(path):
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
         "-show_entries", "stream=codec_name,width,height,nb_read_frames,r_frame_rate",
         "-show_entries", "format=size",
         "-show_entries", "packet=pts_time,duration_time", "-of", "json", str(path)],
        capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    info = json.loads(out.stdout)
    last = info["packets"][-1]
    info["duration"] = float(last["pts_time"]) + float(last["duration_time"])
    return info


def avi_frames(data):
    """avih total frames, index entries and the stream header's scale/rate."""
    total = struct.unpack_from("<I", data, 48)[0]
    scale, rate = struct.unpack_from("<II", data, 128)
    idx = data.rfind(b"idx1")
    entries = struct.unpack_from("<I", data, idx + 4)[0] // 16
    return total, entries, scale, rate


def test_motion_episode_gives_descriptor_and_clips(sandbox, tmp_path):
    # What a killed run left is swept at start; other files stay.
    leftovers = ["ch0_Old123", ".a128_Old123.new"]
    for n in leftovers + ["keep.txt", "a128_Old123.dsc"]:
        sandbox.path(CLIPS + n).write_text("x")
    c = Clips(sandbox, tmp_path)
    sandbox.wait_for(lambda: not any(sandbox.path(CLIPS + n).exists() for n in leftovers),
                     what="leftovers swept")
    assert sandbox.path(CLIPS + "keep.txt").exists()
    sandbox.path(CLIPS + "a128_Old123.dsc").unlink()  # postwarden's to take
    start = int(time.time())
    c.visitors(6, 2)  # camera 0 crosses at 3 s, camera 1 at 6 s
    keys = c.wait_complete()
    assert int(keys["ch"]) in (128, 129)
    assert abs(int(keys["time"]) - start) < 60
    assert keys["msg"].startswith("Motion "), keys
    cam = int(keys["ch"]) - 128
    assert keys["vids_cnt"] == "1" and keys["vids_0_ch"] == str(cam)
    name = keys["vids_0_name"]
    assert name.startswith(CLIPS + f"ch{cam}_") and name.endswith(".avi")
    clip = sandbox.path(name)
    # Nothing is left under the base name, and postwarden was woken by its
    # pid file (no killall ran).
    assert not sandbox.path(name[:-4]).exists()
    sandbox.wait_for(lambda: c.wakes() >= 1, what="SIGUSR1 at the stand-in")
    calls = sandbox.path("/var/log/standins.log")
    assert not calls.exists() or "killall" not in calls.read_text()

    data = clip.read_bytes()
    total, entries, scale, rate = avi_frames(data)
    assert (scale, rate) == (2, 25)  # two cameras on: 12.5 pictures a second
    assert total == entries > 10
    info = probe(clip)
    stream = info["streams"][0]
    assert stream["codec_name"] == "mpeg4"
    assert (stream["width"], stream["height"]) == (704, 288)
    assert int(stream["nb_read_frames"]) == total
    assert int(info["format"]["size"]) == len(data)
    # The header holds no length: the duration is that of the frames, each
    # 2/25 s.
    assert stream["r_frame_rate"] == "25/2", stream
    assert abs(info["duration"] - total * 2 / 25) < 0.01, info["duration"]
    dec = subprocess.run(["ffmpeg", "-nostdin", "-v", "warning", "-xerror", "-i", str(clip),
                          "-fps_mode", "passthrough", "-f", "framemd5", "-"],
                         capture_output=True, text=True, timeout=60)
    assert dec.returncode == 0 and dec.stderr == "", dec.stderr
    assert dec.stdout.count("\n0,") == total  # every frame decoded
    assert sandbox.stop(c.clipsaver) == 0


def test_clip_folder_missing_then_back(sandbox, tmp_path):
    # A folder that cannot be written loses those alarms' mails, nothing
    # else; once it is there, clips come again. Without a pid file the
    # wake-up goes through killall.
    c = Clips(sandbox, tmp_path, cams=(0,), pidfile=False,
              settings={"video_stream_dir": "'/mnt/disc/clips/'"})
    c.visitors(4, 1.5)
    sandbox.wait_for(lambda: any(l.startswith("Can't open file: /mnt/disc/clips/a128_")
                                 for l in sandbox.log_lines("clipsaver")),
                     timeout=20, what="the descriptor failure")
    assert c.clipsaver.poll() is None
    sandbox.path("/mnt/disc/clips").mkdir()
    folder = sandbox.path("/mnt/disc/clips")

    def clip_done():
        return any(folder.glob("ch0_*.avi")) and any(folder.glob("a128_*.dsc"))

    sandbox.wait_for(clip_done, timeout=40, what="a clip in the folder made later")
    sandbox.wait_for(lambda: c.wakes() >= 1, what="SIGUSR1 through killall")
    assert "killall -q -usr1 postwarden" in sandbox.path("/var/log/standins.log").read_text()
    assert not list(folder.glob(".*"))  # no staging file left behind
    assert sandbox.stop(c.clipsaver) == 0


@pytest.mark.parametrize("settings,folder,made", [
    ({"mail_video": 0}, CLIPS, False),
    ({"video_stream_dir": "'relative/clips'"}, CLIPS, True),
    ({"video_stream_dir": "'/mnt/disc/tmp'"}, CLIPS, True),  # no final slash
], ids=["mail_video_off", "relative_folder", "no_final_slash"])
def test_configuration_values(sandbox, tmp_path, settings, folder, made):
    c = Clips(sandbox, tmp_path, cams=(0,), settings=settings)
    c.visitors(4, 1.5)
    if made:
        keys = c.wait_complete()
        assert keys["vids_0_name"].startswith(folder + "ch0_")
    else:
        time.sleep(8 * SLOW)
        assert not list(c.folder().iterdir())
        assert c.wakes() == 0
    if "relative" in str(settings):
        assert ("video_stream_dir 'relative/clips' is not an absolute folder, "
                "/mnt/disc/tmp/ used") in sandbox.log_lines("clipsaver")
    assert sandbox.stop(c.clipsaver) == 0


def test_serial_alarm_descriptor_and_clip(sandbox, tmp_path):
    # statekeeper played by the test; frames from the test producer. The
    # lock message is a setting: format directives in it stay text.
    from test_recorder import PRODUCER, FakeKeeper, finish, produce
    if not PRODUCER.exists():
        pytest.skip("rec_producer not built")
    for key, value in {"drep": 254, "name0": "'Gate'", "lock0": 1,
                       "message_lock_on": "'%n%x %s 100%%'"}.items():
        ini_set(sandbox, "rsconfig", key, value)
    for key, value in {"mail_video": 1, "notify_by_rs": 1}.items():
        ini_set(sandbox, "smtp_mail", key, value)
    ini_set(sandbox, "common", "gop", 10)
    for c in range(4):
        ini_set(sandbox, f"stream_{c}", "ON", 1 if c == 0 else 0)
        ini_set(sandbox, f"stream_{c}", "dtime", 3)
    keeper = FakeKeeper()
    sandbox.start("memhub", ["-nowd"])
    sandbox.wait_log("memhub", "Found stream 255")
    saver = sandbox.start("clipsaver")
    sandbox.wait_log("clipsaver", "Config filename = '/etc/streams.ini'")
    time.sleep(0.3 * SLOW)  # the connect follows the configuration read
    # clipsaver registers with statekeeper at the first GOP mark.
    prod = produce(sandbox, ["--video", 1, "--seconds", 600, "--fps", 50], wait=False)
    keeper.wait_registered()
    keeper.send(21, 1)  # the schedule allows recording
    keeper.pump(1.0)
    keeper.send(6, 1, kind=4)  # alarm input 0 active
    folder = sandbox.path(CLIPS)

    def complete():
        for d in folder.glob("a254_*.dsc"):
            keys = parse_descriptor(d.read_text())
            if keys["vids_cnt"] == "1" and sandbox.path(keys["vids_0_name"]).exists():
                return keys
        return None

    sandbox.wait_for(lambda: complete() is not None, timeout=20, what="the serial alarm's clip")
    keys = complete()
    finish(prod)
    assert keys["ch"] == "254" and keys["msg"] == "%n%x Gate 100%"
    assert keys["vids_0_ch"] == "0"
    total, entries, scale, rate = avi_frames(sandbox.path(keys["vids_0_name"]).read_bytes())
    assert total == entries > 0 and (scale, rate) == (3, 75)
    assert sandbox.stop(saver) == 0


def test_command_line(sandbox):
    r = sandbox.run(["clipsaver", "--help"], timeout=10)
    assert r.returncode == 0 and r.stdout.startswith(b"usage: clipsaver") and not r.stderr
    r = sandbox.run(["clipsaver", "--bogus"], timeout=10)
    assert r.returncode == 2 and not r.stdout
    assert r.stderr.decode().splitlines()[0] == "clipsaver: unknown option '--bogus'"
    assert not sandbox.log_lines("clipsaver") and not sysv.queues()
