"""dvexport against a real recording (camtap's MPEG-4 and Motion-JPEG pictures
and line input through memhub into the recorder's archive) and against
damaged archive sets: ffprobe must report the size, frame rate and duration
of the range, ffmpeg must decode the file without a single warning, and bad
input ends with a message and a non-zero exit, never a crash."""
import array
import json
import subprocess
import time

import pytest

import archive_reader
from conftest import BUILD, SLOW, SOURCE
from test_recorder import ARCHIVE, System, configure

DVEXPORT = BUILD / "bin" / "dvexport"
FIXTURES = SOURCE / "tests" / "fixtures" / "archive"

pytestmark = pytest.mark.skipif(not DVEXPORT.exists(), reason="dvexport not built")


def dvexport(*args, env=None):
    return subprocess.run([str(DVEXPORT), *map(str, args)], capture_output=True, text=True,
                          timeout=120 * SLOW, env=env)


def probe(path):
    p = subprocess.run(["ffprobe", "-v", "error", "-print_format", "json", "-show_streams",
                        "-show_format", str(path)], capture_output=True, text=True, timeout=60)
    assert p.returncode == 0, p.stderr
    return json.loads(p.stdout)


def ffmpeg_decode(path):
    """What ffmpeg says while decoding the whole file (nothing, when all is well)."""
    p = subprocess.run(["ffmpeg", "-nostdin", "-v", "warning", "-xerror", "-i", str(path),
                        "-f", "null", "-"], capture_output=True, text=True, timeout=120 * SLOW)
    return p.returncode, p.stderr


def rate(text):
    num, den = text.split("/")
    return int(num) / int(den)


@pytest.fixture
def recording(sandbox):
    """Cameras 0 (MPEG-4) and 1 (Motion-JPEG) at 12.5 pictures/s each, groups
    of one second, the line input as a tone on both channels; recorded, a
    pause of four seconds without the recorder, recorded again (a second set)."""
    if not (BUILD / "bin" / "camtap").exists():
        pytest.skip("camtap not built")
    configure(sandbox, gop=25, streams={1: {"codec": "mjpeg"}, 2: {"ON": 0}, 3: {"ON": 0}})
    sandbox.path("/dev/dsp").write_text("source=tone\nfrequency=440\namplitude=8000\n")
    sysm = System(sandbox)
    sysm.start_recorder()
    cam = sandbox.start("camtap")
    sandbox.wait_for(lambda: any(l.startswith("AudioRate") for l in sandbox.log_lines("camtap")),
                     timeout=10, what="capture start")
    time.sleep(10 * SLOW)
    assert sysm.stop_recorder() == 0
    time.sleep(4)
    sysm.start_recorder()
    time.sleep(6 * SLOW)
    assert sysm.stop_recorder() == 0
    assert sandbox.stop(cam) == 0
    folder = sysm.folder()
    sets = archive_reader.check_folder(folder)
    assert len(sets) == 2
    return folder, sets


def frame_times(sets, stream):
    """(time in ms, key) of every recorded picture of a camera."""
    return [(g.time * 1000 + f.time_code, f.frame_no == 0)
            for s in sets for g in s.groups for f in g.frames if f.stream == stream]


