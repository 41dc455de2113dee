"""The demo as a user meets it: platform/run-system for a little over a
minute on the simulated scene. Within the first minute motion and sound
events fire, the recorder records them with their .evt entries, the status
lines show it, and the summary at the end tells what was recorded and how to
export it. A command run through `run-system exec` reaches the demo's hub."""
import concurrent.futures
import os
import re
import signal
import subprocess
import threading
import time

import pytest

from conftest import BUILD, SLOW, SOURCE, log_texts
import archive_reader

RUN_SECONDS = 70
# The README's and the docs' command examples that reach a running demo.
EXAMPLE = re.compile(r"^    ((?:platform/run-system exec |build/bin/|ffplay |ffprobe -rtsp|"
                     r"mosquitto_sub ).*)$")


def examples():
    """Each example once, as it stands, without its trailing comment."""
    found = {}
    for doc in [SOURCE / "README.md", *sorted((SOURCE / "docs").glob("*.md"))]:
        for line in doc.read_text().splitlines():
            m = EXAMPLE.match(line)
            if m:
                found.setdefault(re.sub(r"\s{2,}#.*$", "", m.group(1)), doc.name)
    return found
STATUS = re.compile(r"^\[(\d+):(\d\d)\] cameras (\d+) live.* \| fps (.*) \| recorded .* \| "
                    r"events (\d+) \(motion (\d+), sound (\d+)(?:, other (\d+))?\) \| disc .* free$")


