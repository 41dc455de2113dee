"""serialalarm with an emulated alarm board on a pseudo-terminal.

The board (tests/emulators/alarm_board.py) answers probes and polls at
2400 baud in raw mode, records the output packets it is sent, and fails on
request: replies lost, damaged or split in two, noise on the line, the port
pulled out. statekeeper is played by the test (its queue 0x9F9F made here),
so that every message serialalarm sends is seen and states 16..21 can be
sent to it; one test runs the real statekeeper, a recorder and a video
producer, and reads the alarm texts back from the archive.
"""
import os
import signal
import subprocess
import time

import pytest

import archive_reader
import sysv
from conftest import BUILD, SLOW
from emulators.alarm_board import POLL, PROBE, AlarmBoard
from test_hub import Client, start_hub
from test_recorder import ini_set
from test_statekeeper import Client as StateClient
from test_statekeeper import Msg, state_body

DEVICE = "/dev/ttyS2"
STATE_KEY = 0x9F9F
STATE, REGISTER, UNREGISTER = 1, 3, 4
RSEVENT_KIND = 4
DREP, ALARM = 254, 255
EVENT = 0x8000


def rsconfig(sandbox, **kv):
    for k, v in kv.items():
        ini_set(sandbox, "rsconfig", k, v)


class Keeper:
    """statekeeper as serialalarm sees it: the queue 0x9F9F."""

    def __init__(self):
        self.q = sysv.msgget(STATE_KEY, 0o777 | sysv.IPC_CREAT)

    def recv(self, timeout=5):
        t, body = sysv.msgrcv(self.q, 64, timeout=timeout * SLOW)
        return Msg(t, body)

    def states(self, n, timeout=5):
        out = []
        for _ in range(n):
            m = self.recv(timeout)
            assert (m.type, m.kind) == (STATE, RSEVENT_KIND), m
            out.append((m.state, m.value, m.alarm, m.hold))
        return out

    def empty(self, wait=0.3):
        time.sleep(wait * SLOW)
        return not any(qid == self.q and n for _, qid, n in sysv.queues())

    def tell(self, client_q, state, value, mtype=STATE, kind=0):
        sysv.msgsnd(client_q, mtype, state_body(kind=kind, reply=self.q, state=state, value=value))


class Alarm:
    def __init__(self, sandbox, board=None, keeper=True, hub=True, **config):
        self.sb = sandbox
        rsconfig(sandbox, **config)
        self.hub = start_hub(sandbox, config=None) if hub else None
        self.texts_client = None
        if hub:
            self.texts_client = Client()
            self.texts_client.attach()
            self.texts_client.connect()
        self.keeper = Keeper() if keeper else None
        self.board = board if board is not None else AlarmBoard(sandbox.path(DEVICE))
        self.proc = None
        self.own = None

    def start(self, initial_states=4):
        self.proc = self.sb.start("serialalarm")
        reg = self.keeper.recv(10)
        assert (reg.type, reg.kind) == (REGISTER, RSEVENT_KIND), reg
        self.own = reg.reply
        return self.keeper.states(initial_states)

    def texts(self, n, timeout=10):
        out = []
        for _ in range(n):
            m = self.texts_client.recv(timeout=timeout * SLOW)
            raw = self.texts_client.segment.read(m.offset, m.size)
            out.append((m.stream, bool(m.type & EVENT), raw[:-1].decode()))
        return out

    def outputs(self, value, timeout=5):
        assert self.board.wait(lambda b: b.outputs == value, timeout * SLOW), \
            "board outputs 0x%02x, expected 0x%02x" % (self.board.outputs or 0, value)

    def log(self):
        return self.sb.log_lines("serialalarm")


@pytest.fixture
def alarm(sandbox):
    a = Alarm(sandbox)
    yield a
    a.board.close()


# ------------------------------------------------------------- start-up