def test_export_of_a_recording(recording, tmp_path):
    folder, sets = recording
    listing = dvexport("-p", folder, "--list")
    assert listing.returncode == 0, listing.stderr
    out = listing.stdout
    assert out.count("\nset ") == 2
    assert "stream 0: video mpeg4" in out and "stream 1: video mjpeg" in out
    assert "stream 16: audio adpcm" in out and "stream 17: audio adpcm" in out

    # Camera 0, everything: MPEG-4 with stereo audio, across the pause.
    whole = tmp_path / "cam0.avi"
    r = dvexport("-p", folder, "-c", 0, "-o", whole)
    assert r.returncode == 0, r.stderr
    assert not (tmp_path / "cam0.avi.part").exists()
    assert ffmpeg_decode(whole) == (0, "")
    info = probe(whole)
    video, audio = info["streams"]
    assert (video["codec_name"], video["width"], video["height"]) == ("mpeg4", 704, 288)
    times = frame_times(sets, 0)
    first = next(t for t, key in times if key)
    span = (times[-1][0] - first) / 1000
    fps = rate(video["avg_frame_rate"])
    assert rate(video["r_frame_rate"]) == pytest.approx(fps)
    assert 10 <= fps <= 13.5, fps  # 25 pictures/s shared by two cameras
    # The pause is in the file as empty frames: the file lasts as long as
    # the recording did, not as long as its pictures would at that rate.
    pictures = len([t for t, _ in times if t >= first])
    assert int(video["nb_frames"]) >= pictures + 3 * fps
    assert float(info["format"]["duration"]) == pytest.approx(span, abs=1.5)
    assert (audio["codec_name"], audio["channels"], int(audio["sample_rate"])) == (
        "adpcm_ima_wav", 2, 11025)
    # The tone comes through on both channels (amplitude 8000: RMS 5657),
    # and the pause is silence.
    pcm = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", str(whole), "-map", "0:a",
                          "-f", "s16le", "-"], capture_output=True, timeout=60).stdout
    samples = array.array("h", pcm)
    for ch in (0, 1):
        chan = samples[ch::2]
        second = chan[11025:2 * 11025]
        rms = (sum(v * v for v in second) / len(second)) ** 0.5
        assert 4500 < rms < 6800, (ch, rms)
    assert chan.count(0) >= 3 * 11025

    # Camera 1, five seconds of the first set, without audio.
    t0 = sets[0].groups[2].time
    clip = tmp_path / "cam1.avi"
    r = dvexport("-p", folder, "-c", 1, "--from", t0, "--to", t0 + 5, "--no-audio",
                 "-o", clip)
    assert r.returncode == 0, r.stderr
    assert ffmpeg_decode(clip) == (0, "")
    info = probe(clip)
    assert [s["codec_name"] for s in info["streams"]] == ["mjpeg"]
    # Within one group (a second) of the range.
    assert 4.0 <= float(info["format"]["duration"]) <= 6.0, info["format"]["duration"]


BAD = [
    # folder, arguments, exit status, text on standard error
    ("bad_magic", ["-c", 0], 1, "set 00000001 is damaged (data file header: bad magic)"),
    ("bad_magic", ["--list"], 3, "set 00000001 is damaged: data file header: bad magic"),
    ("data_cut_in_a_chunk", ["-c", 0], 3, "group 2: the data ends inside the group"),
    ("index_past_the_data", ["-c", 0], 3, "group 3: its index record points at byte 1436"),
    ("good", ["-c", 5], 1, "camera 5 is not recorded"),
    ("good", ["-c", 0, "--from", 1800000000], 1, "camera 0 has no recording from"),
    ("good", ["-c", 0, "--from", 1700000004, "--to", 1700000000], 2,
     "--from must come before --to"),
    ("good", ["-c", 0, "--from", "2023-02-31 10:00:00"], 2, "bad time for --from"),
    ("good", ["-c", 0, "-o", "/nonexistent/folder/out.avi"], 1,
     "cannot write /nonexistent/folder/out.avi"),
    ("missing", ["--list"], 1, "cannot read the archive folder"),
]


@pytest.mark.parametrize("folder,args,status,text", BAD,
                         ids=[f"{b[0]}-{i}" for i, b in enumerate(BAD)])
def test_bad_input(tmp_path, folder, args, status, text):
    out = tmp_path / "out.avi"
    argv = ["-p", FIXTURES / folder, *args]
    if "-c" in args and "-o" not in args:
        argv += ["-o", out]
    r = dvexport(*argv)
    assert r.returncode == status, (r.returncode, r.stderr)
    assert text in r.stderr
    # A file only when something of the range was written; never a staged one.
    assert out.exists() == (status == 3 and "--list" not in args)
    assert not (tmp_path / "out.avi.part").exists()
