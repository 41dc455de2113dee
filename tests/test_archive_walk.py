"""A whole recorded archive walked through video.archive as a player would:
forwards GOP by GOP with GET_INDEX, backwards with GET_PREV_INDEX and
GOTO_PREV_INDEX, each request naming the position the previous reply gave.
The frames of camera 0 gathered on the way are the recorder's frames (read
from the files by the independent reader), and ffmpeg decodes them without a
warning, picture for picture. video.events answers the activity and event
queries over the same recording.
"""
import struct
import subprocess
import time

import pytest

import archive_reader
from archive_client import Client, frames, local_time
from conftest import BUILD, SLOW
from test_filelist import read_list, server  # noqa: F401 (fixture)
from test_recorder import System, configure

pytestmark = pytest.mark.skipif(not (BUILD / "bin" / "camtap").exists(),
                                reason="camtap not built")


@pytest.fixture
def recording(sandbox):
    """Camera 0 (MPEG-4, groups of one second) and the line input, recorded
    twice with a pause between: two sets."""
    configure(sandbox, gop=25, streams={1: {"ON": 0}, 2: {"ON": 0}, 3: {"ON": 0}})
    sysm = System(sandbox)
    sysm.start_recorder()
    cam = sandbox.start("camtap")
    sandbox.wait_for(lambda: any(l.startswith("AudioRate") for l in sandbox.log_lines("camtap")),
                     timeout=10, what="capture start")
    time.sleep(5 * SLOW)
    assert sysm.stop_recorder() == 0
    time.sleep(2)
    sysm.start_recorder()
    time.sleep(4 * SLOW)
    assert sysm.stop_recorder() == 0
    assert sandbox.stop(cam) == 0
    sets = archive_reader.check_folder(sysm.folder())
    assert len(sets) == 2
    sandbox.path("/etc/user.cfg").write_text("AUTH_ENABLE=yes\nNAME0=admin\nPASSWD0=admin\n"
                                             "LEVEL0=3\n")
    return sets


def wait_list(sandbox, sets):
    want = [(s.number, len(s.index), s.index[0].time, s.index[-1].time) for s in sets]
    sandbox.wait_for(lambda: [r[:4] for r in read_list(sandbox) or []] == want,
                     what="the file list")


def decoded_pictures(path):
    # Every picture as it comes: the raw stream carries no rate to pace by.
    p = subprocess.run(["ffmpeg", "-nostdin", "-v", "warning", "-xerror", "-f", "m4v", "-i",
                        str(path), "-fps_mode", "passthrough", "-f", "framecrc", "-"],
                       capture_output=True, text=True, timeout=120 * SLOW)
    assert p.returncode == 0 and p.stderr == "", p.stderr
    return len([l for l in p.stdout.splitlines() if l and not l.startswith("#")])


def test_whole_archive_walk_both_ways(recording, sandbox, server, tmp_path):  # noqa: F811
    sets = recording
    _, port = server("video.archive")
    wait_list(sandbox, sets)
    positions = [(s.number, i) for s in sets for i in range(len(s.index))]
    times = {(s.number, i): r.time for s in sets for i, r in enumerate(s.index)}

    with Client(port, timeout=30 * SLOW) as c:
        first_file, zero, _, last_file, last_index, _ = c.start_stop()
        assert (first_file, zero) == positions[0] and (last_file, last_index) == positions[-1]

        # Forwards: every GOP once, in order; the newest one names the oldest.
        forward, at = [], positions[0]
        while True:
            g = c.gop("GET_INDEX", *at)
            assert not g.error_mode()
            assert g.position == (*at, times[at])
            forward.append(g)
            at = g.next[:2]
            if at == positions[0]:
                break
            assert len(forward) <= len(positions)
        assert [g.position[:2] for g in forward] == positions
        # Each set's header comes with every GOP of it.
        for g in forward:
            assert g.header[:4] == struct.pack("<I", 0xB505B5B5)

        # Backwards: each request names the GOP just received.
        backward = [c.gop("GET_PREV_INDEX", last_file, last_index + 1)]
        while backward[-1].position[:2] != positions[0]:
            prev = backward[-1]
            assert prev.next[:2] == positions[len(positions) - len(backward) - 1]
            backward.append(c.gop("GET_PREV_INDEX", *prev.position[:2]))
            assert len(backward) <= len(positions)
        assert [g.position[:2] for g in reversed(backward)] == positions
        assert [[u.raw() for u in g.units] for g in reversed(backward)] == \
               [[u.raw() for u in g.units] for g in forward]

        # GOTO: key pictures and texts only, the same positions.
        skimmed = [c.gop("GOTO_PREV_INDEX", last_file, last_index + 1)]
        while skimmed[-1].position[:2] != positions[0]:
            skimmed.append(c.gop("GOTO_PREV_INDEX", *skimmed[-1].position[:2]))
        types = c.types
        for g, full in zip(reversed(skimmed), forward):
            keys = [u.raw() for u in full.units
                    if types[u.stream] & archive_reader.T_TEXT
                    or (types[u.stream] & archive_reader.T_VIDEO and u.time_word is not None
                        and (u.time_word >> 16) & 0xFF == 0)]
            assert [u.raw() for u in g.units] == keys

    # Camera 0's frames are the recorded ones, and ffmpeg decodes all of them.
    got = frames(forward, 0)
    recorded = [f.payload for s in sets for gr in s.groups for f in gr.frames if f.stream == 0]
    assert [p for _, p in got] == recorded and len(recorded) > 100
    m4v = tmp_path / "camera0.m4v"
    m4v.write_bytes(b"".join(p for _, p in got))
    assert decoded_pictures(m4v) == len(got)