@pytest.mark.parametrize("board_kw,polled", [
    ({}, 255),                             # answers at 15 and 255: 255 decides
    ({"answer_broadcast": False}, 15),
    ({"address": 7, "answer_broadcast": False}, 0),  # no answer: address 0
])
def test_probe_then_polls(sandbox, board_kw, polled):
    board = AlarmBoard(sandbox.path(DEVICE), inputs=0b0101, **board_kw)
    a = Alarm(sandbox, board=board)
    initial = a.start()
    answered = polled != 0
    # Inputs from the probe answer, each sent as state 6 + n.
    bits = [1, 0, 1, 0] if answered else [0, 0, 0, 0]
    assert initial == [(6 + n, bits[n], 0, 0) for n in range(4)]
    if answered:
        assert board.wait(lambda b: b.polls() >= 3, 5 * SLOW)
        with board.cond:
            first = list(board.requests[:5])
        expect = [(0, 0), (15, PROBE)] + ([(255, PROBE)] if polled == 255 else [])
        assert first[:len(expect)] == expect
        assert first[len(expect)] == (polled, POLL)
    time.sleep(1.0 * SLOW)
    assert a.proc.poll() is None
    board.close()


def test_lock0_input_active_on_a_zero_bit(sandbox):
    a = Alarm(sandbox, lock0=0, lock1=-1)
    assert a.start() == [(6, 1, 0, 0), (7, 0, 0, 0), (8, 0, 0, 0), (9, 0, 0, 0)]
    a.board.set_input(0, True)
    assert a.keeper.states(1) == [(6, 0, 0, 0)]
    a.board.close()


# ------------------------------------------------------------- inputs

@pytest.mark.parametrize("rec,common,reported,alarm_byte,hold,streams", [
    (1, 0, True, 0, 0, [DREP]),
    (1, 1, True, 1, 0, [DREP, ALARM]),
    (0, 1, True, 1, 1, [DREP, ALARM]),     # the general event only
    (0, 0, False, 0, 0, [DREP]),
])
def test_input_changes(sandbox, rec, common, reported, alarm_byte, hold, streams):
    a = Alarm(sandbox, rec2=rec, common2=common, name2="'Back door'")
    initial = a.start(initial_states=4 if reported else 3)
    assert (8 in [s for s, *_ in initial]) == reported
    for on, word in ((True, "activating"), (False, "deactivating")):
        a.board.set_input(2, on)
        if reported:
            assert a.keeper.states(1) == [(8, int(on), alarm_byte, hold)]
        text = "Back door - " + word
        assert a.texts(len(streams)) == [(s, True, text) for s in streams]
    assert a.keeper.empty()
    a.board.close()


def test_texts_are_data(sandbox):
    marker = sandbox.root / "tmp" / "ran"
    name = "`touch %s`; $(touch %s) \"' %%n%%s" % (marker, marker)
    a = Alarm(sandbox, name0="'%s'" % name.replace("'", ""),
              message_lock_on="'%s %n %d 100%% on'", write_evt=1)
    a.start()
    a.board.set_input(0, True)
    a.keeper.states(1)
    expect = name.replace("'", "") + " %n %d 100% on"
    assert a.texts(1) == [(DREP, True, expect)]
    assert not marker.exists()
    a.board.close()


def test_no_texts_without_write_evt(sandbox):
    a = Alarm(sandbox, write_evt=0)
    a.start()
    a.board.set_input(3, True)
    assert a.keeper.states(1) == [(9, 1, 0, 0)]
    a.texts_client.expect_nothing(1.0 * SLOW)
    a.board.close()


# ------------------------------------------------------------- a bad line

def test_lost_damaged_and_split_replies_do_not_stop_polling(alarm):
    alarm.start()
    b = alarm.board
    for fault in ("drop_replies", "corrupt_replies", "split_replies"):
        for on in (True, False):
            with b.cond:
                setattr(b, fault, 4)
                polls = sum(1 for _, d in b.requests if d == POLL)
            b.set_input(1, on)
            assert alarm.keeper.states(1, timeout=10) == [(7, int(on), 0, 0)], fault
            if fault != "split_replies":
                # Every unanswered poll was sent again.
                assert b.polls() >= polls + 5, fault
            alarm.texts(1)
    assert alarm.keeper.empty()


