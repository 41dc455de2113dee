"""dvcheck: configuration mistakes reported with their line, the nearest
known name and the value the programs use instead; the default configuration
passes clean."""
import subprocess
from pathlib import Path

import pytest

from conftest import BUILD, SOURCE, Sandbox

DVCHECK = BUILD / "bin" / "dvcheck"
FIXTURE = SOURCE / "tests" / "fixtures" / "dvcheck" / "streams.ini"

pytestmark = pytest.mark.skipif(not DVCHECK.exists(), reason="dvcheck not built")

# What dvcheck says about the fixture, one "LINE: message" a line.
EXPECTED = FIXTURE.with_name("expected.txt")


def dvcheck(*args, env=None):
    return subprocess.run([str(DVCHECK), *map(str, args)], capture_output=True, text=True,
                          timeout=30, env=env)


@pytest.fixture
def root(tmp_path):
    sb = Sandbox(tmp_path)
    yield sb
    sb.cleanup()


def test_default_configuration_is_clean(root):
    r = dvcheck(env=root.env)
    assert (r.returncode, r.stdout) == (0, "dvcheck: no problems found\n"), r.stdout


def test_typos_and_impossible_values(root):
    root.path("/etc/streams.ini").write_bytes(FIXTURE.read_bytes())
    r = dvcheck(env=root.env)
    assert r.returncode == 1, r.stderr
    shown = str(root.path("/etc/streams.ini"))
    lines = r.stdout.splitlines()
    assert lines[-1] == "dvcheck: 22 problems found"
    assert [l.replace(shown + ":", "", 1) for l in lines[:-1]] == \
        EXPECTED.read_text().splitlines()
    # -q: the findings only.
    q = dvcheck("-q", env=root.env)
    assert (q.returncode, q.stdout.splitlines()) == (1, lines[:-1])


TIMER = """[ common ]
mode = 5
[ sunday ]
h23 = 1
hh23 = 1
[ mondya ]
h1 = 1
"""


def test_schedule_file(root):
    root.path("/etc/timer.ini").write_text(TIMER)
    shown = root.path("/etc/timer.ini")
    r = dvcheck("-q", env=root.env)
    assert r.returncode == 1
    assert r.stdout.splitlines() == [
        f"{shown}:2: mode = 5 is outside 0..3; statekeeper takes it as it is: "
        "the schedule allows neither recording nor live pictures",
        f"{shown}:5: hh23: unknown key in [sunday]; did you mean h23?",
        f"{shown}:6: [mondya]: unknown section; did you mean [monday]?",
    ]


def test_a_file_given_by_name(tmp_path):
    ok = tmp_path / "streams.ini"
    ok.write_bytes((SOURCE / "platform/defaults/etc/streams.ini").read_bytes())
    assert dvcheck("-q", ok).returncode == 0
    assert dvcheck("-q", ok).stdout == ""
    assert dvcheck(FIXTURE).returncode == 1


def test_unreadable_configuration(root):
    root.path("/etc/streams.ini").unlink()
    r = dvcheck(env=root.env)
    assert r.returncode == 2
    assert r.stdout.splitlines()[0] == \
        f"{root.path('/etc/streams.ini')}:0: cannot read: No such file or directory"


@pytest.mark.parametrize("args,status,stream,text", [
    (["--help"], 0, "stdout", "usage: dvcheck [-q] [FILE...]"),
    (["--bogus"], 2, "stderr", "dvcheck: unknown option '--bogus'"),
])
def test_options(args, status, stream, text):
    r = dvcheck(*args)
    assert r.returncode == status
    assert getattr(r, stream).splitlines()[0] == text
