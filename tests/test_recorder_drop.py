"""The recorder keeps recording through what used to stop it for good: the hub
dropping it while it did not read (stopped with SIGSTOP), a statekeeper that
starts after it, and a hook that runs for half a minute.

Helpers come from test_recorder.py: the same system, producer and archive
checks (every archived frame must be one the hub broadcast, byte for byte).
"""
import ctypes
import os
import signal
import time

import sysv
from conftest import SLOW
from test_recorder import (PRODUCER, System, archive_sets, configure, finish,
                           frame_key, manifest_groups, match_archive, model, notice_key,
                           produce)

import pytest

pytestmark = pytest.mark.skipif(not PRODUCER.exists(), reason="rec_producer not built")

REJOINED = "Dropped by the hub, connected again"
IPC_STAT, IPC_SET = 2, 1
MSQID_DS_SIZE = 120      # struct msqid_ds on x86_64
MSG_QBYTES_OFFSET = 88   # after ipc_perm (48) and five 8-byte words


def shrink_queue(qid, nbytes):
    """Lets the queue hold at most nbytes."""
    buf = ctypes.create_string_buffer(MSQID_DS_SIZE)
    assert sysv._libc.msgctl(qid, IPC_STAT, buf) == 0, os.strerror(ctypes.get_errno())
    qbytes = ctypes.c_ulong.from_buffer(buf, MSG_QBYTES_OFFSET)
    qbytes.value = min(qbytes.value, nbytes)  # raising it may need a privilege
    assert sysv._libc.msgctl(qid, IPC_SET, buf) == 0, os.strerror(ctypes.get_errno())


def queue_ids():
    return {qid for _, qid, _ in sysv.queues()}


def archived_frames(sets):
    return [(s.number, g.time, frame_key(f)) for s in sets for g in s.groups for f in g.frames]


def start_recorder_with_small_queue(sysm, notices):
    """Starts the recorder and lets its queue hold only that many notices, so
    that a reader that stops fills it soon (the recorder asks for 1 MiB when
    it may)."""
    before = queue_ids()
    rec = sysm.start_recorder()
    own = queue_ids() - before
    assert len(own) == 1
    shrink_queue(own.pop(), 24 * notices)
    return rec


def test_recorder_dropped_by_the_hub_connects_again_in_the_same_set(sandbox):
    configure(sandbox, gop=20)
    sysm = System(sandbox)
    rec = start_recorder_with_small_queue(sysm, 400)
    prod = produce(sandbox, ["--video", 2, "--seconds", 600, "--fps", 100,
                             "--start-delay", 300], wait=False)
    time.sleep(3.0 * SLOW)
    rec.send_signal(signal.SIGSTOP)
    try:
        sandbox.wait_for(lambda: any(l.startswith("BCAST ") for l in sandbox.log_lines("memhub")),
                         what="the hub dropping the stopped recorder")
        time.sleep(1.0)
    finally:
        rec.send_signal(signal.SIGCONT)
    sandbox.wait_log("recorder", REJOINED)
    rejoined = time.time()
    time.sleep(4.0 * SLOW)
    notices = finish(prod)
    time.sleep(0.3 * SLOW)
    assert sysm.stop_recorder() == 0

    log = sandbox.log_lines("recorder")
    assert log.count(REJOINED) == 1
    sets = archive_sets(sandbox)
    assert [s.number for s in sets] == [0], "the run goes on in the same set"
    # Nothing that was not broadcast, in the order it was broadcast; the
    # groups around the drop may miss the frames the hub could not deliver.
    broadcast = [notice_key(n) for n in notices]
    pos = -1
    for _, _, key in archived_frames(sets):
        assert key in broadcast[pos + 1:], f"archived frame {key} out of order or never sent"
        pos = broadcast.index(key, pos + 1)
    # Recording goes on after the drop: whole groups, as broadcast.
    groups = manifest_groups(notices)
    late = [gi for gi, g in enumerate(groups) if g[0]["gop_time"] >= rejoined + 1]
    assert len(late) >= 5
    archived = {k for _, _, k in archived_frames(sets)}
    for gi in late[:-1]:
        assert all(notice_key(n) in archived for n in groups[gi]), f"group {gi} not recorded"


def test_recorder_registers_with_a_statekeeper_started_later(sandbox):
    configure(sandbox, gop=20)
    sysm = System(sandbox, statekeeper=False)
    sysm.start_recorder()
    prod = produce(sandbox, ["--video", 1, "--seconds", 600, "--fps", 100,
                             "--start-delay", 300], wait=False)
    time.sleep(1.5 * SLOW)
    assert "Can't get state_key or disabled with args" in sandbox.log_lines("recorder")
    sandbox.start("statekeeper")
    sandbox.wait_log("recorder", "Connected to statekeeper")
    time.sleep(3.0 * SLOW)
    notices = finish(prod)
    time.sleep(0.3 * SLOW)
    assert sysm.stop_recorder() == 0
    log = sandbox.log_lines("recorder")
    assert log.count("Can't get state_key or disabled with args") == 1
    # Continuous recording from the schedule statekeeper sent on
    # registration: whole groups, one after another.
    matched = match_archive(archive_sets(sandbox), notices)
    assert len(matched) >= 5
    gis = [gi for _, gi in matched]
    assert gis == list(range(gis[0], gis[0] + len(gis)))


