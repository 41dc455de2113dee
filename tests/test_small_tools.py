"""The small tools in a sandbox root: arcspan on archive folders with foreign
and cut-short files, clocktool around summer time (the clock is only ever
handed to the root's setclock stand-in), dogctl and dogstart as seen in the
watchdog simulator's file, camtune as seen in the I2C simulator's files."""
import calendar
import re
import shutil
import struct
import subprocess
import time

import pytest

from conftest import BUILD, SOURCE

TOOLS = ["arcspan", "clocktool", "dogctl", "dogstart", "camtune"]
pytestmark = pytest.mark.skipif(
    not all((BUILD / "bin" / t).exists() for t in TOOLS), reason="small tools not built")

SAMPLE = BUILD / "tests" / "archive_sample"
FIXTURES = SOURCE / "tests" / "fixtures" / "archive"
ARCHIVE = "/mnt/disc/videodata/"
# Central European time: summer time from the last Sunday of March, 02:00,
# to the last Sunday of October, 03:00.
CET = "CET-1CEST,M3.5.0,M10.5.0/3"


def run(sandbox, *args):
    r = sandbox.run([str(a) for a in args], timeout=20)
    return r.returncode, r.stdout.decode(errors="replace")


def set_zone(sandbox, zone):
    sandbox.path("/etc/TZ").write_text(zone + "\n")


def local_text(t, zone, fmt):
    """t formatted as in zone, by the host's date (not by our code)."""
    return subprocess.run(["date", "-d", f"@{t}", f"+{fmt}"], capture_output=True, text=True,
                          env={"TZ": zone}, check=True).stdout.rstrip("\n")


SPAN_FMT = "%H:%M:%S %d/%m/%Y"


# --------------------------------------------------------------------------- arcspan

def index_bytes(times, tail=b""):
    return b"".join(bytes([0, 6, 0, 0]) + struct.pack("<I", t) + bytes(16) for t in times) + tail


def archive(sandbox):
    folder = sandbox.path(ARCHIVE)
    folder.mkdir(parents=True, exist_ok=True)
    return folder


def span(sandbox, *extra):
    return run(sandbox, "arcspan", "-b", "", "-e", "", "-d", ARCHIVE, *extra)


def span_lines(oldest, newest, zone="UTC0"):
    return f"{local_text(oldest, zone, SPAN_FMT)}\n{local_text(newest, zone, SPAN_FMT)}\n"


def test_arcspan_reads_only_index_names_and_whole_records(sandbox):
    folder = archive(sandbox)
    # The committed set (groups at 1700000000, ...02, ...04) and a later one.
    for f in (FIXTURES / "good").iterdir():
        shutil.copy(f, folder / f.name)
    (folder / "00000002.id3").write_bytes(index_bytes([1700000100, 1700000200]))
    # Foreign names with times that would widen the span if they were read.
    for name in ("00000001.id3.bak", "x0000001.id3", "0000003.id3", "000000004.id3",
                 "00000005 (copy).id3", "00000006.ID3", "notes.id3"):
        (folder / name).write_bytes(index_bytes([1000, 4000000000]))
    # A folder under an index name is no index file.
    (folder / "00000007.id3").mkdir()
    code, out = span(sandbox)
    assert code == 0
    assert out == span_lines(1700000000, 1700000200)


@pytest.mark.parametrize("tail,what", [
    (b"\x00\x06\x00\x00\xff\xff\xff\xff\x00", "a record cut after its time"),
    (b"\x00\x06\x00\x00\xff\xff", "a record cut inside its time"),
    (bytes(23), "23 bytes of a record"),
])
def test_arcspan_newest_is_the_last_whole_record(sandbox, tail, what):
    folder = archive(sandbox)
    (folder / "00000001.id3").write_bytes(index_bytes([1700000000, 1700000300], tail))
    code, out = span(sandbox)
    assert (code, out) == (0, span_lines(1700000000, 1700000300)), what


