"""gpsread against memhub, with an emulated GPS receiver on a pseudo-terminal.

The receiver (tests/emulators/gps_receiver.py) sits on the master side of a
terminal linked at the sandbox's /dev/usb/tts/0; its line is garbled unless
gpsread sets raw mode at the configured speed. A hub consumer of the test
sees every text gpsread publishes: raw sentences on the data stream (133),
position lines on the text stream (132), fix texts as alarms on stream 255.
"""
import os
import signal
import subprocess
import time

import pytest

from conftest import SLOW
from emulators.gps_receiver import GpsReceiver, gga, gsv, rmc, sentence
from test_hub import Client, start_hub
from test_recorder import ini_set

PORT = "/dev/usb/tts/0"
TEXT, DATA, ALARM = 132, 133, 255
EVENT = 0x8000
FIX = rmc(fix=True, lat=48.1173, lon=11.5167, speed=22.4, course=84.4)
NOFIX = rmc(fix=False)
POSITION = "lat:4807.0380 lon:01131.0020 speed:022.4 dir:084.4"


class Gps:
    def __init__(self, sandbox, settings=None, receiver=True, baud=4800, start=True):
        self.sb = sandbox
        for k, v in (settings or {}).items():
            ini_set(sandbox, "gps", k, v)
        start_hub(sandbox, config=None)
        self.c = Client()
        self.c.attach()
        self.c.connect()
        self.rx = GpsReceiver(sandbox.path(PORT), baud) if receiver else None
        self.err_path = sandbox.logdir / "gpsread.err"
        self.proc = None
        if start:
            self.start()

    def start(self, wait_open=True):
        self.proc = self.sb.start("gpsread", stderr=open(self.err_path, "wb"))
        if wait_open:
            self.sb.wait_log("gpsread", "Port baud = %d" % self.baud())
        return self.proc

    def baud(self):
        for line in self.sb.path("/etc/streams.ini").read_text().splitlines():
            if line.replace(" ", "").startswith("port_baud="):
                v = int(line.split("=")[1])
                return v if v in (2400, 4800, 9600, 19200, 38400) else 4800
        return 4800

    def stderr(self):
        return self.err_path.read_text().splitlines()

    def log(self):
        return self.sb.log_lines("gpsread")

    def send(self, *bodies, bad=False):
        for b in bodies:
            self.rx.send_sentence(b, bad)

    def texts(self, n, timeout=5):
        """The next n published texts as (stream, alarm, text)."""
        out = []
        for _ in range(n):
            m = self.c.recv(timeout=timeout * SLOW)
            raw = self.c.segment.read(m.offset, m.size)
            assert raw.endswith(b"\0"), raw
            out.append((m.stream, bool(m.type & EVENT), raw[:-1].decode("latin-1")))
        return out

    def nothing_more(self, wait=0.5):
        self.c.expect_nothing(wait * SLOW)


@pytest.fixture
def gps(sandbox):
    g = Gps(sandbox)
    yield g
    g.rx.close()


def s(body, bad=False):
    return sentence(body, bad).decode("latin-1")


def test_fix_gained_and_lost(gps):
    gps.send(FIX)
    assert gps.texts(3) == [(DATA, False, s(FIX)), (TEXT, False, POSITION),
                            (ALARM, True, "Satellites signal on")]
    gps.send(FIX)  # the fix holds: no second alarm
    assert gps.texts(2) == [(DATA, False, s(FIX)), (TEXT, False, POSITION)]
    gps.send(NOFIX)
    assert gps.texts(3) == [(DATA, False, s(NOFIX)), (TEXT, False, "No satellites signal"),
                            (ALARM, True, "Satellites signal off")]
    gps.send(NOFIX)
    assert gps.texts(2) == [(DATA, False, s(NOFIX)), (TEXT, False, "No satellites signal")]
    gps.nothing_more()


def test_bad_checksum_is_kept_raw_but_not_read(gps):
    gps.send(FIX, bad=True)
    gps.send(gsv(9), bad=True)
    assert gps.texts(2) == [(DATA, False, s(FIX, True)), (DATA, False, s(gsv(9), True))]
    gps.nothing_more()
    assert not gps.sb.path("/tmp/gpssattelits.txt").exists()
    # Sentences of other kinds are published raw and otherwise left alone.
    gps.send(gga())
    assert gps.texts(1) == [(DATA, False, s(gga()))]
    gps.nothing_more()


@pytest.mark.parametrize("body,count", [
    (gsv(11, 1, 3), "11\n"),
    ("GPGSV,1,1,", "0\n"),
    ("GPGSV,1,1", "0\n"),
])
def test_satellites_file(gps, body, count):
    gps.send(body)
    gps.texts(1)
    f = gps.sb.path("/tmp/gpssattelits.txt")
    gps.sb.wait_for(lambda: f.exists() and f.read_text() == count, what="satellites file")