def test_a_long_safe_start_hook_costs_no_frame(sandbox):
    hooks = sandbox.path("/tmp/hooks.txt")
    configure(sandbox, gop=10, saver={
        "disc_safe": 1, "safe_start_ival": 1, "safe_stop_ival": 3,
        "on_safe_start": f"'echo start >> {hooks}; sleep 30; echo slept >> {hooks}'",
        "on_safe_stop": f"'echo stop >> {hooks}'",
    })
    sysm = System(sandbox)
    # A recorder that waited for its hook would be dropped within seconds.
    start_recorder_with_small_queue(sysm, 1000)
    notices, _ = produce(sandbox, ["--video", 2, "--audio", "--frames", 1200, "--fps", 120,
                                   "--start-delay", 300])
    time.sleep(0.3 * SLOW)
    t0 = time.monotonic()
    assert sysm.stop_recorder() == 0
    assert time.monotonic() - t0 < 5 * SLOW, "the recorder waited for its hook"
    matched = match_archive(archive_sets(sandbox), notices)
    assert [gi for _, gi in matched] == [gi for gi, _ in model(notices)]
    text = hooks.read_text().split()
    assert text[:3] == ["start", "stop", "start"] and "slept" not in text
    assert REJOINED not in sandbox.log_lines("recorder")
    assert not any(l.startswith("BCAST ") for l in sandbox.log_lines("memhub"))


def test_statekeeper_dropped_by_the_hub_connects_again(sandbox):
    configure(sandbox, gop=20)
    sysm = System(sandbox, statekeeper=True)
    keeper_q = next(qid for key, qid, _ in sysv.queues() if key == 0x9F9F)
    shrink_queue(keeper_q, 24 * 50)
    prod = produce(sandbox, ["--video", 1, "--seconds", 600, "--fps", 100], wait=False)
    time.sleep(1.0 * SLOW)
    sysm.keeper.send_signal(signal.SIGSTOP)
    try:
        sandbox.wait_for(lambda: any(l.startswith("BCAST ") for l in sandbox.log_lines("memhub")),
                         what="the hub dropping the stopped statekeeper")
    finally:
        sysm.keeper.send_signal(signal.SIGCONT)
    sandbox.wait_log("statekeeper", REJOINED)
    finish(prod)
    assert sandbox.log_lines("statekeeper").count(REJOINED) == 1


def test_statekeeper_dropped_and_refused_waits_for_a_place(sandbox):
    """Dropped while every place at the hub is taken, statekeeper stays: it
    serves its clients meanwhile, says so once, and gets in when a place
    frees."""
    from test_recorder_place import Crowd, wait
    from test_hub import CLASS_SYSTEM, CLASS_VIEWER, REFUSED_FULL, REFUSED_VIEWERS_FULL
    from test_statekeeper import RSEVENT, Client as StateClient
    configure(sandbox, gop=20)
    sysm = System(sandbox, statekeeper=True)
    keeper_q = next(qid for key, qid, _ in sysv.queues() if key == 0x9F9F)
    shrink_queue(keeper_q, 24 * 50)
    prod = produce(sandbox, ["--video", 1, "--seconds", 600, "--fps", 100], wait=False)
    time.sleep(1.0 * SLOW)
    crowd = Crowd()
    try:
        sysm.keeper.send_signal(signal.SIGSTOP)
        try:
            sandbox.wait_for(
                lambda: any(l.startswith("BCAST ") for l in sandbox.log_lines("memhub")),
                what="the hub dropping the stopped statekeeper")
            assert crowd.fill(CLASS_VIEWER) == REFUSED_VIEWERS_FULL
            assert crowd.fill(CLASS_SYSTEM) == REFUSED_FULL
        finally:
            sysm.keeper.send_signal(signal.SIGCONT)
        refused = "No place at the hub for statekeeper, trying again every 2 s"
        wait(sandbox, crowd, lambda: refused in sandbox.log_lines("statekeeper"), 5,
             "the refusal")
        # A few tries later: still there, said once, and serving its clients.
        end = time.monotonic() + 4.5
        while time.monotonic() < end:
            crowd.drain()
            time.sleep(0.05)
        assert sysm.keeper.poll() is None
        rs = StateClient(keeper_q)
        rs.register(RSEVENT)
        assert rs.recv_sv(4) == [(16, 0), (17, 0), (18, 0), (19, 0)]
        log = sandbox.log_lines("statekeeper")
        assert sum(l.startswith("No place at the hub") for l in log) == 1
        assert "Can't connect to shm" not in log
        crowd.leave()
        wait(sandbox, crowd, lambda: "Got a place at the hub for statekeeper"
             in sandbox.log_lines("statekeeper"), 5, "the place")
        assert sysm.keeper.poll() is None
    finally:
        crowd.close()
        finish(prod)