def test_activity_and_events_of_a_recording(recording, sandbox, server):  # noqa: F811
    sets = recording
    _, port = server("video.events")
    wait_list(sandbox, sets)
    start, end = sets[0].index[0].time, sets[-1].index[-1].time
    with Client(port, timeout=30 * SLOW) as c:
        # Buckets of two seconds read the index itself; each bucket's level
        # is at most the recording's highest, and the highest is met.
        n = (end - start) // 2 or 1
        c.send("GET_ACTIV_%s,%s,%03d" % (local_time(start), local_time(end), n))
        head = c.recv(7)
        assert head[:4] == b"VTCA" and head[4] == 6 and struct.unpack_from("<H", head, 5)[0] == n
        rows = {}
        for _ in range(6):
            row = c.recv(1 + n)
            rows[row[0]] = list(row[1:])
        assert sorted(rows) == [0, 1, 2, 3, 16, 17]
        top = {}
        for s in sets:
            for r in s.index:
                for stream, level in r.pairs[:r.pair_count]:
                    top[stream] = max(top.get(stream, 0), level & 0x3F)
        for stream, row in rows.items():
            assert max(row) == top.get(stream, 0), stream

        # Event records against the group headers the independent reader saw.
        groups = [(s.number, i, g) for s in sets for i, g in enumerate(s.groups)]

        def record(k):
            if k is None:
                return struct.pack("<IiiiB", 0x45564E54, -1, -1, -1, 0)
            f, i, g = groups[k]
            return struct.pack("<IiiiB", 0x45564E54, g.time, f, i,
                               len(g.alarm_streams)) + bytes(g.alarm_streams)

        c.send("GET_CUR_EVENTS_" + local_time(start))
        assert c.recv(17 + len(groups[0][2].alarm_streams)) == record(0)
        at = next(k for k, (_, _, g) in enumerate(groups) if g.time >= start + 1)
        after = next((k for k in range(at + 1, len(groups)) if groups[k][2].alarm_streams), None)
        before = next((k for k in range(at - 1, -1, -1) if groups[k][2].alarm_streams), None)
        for cmd, k in (("GET_NEXT_EVENTS_", after), ("GET_PREV_EVENTS_", before)):
            c.send(cmd + local_time(start + 1))
            want = record(k)
            assert c.recv(len(want)) == want, cmd

        # Both sets' event files, as they are on disc.
        c.send("GET_ALL_EVENTS_%s,%s" % (local_time(start), local_time(end)))
        assert struct.unpack("<II", c.recv(8)) == (0xE5E5E506, 2)
        for s in sets:
            number, size = struct.unpack("<II", c.recv(8))
            raw = archive_reader._read(archive_reader.file_name(s.folder, s.number, "evt"))
            assert number == s.number and c.recv(size) == raw
        assert struct.unpack("<I", c.recv(4))[0] == 0xE5E5E507

        # Bucket count 0 is refused with a map of no buckets; the connection
        # goes on.
        c.send("GET_ACTIV_%s,%s,000" % (local_time(start), local_time(end)))
        assert c.recv(13) == b"VTCA\x06\x00\x00" + bytes([0, 1, 2, 3, 16, 17])
        assert c.start_stop()[0] == sets[0].number