def test_noise_and_broken_packets(alarm):
    alarm.start()
    b = alarm.board
    rnd = os.urandom(4000)
    # Packets of the wrong length and checksum, then plain noise at full speed.
    for junk in (b"\x0f\x13", b"\x0f\x13\x23", b"\xff\x1f", b"\x0f", rnd):
        b.noise(junk)
    b.set_input(0, True)
    states = alarm.keeper.states(1, timeout=15)
    # The noise may pass for one status packet with other inputs: the last
    # word is the board's own.
    while states[-1] != (6, 1, 0, 0):
        states += alarm.keeper.states(1, timeout=15)
    assert alarm.proc.poll() is None


def test_port_disappears_and_returns(alarm):
    alarm.start()
    alarm.keeper.tell(alarm.own, 16, 1)
    alarm.outputs(0x01)
    alarm.board.unplug()
    alarm.sb.wait_log("serialalarm", "Can't read device: %s" % DEVICE)
    alarm.board.set_input(2, True)
    alarm.board.plug()
    alarm.sb.wait_log("serialalarm", "Device %s opened again" % DEVICE)
    # The outputs are shown again and the input that changed meanwhile is seen.
    alarm.outputs(0x01)
    assert alarm.keeper.states(1, timeout=10) == [(8, 1, 0, 0)]
    assert alarm.proc.poll() is None


# ------------------------------------------------------------- outputs

def test_outputs_follow_recording_states(sandbox):
    a = Alarm(sandbox, on_common_event=1)
    a.start()
    for state, value, outputs in [(17, 1, 0x02), (19, 1, 0x0A), (20, 1, 0x3A), (17, 0, 0x38),
                                  (20, 0, 0x08), (19, 0, 0x00)]:
        a.keeper.tell(a.own, state, value)
        a.outputs(outputs)
        assert a.board.outputs_seen[-1] == outputs
    n = len(a.board.outputs_seen)
    a.keeper.tell(a.own, 21, 1)   # the schedule is not shown
    a.keeper.tell(a.own, 5, 1)
    a.sb.wait_log("serialalarm", "statekeeper is crazy, not SAVER identifier (5)")
    assert len(a.board.outputs_seen) == n
    a.board.close()


def test_general_event_not_shown_unless_asked(alarm):
    alarm.start()
    alarm.keeper.tell(alarm.own, 18, 1)
    alarm.outputs(0x04)
    n = len(alarm.board.outputs_seen)
    alarm.keeper.tell(alarm.own, 20, 1)
    alarm.keeper.tell(alarm.own, 16, 1)
    alarm.outputs(0x05)
    assert alarm.board.outputs_seen[n:] == [0x05]


# ------------------------------------------------------------- stopping

@pytest.mark.parametrize("sig", [signal.SIGHUP, signal.SIGTERM, signal.SIGINT, signal.SIGQUIT,
                                 signal.SIGSEGV])
def test_stop_on_signal(sandbox, sig):
    a = Alarm(sandbox, common3=1)
    a.start()
    a.board.set_input(1, True)
    a.keeper.states(1)
    a.keeper.tell(a.own, 16, 1)
    a.outputs(0x01)
    assert a.sb.stop(a.proc, sig) == 0
    assert a.keeper.states(4) == [(6, 0, 0, 0), (7, 0, 0, 0), (8, 0, 0, 0), (9, 0, 1, 0)]
    m = a.keeper.recv()
    assert (m.type, m.reply) == (UNREGISTER, a.own)
    a.outputs(0x00)
    assert a.own not in [qid for _, qid, _ in sysv.queues()]
    a.board.close()