def test_arcspan_sets_of_the_test_kit_and_damaged_fixtures(sandbox):
    if not SAMPLE.exists():
        pytest.skip("archive_sample not built")
    folder = archive(sandbox)
    # 12 groups 3 s apart from 1800000000, and a set past 2038.
    subprocess.run([str(SAMPLE), str(folder), "0x10", "-t", "1800000000"], check=True)
    subprocess.run([str(SAMPLE), str(folder), "0x11", "-t", "2147483640", "-g", "5"], check=True)
    # A set whose index is ahead of its data still names its groups' times.
    for f in (FIXTURES / "index_past_the_data").iterdir():
        shutil.copy(f, folder / f.name)
    code, out = span(sandbox)
    assert (code, out) == (0, span_lines(1700000000, 2147483640 + 4 * 3))


def now_between(out_line, before, after, zone="UTC0", fmt=SPAN_FMT):
    return out_line in {local_text(t, zone, fmt) for t in range(before, after + 1)}


@pytest.mark.parametrize("setup", ["empty", "missing", "index_shorter_than_a_record",
                                   "first_record_in_the_future"])
def test_arcspan_falls_back_to_the_current_time(sandbox, setup):
    folder = archive(sandbox)
    future = int(time.time()) + 86400 * 400
    if setup == "missing":
        shutil.rmtree(folder)
    elif setup == "index_shorter_than_a_record":
        (folder / "00000001.id3").write_bytes(bytes(23))
    elif setup == "first_record_in_the_future":
        (folder / "00000001.id3").write_bytes(index_bytes([future, future + 10]))
    before = int(time.time())
    code, out = span(sandbox)
    after = int(time.time())
    assert code == 0
    oldest, newest = out.splitlines()
    assert now_between(oldest, before, after), out
    if setup == "first_record_in_the_future":
        assert newest == local_text(future + 10, "UTC0", SPAN_FMT)
    else:
        assert now_between(newest, before, after), out


def test_arcspan_texts_zone_and_verbose_listing(sandbox):
    folder = archive(sandbox)
    set_zone(sandbox, CET)
    winter, summer = 1767265200, 1782900000  # 2026-01-01 11:00, 2026-07-01 10:00 UTC
    (folder / "00000001.id3").write_bytes(index_bytes([winter, winter + 60]))
    (folder / "00000002.id3").write_bytes(index_bytes([summer - 60, summer]))
    code, out = run(sandbox, "arcspan", "-b", "from ", "-e", "to ")
    assert (code, out) == (0, "from 12:00:00 01/01/2026\nto 12:00:00 01/07/2026\n")
    code, out = run(sandbox, "arcspan", "-u", "-e", "")
    assert (code, out) == (0, "10:00:00 01/07/2026\n")
    # The texts are printed as they are, never read as a format.
    code, out = run(sandbox, "arcspan", "-u", "-e", "%s%n%d ")
    assert (code, out) == (0, "%s%n%d 10:00:00 01/07/2026\n")
    code, out = run(sandbox, "arcspan", "-v", "-d", "/mnt/disc/videodata")
    assert code == 0
    assert out == ("/mnt/disc/videodata/00000001.id3:\n"
                   "\tmin: 12:00:00 01/01/2026 !\n"
                   "\tmax: 12:01:00 01/01/2026 !\n"
                   "/mnt/disc/videodata/00000002.id3:\n"
                   "\tmin: 11:59:00 01/07/2026\n"
                   "\tmax: 12:00:00 01/07/2026 !\n"
                   "--- Total: ---\n"
                   "\tmin: 12:00:00 01/01/2026\n"
                   "\tmax: 12:00:00 01/07/2026\n\n")


def test_arcspan_wrong_option_and_missing_zone(sandbox):
    folder = archive(sandbox)
    (folder / "00000001.id3").write_bytes(index_bytes([1700000000]))
    sandbox.path("/etc/TZ").unlink()
    # As the setup service runs it, from the root's /bin.
    code, out = run(sandbox, sandbox.path("/bin/arcspan"), "-x", "-b", "", "-e", "")
    assert code == 0
    lines = out.splitlines()
    assert lines[0].endswith("arcspan [-b <begin string>] [-d <dir>] [-e <end string>] [-u] [-v]")
    assert lines[1] == "Error: Can't open time zone info /etc/TZ"
    assert lines[2:] == [local_text(1700000000, "UTC0", SPAN_FMT)] * 2