def test_sentences_of_every_length(gps):
    """Whatever fits the 4096-byte buffer comes out whole; a longer sentence
    is dropped whole and never wraps into the next one."""
    fits = [0, 1, 80, 1000, 4092]  # '$' + body + CR LF + NUL
    for n in fits + [4093, 5000, 12000]:
        tail = "GPRMC,FAKE" if n > 4092 else ""
        gps.rx.send(("$" + "P" * n + tail + "\r\n").encode())
        time.sleep(0.01)
    gps.send(FIX)
    got = gps.texts(len(fits) + 3)
    assert [t for _, _, t in got[:len(fits)]] == ["$" + "P" * n + "\r\n" for n in fits]
    assert got[len(fits):] == [(DATA, False, s(FIX)), (TEXT, False, POSITION),
                               (ALARM, True, "Satellites signal on")]
    gps.nothing_more()


def test_garbage_at_full_speed(sandbox):
    g = Gps(sandbox, {"data_report": 0})
    rnd = bytearray(os.urandom(300_000))
    sent, deadline = 0, time.monotonic() + 30 * SLOW
    while sent < len(rnd) and time.monotonic() < deadline:
        sent += g.rx.send(bytes(rnd[sent:sent + 4096])) or 0
        if sent < len(rnd):
            time.sleep(0.001)
    assert sent == len(rnd)
    g.send(FIX)
    # Random bytes never make a checked RMC sentence: the first position is ours.
    assert g.texts(2, timeout=20) == [(TEXT, False, POSITION), (ALARM, True, "Satellites signal on")]
    assert g.proc.poll() is None
    g.rx.close()


def test_unplugged_receiver_and_its_return(gps):
    gps.send(FIX)
    gps.texts(3)
    t0 = time.monotonic()
    gps.rx.unplug()
    gps.sb.wait_log("gpsread", "GPS device %s not available" % PORT, timeout=5)
    gps.sb.wait_log("gpsread", "Close %s - OK" % PORT)
    assert time.monotonic() - t0 < 4 * SLOW
    time.sleep(1)
    gps.rx.plug()
    # The next attempt comes 10 s after the last one ended.
    gps.sb.wait_log("gpsread", "Open %s - OK" % PORT, count=2, timeout=15)
    gps.sb.wait_log("gpsread", "Port baud = 4800", count=2)
    gps.send(FIX)
    # The fix was never lost: no new alarm, only the data and the position.
    assert gps.texts(2) == [(DATA, False, s(FIX)), (TEXT, False, POSITION)]
    assert gps.proc.poll() is None


def test_missing_receiver_is_waited_for(sandbox):
    g = Gps(sandbox, receiver=False, start=False)
    g.start(wait_open=False)
    time.sleep(1.5 * SLOW)
    assert "Try to open %s..." % PORT not in g.log()
    g.rx = GpsReceiver(sandbox.path(PORT))
    sandbox.wait_log("gpsread", "Open %s - OK" % PORT, timeout=15)
    sandbox.wait_log("gpsread", "Port baud = 4800")
    g.send(FIX)
    assert len(g.texts(3)) == 3
    g.rx.close()


@pytest.mark.parametrize("setting,line_ok", [(9600, True), (4800, False), (1234, False)])
def test_line_speed(sandbox, setting, line_ok):
    """A receiver at 9600 baud: read when gpsread is set to 9600, garbled
    otherwise (an unknown rate falls back to 4800)."""
    g = Gps(sandbox, {"port_baud": setting}, baud=9600)
    assert g.rx.line_ok() == line_ok
    g.send(FIX)
    if line_ok:
        assert [t[0] for t in g.texts(3)] == [DATA, TEXT, ALARM]
    else:
        g.nothing_more(1.0)
    g.rx.close()


def test_clock_set_from_gps_time(sandbox):
    g = Gps(sandbox, {"check_time": 1, "time_inaccuracy": 300, "text_report": 0,
                      "data_report": 0})
    calls = sandbox.path("/var/log/standins.log")
    g.send(rmc(when=time.time() + 100))  # within the tolerance
    assert g.texts(1) == [(ALARM, True, "Satellites signal on")]
    when = int(time.time()) + 7200
    g.send(rmc(when=when))
    expected = "gpstimesync.sh " + time.strftime("%d/%m/%Y %H:%M:%S", time.gmtime(when))
    sandbox.wait_for(lambda: calls.exists() and expected in calls.read_text().splitlines(),
                     what="gpstimesync.sh call")
    # Without a fix the time is not trusted.
    g.send(rmc(when=when + 100000, fix=False))
    g.texts(1)
    lines = calls.read_text().splitlines()
    assert [x for x in lines if x.startswith("gpstimesync.sh")] == [expected]
    g.rx.close()