def test_statekeeper_stopping_ends_it(alarm):
    alarm.start()
    alarm.keeper.tell(alarm.own, 0, 0, mtype=UNREGISTER)
    assert alarm.proc.wait(10 * SLOW) == 0
    assert alarm.keeper.empty()
    assert alarm.own not in [qid for _, qid, _ in sysv.queues()]


@pytest.mark.parametrize("what,line", [
    ("config", "Can't read config"),
    ("device", "Can't open device: /dev/ttyS2"),
    ("keeper", "Can't get state_id"),
])
def test_start_failures(sandbox, what, line):
    board = None
    if what == "config":
        sandbox.path("/etc/streams.ini").unlink()
    if what != "device":
        board = AlarmBoard(sandbox.path(DEVICE))
    r = sandbox.run(["serialalarm"], timeout=10)
    assert r.returncode == 255
    assert line in sandbox.log_lines("serialalarm")
    if board:
        board.close()


# ------------------------------------------------------------- the whole path

PRODUCER = BUILD / "tests" / "rec_producer"


@pytest.mark.skipif(not PRODUCER.exists(), reason="rec_producer not built")
def test_inputs_recorded_and_outputs_follow_the_recorder(sandbox):
    """memhub, statekeeper, a recorder on event-only recording and a video
    producer: input 0 makes camera 0 record, the board shows it, the alarm
    texts are in the archive."""
    ini_set(sandbox, "common", "gop", 10)
    ini_set(sandbox, "stream_0", "rmove", 1)
    ini_set(sandbox, "stream_0", "dtime", 10)
    rsconfig(sandbox, common0=1)
    start_hub(sandbox, config=None)
    sandbox.start("statekeeper")
    sandbox.wait_for(lambda: any(k == STATE_KEY for k, _, _ in sysv.queues()), what="statekeeper")
    recorder = sandbox.start("recorder")
    sandbox.wait_for(lambda: any(l.startswith("Maximum capture")
                                 for l in sandbox.log_lines("recorder")), what="recorder")
    producer = subprocess.Popen([str(PRODUCER), "--video", "1", "--seconds", "60", "--fps", "25"],
                                env=sandbox.env, stdout=subprocess.DEVNULL)
    sandbox.procs.append(producer)
    keeper_q = [qid for k, qid, _ in sysv.queues() if k == STATE_KEY][0]
    saver = StateClient(keeper_q)
    saver.register(0)  # a recorder's view of statekeeper
    board = AlarmBoard(sandbox.path(DEVICE))
    alarm = sandbox.start("serialalarm")
    assert board.wait(lambda b: b.polls() >= 2, 10 * SLOW)
    time.sleep(2 * SLOW)
    while not saver.empty():
        saver.recv()
    board.set_input(0, True)
    # Recorders hear of the input from statekeeper (an alarm with common0).
    m = saver.recv(timeout=10 * SLOW)
    while m.state != 6:
        m = saver.recv(timeout=10 * SLOW)
    assert (m.kind, m.value, m.alarm, m.hold) == (RSEVENT_KIND, 1, 1, 0)
    # The recorder records camera 0 and says so; the board shows it, with
    # the general event when asked for.
    assert board.wait(lambda b: b.outputs is not None and b.outputs & 0x01, 20 * SLOW)
    time.sleep(1.5 * SLOW)
    board.set_input(0, False)
    assert board.wait(lambda b: b.outputs is not None and not b.outputs & 0x01, 30 * SLOW)
    assert sandbox.stop(alarm) == 0
    time.sleep(2 * SLOW)
    producer.terminate()
    producer.wait(10)
    assert sandbox.stop(recorder) == 0
    folder = sandbox.path("/mnt/disc/videodata/")
    texts = []
    for s in archive_reader.check_folder(folder):
        for g in s.groups:
            texts += [(st, t) for st in (DREP, ALARM) for t in g.texts(st)]
    assert (DREP, b"Switch 0 - activating") in texts
    assert (ALARM, b"Switch 0 - activating") in texts
    assert (DREP, b"Switch 0 - deactivating") in texts
    board.close()