# --------------------------------------------------------------------------- clocktool

def calls(sandbox, name):
    log = sandbox.path("/var/log/standins.log")
    lines = log.read_text().splitlines() if log.exists() else []
    return [line.split()[1:] for line in lines if line.split()[:1] == [name]]


# text, extra options, the second the clock is set to. The zone is central
# European time; the sandbox's clock is whatever the host's is, so one of the
# two halves of the year is always the other half.
SETS = [
    ("01/01/2026 12:00:00", [], 1767265200),
    ("29/03/2026 12:00:00", [], 1774778400),  # summer time, its first day
    ("01/07/2026 12:00:00", [], 1782900000),
    ("25/10/2026 02:30:00", [], 1792891800),  # the hour that comes twice: standard time
    ("25/10/2026 03:00:00", [], 1792893600),
    ("01/07/2026 12:00:00", ["-o", "-3600"], 1782900000 - 3600),
    ("01/07/2026 12:00:00", ["-o", "+90"], 1782900000 + 90),
    ("01/07/2026 12:00:00", ["-u"], 1782907200),
    ("20380119041408", ["-f", "%Y%m%d%H%M%S"], 2147483648),
    ("2038-01-19 03:14:08", ["-u", "-f", "%Y-%m-%d %H:%M:%S"], 2147483648),
]


@pytest.mark.parametrize("text,opts,second", SETS, ids=[f"{s[0]} {' '.join(s[1])}" for s in SETS])
def test_clocktool_sets_the_second_the_text_names(sandbox, text, opts, second):
    set_zone(sandbox, CET)
    code, out = run(sandbox, "clocktool", "-s", text, *opts)
    assert (code, out) == (0, "")
    assert calls(sandbox, "setclock") == [[str(second)]]


# options, message (%s: the program as started)
REFUSED = [
    (["-s", ""], "Unknown time to set! See %s -h\n"),
    (["-s", "2026-07-01 12:00:00"], "Incorrect format! See %s -h\n"),
    (["-s", "01/07/2026 12:00:00 or so"], "Incorrect format! See %s -h\n"),
    (["-s", "01/13/2026 12:00:00"], "Incorrect format! See %s -h\n"),
    (["-s", "31/02/2026 12:00:00"], "Impossible time to set! See %s -h\n"),
    (["-s", "29/03/2026 02:30:00"], "Impossible time to set! See %s -h\n"),  # skipped hour
    (["-s", "01/01/1970 00:30:00", "-o", "-3600"], "Impossible time to set! See %s -h\n"),
    (["-s", "01/07/2026 12:00:00", "-o", "an hour"], "Incorrect offset! See %s -h\n"),
    (["-g", "-f", ""], "Incorrect format! See %s -h\n"),
]


@pytest.mark.parametrize("opts,message", REFUSED, ids=[" ".join(r[0]) for r in REFUSED])
def test_clocktool_refuses_what_names_no_time(sandbox, opts, message):
    set_zone(sandbox, CET)
    prog = sandbox.bin("clocktool")
    code, out = run(sandbox, prog, *opts)
    assert (code, out) == (255, message % prog)
    assert calls(sandbox, "setclock") == []


def test_clocktool_without_its_clock_command_fails(sandbox):
    sandbox.path("/sbin/setclock").unlink()
    code, out = run(sandbox, "clocktool", "-s", "01/07/2026 12:00:00")
    assert code == 255
    assert out.startswith("Error: Can't set the clock (")


