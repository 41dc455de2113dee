"""Recording across 2038-01-19 03:14:08 UTC, when a 32-bit time word read as a
signed number turns negative.

The whole chain (memhub, camtap on the simulated capture driver, statekeeper
and the recorder) runs under a clock faked by libfaketime (Debian package
faketime), set a few seconds before the rollover, and records across it. The
weekly schedule allows only the hour of the rollover (on its local day), so
statekeeper must place every GOP mark on the right side of the week for the
recording to go on; the independent archive reader then checks that groups,
index, event file and summaries are all there and in order.

libfaketime is loaded with LD_PRELOAD, which does not mix with the address
sanitizer's runtime: the sanitised build skips these runs.
"""
import glob
import os
import time

import pytest

import archive_reader
from conftest import SLOW
from test_recorder import configure

ROLLOVER = 1 << 31  # 2038-01-19 03:14:08 UTC, a tuesday
LEAD = 6            # seconds of recording before the rollover
TAIL = 6            # and after it
DAYS = ("sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday")

FAKETIME = sorted(glob.glob("/usr/lib/*/faketime/libfaketime.so.1"))

pytestmark = [
    pytest.mark.skipif(os.environ.get("DEEPVAULT_SANITIZED") == "1",
                       reason="libfaketime (LD_PRELOAD) cannot be loaded beside the address "
                              "sanitizer's runtime; the plain build runs this test"),
    pytest.mark.skipif(not FAKETIME, reason="libfaketime missing (Debian package faketime)"),
]


def timer_ini(mode, wday, hour):
    return "[ common ]\nmode = %d\n[ %s ]\nh%d = 1\n" % (mode, DAYS[wday], hour)


def faked_env(sandbox, at):
    """The sandbox's environment with a clock that reads `at` now and runs on
    in real time (the same offset for every process started with it)."""
    env = dict(sandbox.env)
    env["LD_PRELOAD"] = FAKETIME[0]
    env["FAKETIME"] = "%+d" % (at - int(time.time()))
    env["DONT_FAKE_MONOTONIC"] = "1"
    env["FAKETIME_NO_CACHE"] = "1"
    return env


def record_across(sandbox, tz, wday, hour):
    """Runs the chain across the rollover; returns the archive's sets."""
    sandbox.path("/etc/TZ").write_text(tz + "\n")
    sandbox.path("/etc/timer.ini").write_text(timer_ini(0, wday, hour))
    configure(sandbox, gop=10, streams={1: {"ON": 0}, 2: {"ON": 0}, 3: {"ON": 0}})
    env = faked_env(sandbox, ROLLOVER - LEAD - 3)
    start = time.monotonic()
    sandbox.start("memhub", ["-nowd"], env=env)
    sandbox.wait_log("memhub", "Found stream 255")
    sandbox.start("statekeeper", env=env)
    rec = sandbox.start("recorder", env=env)
    sandbox.wait_for(lambda: any(l.startswith("Maximum capture")
                                 for l in sandbox.log_lines("recorder")),
                     what="recorder configuration read")
    cam = sandbox.start("camtap", env=env)
    # Until the faked clock is TAIL seconds past the rollover.
    left = LEAD + 3 + TAIL - (time.monotonic() - start)
    time.sleep(max(left, 0) + 1.0 * (SLOW - 1))
    assert sandbox.stop(cam) == 0
    time.sleep(0.3 * SLOW)
    assert sandbox.stop(rec) == 0
    return archive_reader.check_folder(sandbox.path("/mnt/disc/videodata/"))


@pytest.mark.parametrize("tz,wday,hour", [
    ("UTC0", 2, 3),
    # Central Europe: tuesday 04:14 local time (winter time).
    ("CET-1CEST,M3.5.0,M10.5.0/3", 2, 4),
])
def test_chain_records_across_the_rollover(sandbox, tz, wday, hour):
    sets = record_across(sandbox, tz, wday, hour)
    groups = [g for s in sets for g in s.groups]
    times = [g.time for g in groups]
    assert times == sorted(times)
    before = [t for t in times if t < ROLLOVER]
    after = [t for t in times if t >= ROLLOVER]
    # The schedule kept recording on both sides: the GOP marks past the
    # rollover fall in the same hour of the same day.
    assert before and after, times
    assert min(times) >= ROLLOVER - LEAD - 5 and max(times) <= ROLLOVER + TAIL + 5 * SLOW
    assert ROLLOVER - 2 <= after[0] <= ROLLOVER + 2, (before[-1], after[0])
    for s in sets:
        assert [r.time for r in s.index] == [g.time for g in s.groups]
        assert len(s.summaries) == 6


def test_schedule_off_on_the_far_side_records_nothing_past_the_rollover(sandbox):
    # Friday 20:00-20:59 UTC is where the rollover lands when its GOP times
    # are taken as negative (1901-12-13 20:45:52): nothing of it may be
    # recorded.
    sets = record_across(sandbox, "UTC0", 5, 20)
    assert [g.time for s in sets for g in s.groups] == []
