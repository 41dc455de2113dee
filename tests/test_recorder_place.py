"""The recorder's place at the hub while viewers crowd it: viewers may not
take the slots kept for the system, so a recorder started again finds its
place; with every slot taken, the recorder says so (log and status file),
waits, and records as soon as a slot frees.

The viewers are plain hub clients that connect as viewers and read their
queues, as the live server's connections do; a producer publishes frames
meanwhile.
"""
import signal
import time

from conftest import SLOW
from test_hub import (ADMITTED, CLASS_SYSTEM, CLASS_VIEWER, REFUSED_FULL, REFUSED_VIEWERS_FULL,
                      Client)
from test_recorder import ARCHIVE, System, configure, produce, pytestmark  # noqa: F401

STATUS = "/var/run/recorder.recstate"


class Crowd:
    """Hub clients that keep up with their notices."""

    def __init__(self):
        self.clients = []

    def fill(self, cls):
        """Connects clients of cls until the hub refuses one; returns the reason."""
        while True:
            c = Client()
            verdict, _ = c.connect_as(cls)
            if verdict != ADMITTED:
                c.close()
                return verdict
            self.clients.append(c)

    def drain(self):
        for c in self.clients:
            c.notices()

    def leave(self):
        c = self.clients.pop()
        c.disconnect()
        c.close()

    def close(self):
        for c in self.clients:
            c.close()


def status(sandbox):
    try:
        text = sandbox.path(STATUS).read_text()
    except FileNotFoundError:
        return {}
    return dict(line.split("=", 1) for line in text.splitlines() if "=" in line)


def archived(sandbox):
    return sum(p.stat().st_size for p in sandbox.path(ARCHIVE).glob("*.qvs3"))


def wait(sandbox, crowd, predicate, timeout, what):
    """Waits for predicate while the crowd reads its notices."""
    deadline = time.monotonic() + timeout * SLOW
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what + "; recorder log:\n"
                                 + "\n".join(sandbox.log_lines("recorder")[-20:]))
        crowd.drain()
        time.sleep(0.05)


def records_within(sandbox, crowd, seconds):
    before = archived(sandbox)
    wait(sandbox, crowd, lambda: archived(sandbox) > before, seconds, "archive growth")


def start(sandbox):
    configure(sandbox, gop=10)
    sysm = System(sandbox)
    produce(sandbox, ["--seconds", 600, "--fps", 100], manifest=False, wait=False)
    return sysm


def test_recorder_started_again_among_viewers_finds_its_place(sandbox):
    sysm = start(sandbox)
    crowd = Crowd()
    try:
        sysm.start_recorder()
        wait(sandbox, crowd, lambda: status(sandbox).get("state") == "recording", 5,
             "recording")
        assert crowd.fill(CLASS_VIEWER) == REFUSED_VIEWERS_FULL
        sysm.recorder.send_signal(signal.SIGKILL)
        sysm.recorder.wait()
        sysm.start_recorder()
        wait(sandbox, crowd, lambda: status(sandbox).get("pid") == str(sysm.recorder.pid), 5,
             "the new recorder's status")
        assert status(sandbox)["state"] == "recording"
        records_within(sandbox, crowd, 5)
        assert not any(l.startswith("No place at the hub") for l in sandbox.log_lines("recorder"))
    finally:
        crowd.close()


def test_recorder_waits_for_a_place_and_says_so(sandbox):
    sysm = start(sandbox)
    crowd = Crowd()
    try:
        assert crowd.fill(CLASS_VIEWER) == REFUSED_VIEWERS_FULL
        assert crowd.fill(CLASS_SYSTEM) == REFUSED_FULL
        sysm.start_recorder()
        wait(sandbox, crowd, lambda: "No place at the hub for recorder, trying again every 2 s"
             in sandbox.log_lines("recorder"), 5, "the refusal")
        wait(sandbox, crowd, lambda: status(sandbox).get("state") == "not recording", 2,
             "the status")
        assert status(sandbox)["reason"] == "no place at the hub"
        # Still refused a few tries later: said once, nothing recorded.
        before = archived(sandbox)
        end = time.monotonic() + 4.5
        while time.monotonic() < end:
            crowd.drain()
            time.sleep(0.05)
        assert archived(sandbox) == before
        log = sandbox.log_lines("recorder")
        assert sum(l.startswith("No place at the hub") for l in log) == 1
        assert sysm.recorder.poll() is None
        crowd.leave()
        wait(sandbox, crowd, lambda: status(sandbox).get("state") == "recording", 5,
             "recording")
        assert "Got a place at the hub for recorder" in sandbox.log_lines("recorder")
        records_within(sandbox, crowd, 5)
        assert sysm.stop_recorder() == 0
        assert status(sandbox) == {"state": "not recording", "reason": "stopped",
                                   "pid": str(sysm.recorder.pid)}
    finally:
        crowd.close()