@pytest.mark.parametrize("opts,zone,fmt", [
    ([], CET, "%d/%m/%Y %H:%M:%S"),
    (["-f", "%Y%m%d%H%M%S"], CET, "%Y%m%d%H%M%S"),
    (["-g", "-u", "-f", "%H:%M:%S %Z"], "UTC0", "%H:%M:%S GMT"),
])
def test_clocktool_prints_the_time(sandbox, opts, zone, fmt):
    set_zone(sandbox, CET)
    before = int(time.time())
    code, out = run(sandbox, "clocktool", *opts)
    after = int(time.time())
    assert code == 0
    assert out.endswith("\n") and now_between(out[:-1], before, after, zone, fmt), out


def test_clocktool_help_and_missing_zone(sandbox):
    prog = sandbox.bin("clocktool")
    code, out = run(sandbox, prog, "-h")
    assert code == 255
    assert out == (f'Usage: {prog} [-g | -s "<time>"] [-f "<format>"]\n'
                   "Options:\n"
                   "\t-g\t\tGet local time\n"
                   '\t-s "<time>"\tSet local time\n'
                   '\t-f "<format>"\tUse time in format(see man strftime (2)).\n'
                   '\t\t\tDefault: "%d/%m/%Y %H:%M:%S"\n'
                   "\t-u\t\tUse UTC time. Default: use local time\n"
                   "\t-o <sec>\tAdd offset time in seconds\n"
                   "\t-h\t\tHelp\n")
    sandbox.path("/etc/TZ").unlink()
    code, out = run(sandbox, prog, "-f", "%Y")
    assert code == 0
    assert out.splitlines()[0] == "Error: Can't open time zone info /etc/TZ"
    assert re.fullmatch(r"\d{4}", out.splitlines()[1])
    code, out = run(sandbox, prog, "-u", "-s", "01/07/2026 12:00:00")
    assert (code, out) == (0, "")
    assert calls(sandbox, "setclock") == [["1782907200"]]


# --------------------------------------------------------------------------- dogctl, dogstart

def watchdog_requests(sandbox):
    """The requests in the simulator's file, without their times."""
    rtc = sandbox.path("/dev/rtc")
    if not rtc.exists():
        return None
    return [line.split(" ", 1)[1] for line in rtc.read_text().splitlines()]


ON = lambda s: ["open", f"settimeout {s}", "setoptions 2", "close"]  # noqa: E731
OFF = ["open", "setoptions 1", "close"]
DOG_USAGE = "usage: %s <val1> [val2]\n val1 - start/stop wd (1/0)\n val2 - sec's (default 120)\n"

# program and arguments, status, output (%s: the program), requests (None: no device opened)
DOGS = [
    (["dogctl", "1", "600"], 0, "WD enabled\n", ON(600)),
    (["dogctl", "1"], 0, "WD enabled\n", ON(120)),
    (["dogctl", "10", "30"], 0, "WD enabled\n", ON(30)),
    (["dogctl", "0"], 0, "", OFF),
    (["dogctl", "off", "600"], 0, "", OFF),
    (["dogctl"], 255, DOG_USAGE, None),
    (["dogctl", "1", "ten"], 255, DOG_USAGE, None),
    (["dogctl", "1", "0"], 255, DOG_USAGE, None),
    (["dogctl", "1", "-5"], 255, DOG_USAGE, None),
    (["dogstart"], 0, "WD enabled\n", ON(180)),
    (["dogstart", "45"], 0, "WD enabled\n", ON(45)),
    (["dogstart", "0"], 1, "usage: %s [seconds]\n", None),
    (["dogstart", "1m"], 1, "usage: %s [seconds]\n", None),
]


@pytest.mark.parametrize("argv,status,out,requests", DOGS, ids=[" ".join(d[0]) for d in DOGS])
def test_watchdog_tools(sandbox, argv, status, out, requests):
    rtc = sandbox.path("/dev/rtc")
    if rtc.exists():
        rtc.unlink()
    prog = sandbox.bin(argv[0])
    code, text = run(sandbox, prog, *argv[1:])
    assert (code, text) == (status, out.replace("%s", prog))
    assert watchdog_requests(sandbox) == requests


@pytest.mark.parametrize("argv,status", [(["dogctl", "1"], 0), (["dogctl", "0"], 0),
                                         (["dogstart"], 1)])