def test_a_corrected_gps_time_sets_the_clock_at_once(sandbox):
    """A first fix with a stale date, the right time half a second later:
    both go to the script. A reading that only repeats the last one given
    (the script could not set the clock) waits for the pause."""
    g = Gps(sandbox, {"check_time": 1, "time_inaccuracy": 300, "text_report": 0,
                      "data_report": 0})
    calls = sandbox.path("/var/log/standins.log")

    def script_calls():
        lines = calls.read_text().splitlines() if calls.exists() else []
        return [x for x in lines if x.startswith("gpstimesync.sh")]

    def arg(when):
        return "gpstimesync.sh " + time.strftime("%d/%m/%Y %H:%M:%S", time.gmtime(when))

    stale = int(time.mktime((2019, 3, 23, 12, 0, 0, 0, 0, 0)))
    right = int(time.time()) + 7200  # the sandbox's clock stands for one that is off
    g.send(rmc(when=stale))
    assert g.texts(1) == [(ALARM, True, "Satellites signal on")]
    time.sleep(0.5)
    g.send(rmc(when=right + 1))
    sandbox.wait_for(lambda: len(script_calls()) == 2, what="second gpstimesync.sh call")
    assert script_calls() == [arg(stale), arg(right + 1)]
    time.sleep(1)
    g.send(rmc(when=right + 2), NOFIX)  # the same time again; the fix lost marks the end
    g.texts(1)
    assert script_calls() == [arg(stale), arg(right + 1)]
    g.rx.close()


def test_configured_texts_are_not_formats(sandbox):
    g = Gps(sandbox, {"signal_on_msg": "'fix %s%n%d'", "latitude_msg": "'%s'",
                      "no_signal_msg": "'none %x'"})
    g.send(FIX, NOFIX)
    got = [t for _, _, t in g.texts(6)]
    assert got[1] == POSITION.replace("lat:", "%s")
    assert got[2] == "fix %s%n%d"
    assert got[4] == "none %x"
    g.rx.close()


def test_data_stream_needs_its_stream_on(sandbox):
    ini_set(sandbox, "stream_133", "ON", 0)
    g = Gps(sandbox)
    g.send(FIX)
    assert g.texts(2) == [(TEXT, False, POSITION), (ALARM, True, "Satellites signal on")]
    g.nothing_more()
    g.rx.close()


def test_missing_settings_are_named_with_their_defaults(sandbox):
    ini = sandbox.path("/etc/streams.ini")
    text = ini.read_text()
    start = text.index("[ gps ]")
    end = text.index("[", start + 1)
    ini.write_text(text[:start] + "[ gps ]\nport_name = '/dev/usb/tts/0'\n" + text[end:])
    g = Gps(sandbox)
    err = g.stderr()
    assert err[0] == "gpsread v1.2"
    for line in ["Can't get check_time from /etc/streams.ini. Use default: 0",
                 "Can't get time_inaccuracy from /etc/streams.ini. Use default: 300",
                 "Can't get text_report from /etc/streams.ini. Use default: 0",
                 "Can't get text_stream from /etc/streams.ini. Use default: 132",
                 "Can't get data_stream from /etc/streams.ini. Use default: 133",
                 "Can't get signal_on_msg from /etc/streams.ini. Use default: Satellites signal on",
                 "Can't get longitude_msg from /etc/streams.ini. Use default: lon:"]:
        assert line in err
    g.send(FIX)
    assert g.texts(2) == [(DATA, False, s(FIX)), (ALARM, True, "Satellites signal on")]
    g.rx.close()


def test_start_refusals(sandbox):
    ini_set(sandbox, "gps", "gps_protocol", "'SIRF'")
    r = sandbox.run(["gpsread"], timeout=10)
    assert r.returncode != 0
    assert "Unknown gps protocol" in sandbox.log_lines("gpsread")
    sandbox.path("/etc/streams.ini").unlink()
    p = sandbox.start("gpsread", stderr=subprocess.PIPE)
    time.sleep(0.5 * SLOW)
    assert sandbox.stop(p) == 0
    assert b"Can't open /etc/streams.ini" in p.stderr.read()


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT])
def test_signals_stop(gps, sig):
    assert gps.sb.stop(gps.proc, sig) == 0
    assert gps.log()[-1] == "Receive a signal: %d" % sig
    assert "Close %s - OK" % PORT in gps.log()


def test_hub_gone_ends_the_attempt(gps, sandbox):
    gps.send(FIX)
    gps.texts(3)
    hub = [p for p in sandbox.procs if "memhub" in p.args[0]][0]
    sandbox.stop(hub)
    gps.send(FIX)
    sandbox.wait_log("gpsread", "Close %s - OK" % PORT)
    assert "Can't access to shared manager" in gps.log()
    assert gps.proc.poll() is None


def test_port_that_cannot_be_opened(sandbox):
    import socket
    g = Gps(sandbox, receiver=False, start=False)
    path = sandbox.path(PORT)
    path.parent.mkdir(parents=True, exist_ok=True)
    sock = socket.socket(socket.AF_UNIX)
    sock.bind(str(path))  # there, but no device: open() fails
    g.start(wait_open=False)
    sandbox.wait_log("gpsread", "Open %s error: No such device or address" % PORT)
    assert g.proc.poll() is None
    sock.close()


def test_satellites_file_that_cannot_be_written(gps):
    gps.sb.path("/tmp/gpssattelits.txt").mkdir()
    gps.send(gsv(5))
    gps.texts(1)
    gps.sb.wait_log("gpsread", "Open file /tmp/gpssattelits.txt error: Is a directory")
    gps.send(FIX)  # reading goes on
    assert len(gps.texts(3)) == 3
