"""The chain past 2106-02-07 06:28:15 UTC, the last second a 32-bit time word
read as unsigned holds; one second later the word would wrap to 1970.

memhub, statekeeper, the recorder and camtap run under a clock faked by
libfaketime (as in test_2038.py), set a few seconds before the end of the
word. The weekly schedule allows the hour of the end (a sunday) and also
thursday 00:00-00:59, the hour a wrapped word lands in (1970-01-01): a
system that let its words wrap would go on recording there, stamped 1970.
Past the end each program says so once and nothing more is recorded; what
was recorded before stays whole and in order.
"""
import time

import pytest

import archive_reader
from conftest import SLOW
from test_2038 import faked_env, pytestmark  # noqa: F401 (the same skips)
from test_recorder import configure

LAST = (1 << 32) - 1  # 2106-02-07 06:28:15 UTC, a sunday
LEAD = 6              # seconds of recording before the end of the word
TAIL = 6              # and of running after it
PAST = "Clock past 2106-02-07 06:28:15 UTC: time words would wrap"


def test_past_the_last_time_word_nothing_is_recorded_and_each_program_says_so(sandbox):
    sandbox.path("/etc/TZ").write_text("UTC0\n")
    sandbox.path("/etc/timer.ini").write_text(
        "[ common ]\nmode = 0\n[ sunday ]\nh6 = 1\n[ thursday ]\nh0 = 1\n")
    configure(sandbox, gop=10, streams={1: {"ON": 0}, 2: {"ON": 0}, 3: {"ON": 0}})
    env = faked_env(sandbox, LAST - LEAD - 3)
    start = time.monotonic()
    hub = sandbox.start("memhub", ["-nowd"], env=env)
    sandbox.wait_log("memhub", "Found stream 255")
    keeper = sandbox.start("statekeeper", env=env)
    rec = sandbox.start("recorder", env=env)
    sandbox.wait_for(lambda: any(l.startswith("Maximum capture")
                                 for l in sandbox.log_lines("recorder")),
                     what="recorder configuration read")
    cam = sandbox.start("camtap", env=env)
    left = LEAD + 3 + TAIL - (time.monotonic() - start)
    time.sleep(max(left, 0) + 1.0 * (SLOW - 1))
    assert sandbox.stop(cam) == 0
    time.sleep(0.3 * SLOW)
    assert sandbox.stop(rec) == 0
    assert sandbox.stop(keeper) == 0
    assert sandbox.stop(hub) == 0

    said = {p: [l for l in sandbox.log_lines(p) if l.startswith(PAST)]
            for p in ("memhub", "statekeeper", "recorder")}
    assert said == {
        "memhub": [PAST + ", GOP times held at the last second"],
        "statekeeper": [PAST + ", the schedule allows nothing"],
        "recorder": [PAST + ", not recording"],
    }

    sets = archive_reader.check_folder(sandbox.path("/mnt/disc/videodata/"))
    times = [g.time for s in sets for g in s.groups]
    # Recorded up to the end of the word, nothing stamped 1970, nothing after.
    assert times and times == sorted(times), times
    assert min(times) >= LAST - LEAD - 5 and max(times) <= LAST, times
    for s in sets:
        assert [r.time for r in s.index] == [g.time for g in s.groups]
        assert len(s.summaries) == 6