def test_demo_shows_motion_and_sound_events_within_a_minute(tmp_path):
    root = tmp_path / "demo"
    env = {"DEEPVAULT_BUILD": str(BUILD), "PATH": "/usr/sbin:/usr/bin:/sbin:/bin"}
    demo = subprocess.Popen([str(SOURCE / "platform/run-system"), str(root), str(RUN_SECONDS)],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, text=True)
    lines = []
    reader = threading.Thread(target=lambda: lines.extend(demo.stdout), daemon=True)
    reader.start()

    # A text posted from outside the demo's namespaces, through exec.
    deadline = time.monotonic() + 30 * SLOW
    while not any(l.startswith("== running") for l in lines) and time.monotonic() < deadline:
        time.sleep(0.2)
    started = time.monotonic()
    time.sleep(3)
    sent = subprocess.run([str(SOURCE / "platform/run-system"), "exec", "--root", str(root),
                           "msgsend", "-n", "254", "-a", "-s", "door open"],
                          capture_output=True, text=True, env=env, timeout=30 * SLOW)
    assert sent.returncode == 0, sent.stdout + sent.stderr + "".join(lines)

    # The live video command the demo prints, as a user copies it (into a
    # folder that is not there yet): files a player opens. Ten seconds hold
    # more than one group of pictures, so each camera's file has begun.
    live = [l for l in lines if l.startswith("== ten seconds of live video")]
    assert live, "".join(lines)
    argv = live[0].split(": ", 1)[1].split()
    argv[argv.index("--out") + 1] = str(tmp_path / "live" / "clip")
    got = subprocess.run(argv, capture_output=True, text=True, timeout=30 * SLOW)
    assert got.returncode == 0, got.stdout + got.stderr
    probe = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-show_entries",
                            "stream=codec_name,nb_read_frames", "-of", "csv=p=0",
                            str(tmp_path / "live" / "clip" / "stream0.m4v")],
                           capture_output=True, text=True, timeout=60)
    codec, frames = probe.stdout.strip().split(",")
    assert codec == "mpeg4" and int(frames) >= 5, probe.stdout + probe.stderr

    # Every other command the demo prints, pasted into a shell as it stands
    # (a player that needs a screen swapped for ffprobe, a watcher without
    # end cut short): each does what its line says.
    def hint(start):
        found = [l.rstrip("\n") for l in lines if l.startswith(start)]
        assert found, (start, "".join(lines))
        return found[0].split(": ", 1)[1]

    def shell(command, timeout=60):
        return subprocess.run(["bash", "-c", command], cwd=tmp_path, capture_output=True,
                              timeout=timeout * SLOW, env={**env, "HOME": str(tmp_path)})

    r = shell(hint("== a snapshot"))
    assert r.returncode == 0 and (tmp_path / "cam0.jpg").read_bytes()[:2] == b"\xff\xd8", r
    web = hint("== the cameras in a browser")
    r = shell(f"curl -fsS --noproxy '*' --digest -u admin:admin -o /dev/null -w '%{{http_code}}' "
              f"{web}")
    assert r.stdout == b"200", r
    rtsp = hint("== live video over RTSP, camera 0").split("(")[0].split()
    assert rtsp[0] == "ffplay", rtsp
    r = shell(" ".join(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of",
                        "csv=p=0", *rtsp[1:]]))
    assert r.returncode == 0 and b"mpeg4" in r.stdout, r
    mqtt = hint("== the home-automation events")
    r = shell(f"timeout 6 {mqtt}", timeout=30)
    events = r.stdout.decode()  # text only: the pictures' topic is left out
    assert "deepvault/" in events and "/image " not in events, events[:2000]
    # The archive excerpt asks for the 20 s from 30 s before it is run.
    while time.monotonic() < started + 36 * SLOW:
        time.sleep(0.5)
    r = shell(hint("== twenty seconds of archive over HTTP"))
    assert r.returncode == 0 and (tmp_path / "excerpt.qvs").stat().st_size > 0, r

    # The examples of the README and the docs, each pasted in a folder of
    # its own, side by side (the demo ends soon). Only what leads to this
    # demo changes: its root, the build's path, ffprobe for a player.
    found = examples()
    assert len(found) >= 12, found
    pasted = tmp_path / "pasted"

    def paste(command):
        cwd = pasted / str(list(found).index(command))
        cwd.mkdir(parents=True)
        command = command.replace("platform/run-system exec ",
                                  f"{SOURCE}/platform/run-system exec --root {root} ")
        command = command.replace("build/bin/", f"{BUILD}/bin/")
        if command.startswith("ffplay "):
            command = "ffprobe -v error " + command[len("ffplay "):]
        if command.startswith("mosquitto_sub "):
            command = "timeout 6 " + command
        return subprocess.run(["bash", "-c", command], cwd=cwd, capture_output=True,
                              timeout=60 * SLOW, env={**env, "HOME": str(tmp_path)})

    with concurrent.futures.ThreadPoolExecutor(len(found)) as pool:
        ran = dict(zip(found, pool.map(paste, found)))
    for command, r in ran.items():
        watcher = command.startswith("mosquitto_sub ")
        assert r.returncode == (124 if watcher else 0), (found[command], command, r)
        if watcher:
            assert b"deepvault/" in r.stdout and b"/image " not in r.stdout, command
    made = {f.relative_to(d).as_posix(): f
            for d in pasted.iterdir() for f in d.rglob("*") if f.is_file()}
    for picture in ("cam0.jpg", "cam1.jpg"):
        assert made[picture].read_bytes()[:2] == b"\xff\xd8", (picture, made)
    for name in ("clip.avi", "live/stream0.m4v", "rec/stream0.m4v", "cgi.out"):
        assert made[name].stat().st_size > 0, (name, made)

    assert demo.wait(RUN_SECONDS + 60 * SLOW) == 0
    reader.join(10)
    out = "".join(lines)
    # The export commands of the summary.
    exports = [l.strip() for l in lines if "dvexport -p" in l]
    listed = shell(next(c for c in exports if c.endswith("--list")))
    assert listed.returncode == 0 and listed.stdout, listed
    exported = shell(next(c for c in exports if c.endswith("-o clip.avi")))
    assert exported.returncode == 0 and (tmp_path / "clip.avi").stat().st_size > 0, exported
    probe = shell("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 clip.avi")
    assert b"mpeg4" in probe.stdout, probe

    # The configuration was checked before the daemons started: the default
    # one has nothing to report.
    assert "== checking the configuration\n   dvcheck: no problems found\n" in out, out
    assert out.index("== checking the configuration") < out.index("== started memhub"), out

    status = [m for m in map(STATUS.match, (l.rstrip("\n") for l in lines)) if m]
    assert len(status) >= RUN_SECONDS // 5 - 3, out
    # Within the first minute (a sanitised build may lag: by the end).
    limit = 60 if SLOW == 1 else RUN_SECONDS + 10
    early = [m for m in status if int(m[1]) * 60 + int(m[2]) <= limit]
    assert any(int(m[6]) > 0 and int(m[7]) > 0 for m in early), out
    last = status[-1]
    assert int(last[3]) == 4, out
    if SLOW == 1:  # 4 cameras share 25 pictures a second
        for cam in last[4].split():
            assert 5.0 < float(cam.split(":")[1]) < 7.5, out
    assert int(last[8] or 0) >= 1, out  # the text posted through exec

    # The summary: span, sets, events, and how to export them.
    assert re.search(r"^   span   \d{4}-\d\d-\d\d \d\d:\d\d:\d\d to ", out, re.M), out
    assert re.search(r"^   sets   1 \(00000000\.qvs3\)", out, re.M), out
    assert re.search(r"dvexport -p \S+ --list$", out, re.M), out
    assert re.search(r"dvexport -p \S+ -c 0 --from '[^']+' --to '[^']+' -o clip.avi$", out, re.M), out

    # The archive holds the events, as the independent reader sees them.
    folder = str(root / "mnt/disc/videodata") + "/"
    s = archive_reader.check_set(folder, 0)
    texts = [(stream, text) for e in s.events for stream, text in e.texts]
    assert any(128 <= stream < 132 and text.startswith(b"Motion ") for stream, text in texts), texts
    assert any(stream in (145, 146) and text.startswith(b"Sound ") for stream, text in texts), texts
    assert (254, b"door open") in texts, texts

    # Logs: a time stamp and the process id on every line, a mark where the
    # run starts, and the recorder's account of the set it wrote.
    raw = (root / "var/log/recorder.log").read_text().splitlines()
    assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d recorder\[\d+\]: ---- recorder started "
                        r"\(pid \d+\) ----", raw[0]), raw[0]
    texts = log_texts(raw)
    assert "Set /mnt/disc/videodata/00000000.qvs3 opened" in texts, texts
    closed = [t for t in texts if t.startswith("Set /mnt/disc/videodata/00000000.qvs3 closed: ")]
    assert len(closed) == 1 and re.search(r": \d+ bytes, %d groups, " % len(s.index), closed[0]), texts


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_demo_without_limit_stops_at_once_on_a_signal_to_its_group(tmp_path, sig):
    # As a terminal sends Ctrl-C: to the whole foreground process group.
    root = tmp_path / "demo"
    env = {"DEEPVAULT_BUILD": str(BUILD), "PATH": "/usr/sbin:/usr/bin:/sbin:/bin"}
    demo = subprocess.Popen([str(SOURCE / "platform/run-system"), str(root)],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, text=True,
                            start_new_session=True,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    lines = []
    reader = threading.Thread(target=lambda: lines.extend(demo.stdout), daemon=True)
    reader.start()
    deadline = time.monotonic() + 60 * SLOW
    while not any(" cameras 4 live" in l for l in lines) and time.monotonic() < deadline:
        time.sleep(0.2)
    time.sleep(5 * SLOW)  # a few whole groups of pictures
    os.killpg(demo.pid, sig)
    t0 = time.monotonic()
    assert demo.wait(20 * SLOW) == 0, "".join(lines)
    assert time.monotonic() - t0 < 15 * SLOW
    reader.join(10)
    out = "".join(lines)
    tail = out[out.index("== stopping"):]
    assert not any(STATUS.match(l) for l in tail.splitlines()), out  # the monitor stopped too
    assert re.search(r"^   sets   1 \(00000000\.qvs3\)", tail, re.M), out
    assert "== logs in" in tail, out
    # Its figures add up: texts of each kind, and the entries that hold them.
    ev = re.search(r"^   events (\d+) texts \((\d+) motion, (\d+) sound, (\d+) other\) "
                   r"in (\d+) entries$", tail, re.M)
    assert ev and int(ev[1]) == int(ev[2]) + int(ev[3]) + int(ev[4]) >= int(ev[5]), out
    with pytest.raises(ProcessLookupError):  # nothing of the demo is left
        os.killpg(demo.pid, 0)
    # The recording is kept in the root, where the reader finds its groups.
    s = archive_reader.check_set(str(root / "mnt/disc/videodata") + "/", 0, closed=False)
    assert s.index, out