def test_watchdog_tools_without_the_device(sandbox, argv, status):
    rtc = sandbox.path("/dev/rtc")
    if rtc.exists():
        rtc.unlink()
    rtc.mkdir()  # cannot be opened as a device
    code, text = run(sandbox, *argv)
    assert (code, text) == (status, "Can't open wd\n")


# --------------------------------------------------------------------------- camtune

def i2c_writes(sandbox, bus):
    """The writes in the simulator's file of a bus: "0x<addr> <bytes>"."""
    dev = sandbox.path(f"/dev/i2c-{bus}")
    if not dev.exists():
        return None
    out = []
    for line in dev.read_text().splitlines():
        _, what, b, rest = line.split(" ", 3)
        assert (what, b) == ("write", str(bus))
        out.append(rest)
    return out


CAMTUNE_USAGE = ("usage: %s options\noptions: \n"
                 "   -d --device id \t- camera num[0-3]\n"
                 "   -b --brightness num \t- brightness [0-255]\n"
                 "   -s --saturation num\t- saturation [0-255]\n"
                 "   -c --contrast num\t- contrast [0-255]\n")

# arguments, status, output (%s: the program), writes on bus 0 and bus 1
# (None: the bus was not opened)
CAMTUNE = [
    (["-d", "2", "-b", "300"], 0, "", None, ["0x5c 09 2c"]),
    (["-d", "1"], 0, "", [], None),
    (["-d", "0", "-c", "3", "-s", "2", "-b", "1"], 0, "", ["0x5c 09 01", "0x5c 0a 02",
                                                          "0x5c 0c 03"], None),
    (["--device", "3", "--contrast", "255", "--saturation=-1"], 0, "", None,
     ["0x5d 0a ff", "0x5d 0c ff"]),
    (["-d", "1", "-b", "256"], 0, "", ["0x5d 09 00"], None),
    (["-d", "4", "-b", "10"], 0, CAMTUNE_USAGE, None, None),
    (["-d", "-1", "-b", "10"], 0, CAMTUNE_USAGE, None, None),
    (["-d", "one", "-b", "10"], 0, CAMTUNE_USAGE, None, None),
    (["-b", "10"], 0, CAMTUNE_USAGE, None, None),
    (["-d", "0", "-b", "bright"], 1, CAMTUNE_USAGE, None, None),
    (["-d", "0", "-c", "1.5"], 1, CAMTUNE_USAGE, None, None),
    (["-d", "0", "-x", "1"], 1, CAMTUNE_USAGE, None, None),
]


@pytest.mark.parametrize("args,status,out,bus0,bus1", CAMTUNE,
                         ids=[" ".join(c[0]) for c in CAMTUNE])
def test_camtune(sandbox, args, status, out, bus0, bus1):
    prog = sandbox.bin("camtune")
    code, text = run(sandbox, prog, *args)
    assert (code, text) == (status, out.replace("%s", prog))
    assert i2c_writes(sandbox, 0) == bus0
    assert i2c_writes(sandbox, 1) == bus1


def test_camtune_decoder_that_does_not_answer(sandbox):
    sandbox.path("/dev/i2c-0.absent").write_text("0x5c\n")
    code, text = run(sandbox, "camtune", "-d", "0", "-b", "5", "-s", "6", "-c", "7")
    assert (code, text) == (0, "Can't change brightness valueCan't change saturation value"
                               "Can't change contrast value")
    assert i2c_writes(sandbox, 0) == []
    # The other decoder on that bus still answers.
    code, text = run(sandbox, "camtune", "-d", "1", "-c", "7")
    assert (code, text) == (0, "")
    assert i2c_writes(sandbox, 0) == ["0x5d 0c 07"]


def test_camtune_without_the_bus(sandbox):
    sandbox.path("/dev/i2c-1").mkdir()  # cannot be opened as a device
    code, text = run(sandbox, "camtune", "-d", "3", "-b", "5")
    assert (code, text) == (1, "i2c driver not found\n")
