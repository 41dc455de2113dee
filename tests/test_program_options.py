"""Every program answers --help with its usage and status 0 without starting
anything, refuses an unknown option with a clear line and a failing status,
and every client of the hub says the same thing when there is no hub."""
import os
import stat
import subprocess

import pytest

import sysv
from conftest import BUILD, SLOW, _kill_strays, _other_pids

# program, --help must mention, status for a wrong option
PROGRAMS = [
    ("memhub", "-nowd", 2),
    ("msgsend", "-n STREAM", 1),
    ("camtap", "usage: camtap", 2),
    ("statekeeper", "usage: statekeeper", 2),
    ("recorder", "-p [dir] videodata folder", 2),
    ("capsim", "-c CAMERA", 2),
    ("mp4_testenc", "--kernels portable|sse2|avx2", 2),
    ("diskkeeper", "-u MOUNT", 2),
]


def built(name):
    return pytest.mark.skipif(not (BUILD / "bin" / name).exists(), reason=f"{name} not built")


def no_watchdog(sandbox):
    rtc = sandbox.path("/dev/rtc")
    if rtc.exists():
        rtc.unlink()


def ids(table):
    return [row[0] for row in table]


@pytest.mark.parametrize("prog,mention,_", [pytest.param(*p, marks=built(p[0])) for p in PROGRAMS],
                         ids=ids(PROGRAMS))
def test_help_prints_usage_and_starts_nothing(sandbox, prog, mention, _):
    no_watchdog(sandbox)
    r = sandbox.run([prog, "--help"], timeout=10)
    assert r.returncode == 0, r.stderr
    assert mention in r.stdout.decode(), r.stdout
    assert r.stdout.lower().startswith(b"usage")
    assert not r.stderr
    # Nothing started: no log, no queue or segment, no watchdog request.
    assert not sandbox.log_lines(prog)
    assert not sysv.queues()
    assert not sandbox.path("/dev/rtc").exists()  # the watchdog's device


@pytest.mark.parametrize("prog,_,status", [pytest.param(*p, marks=built(p[0])) for p in PROGRAMS],
                         ids=ids(PROGRAMS))
def test_unknown_option_is_refused(sandbox, prog, _, status):
    no_watchdog(sandbox)
    r = sandbox.run([prog, "--bogus"], timeout=10)
    assert r.returncode == status
    assert "--bogus" in r.stderr.decode(), r.stderr
    assert not r.stdout
    assert not sandbox.log_lines(prog)
    assert not sysv.queues()
    assert not sandbox.path("/dev/rtc").exists()  # the watchdog's device


WRONG = [
    ("memhub", ["-nowd", "extra"], "memhub: unexpected argument 'extra'"),
    ("memhub", ["-x"], "memhub: unknown option '-x'"),
    ("msgsend", ["-n"], "msgsend: option -n needs a value"),
    ("msgsend", ["-q"], "msgsend: unknown option '-q'"),
    ("recorder", ["-p"], "recorder: option -p needs a value"),
    ("recorder", ["-x", "1"], "recorder: unknown option '-x'"),
    ("recorder", ["-s", "5", "-h"], "recorder: option -h needs a value"),
    ("camtap", ["start"], "camtap: unknown option 'start'"),
    ("diskkeeper", ["-u"], "diskkeeper: option -u needs a value"),
    ("diskkeeper", ["-e", "usb"], "diskkeeper: option -e needs a mount point (an absolute path), not 'usb'"),
]


@pytest.mark.parametrize("prog,args,line", WRONG, ids=[f"{p} {' '.join(a)}" for p, a, _ in WRONG])
def test_wrong_command_lines_say_what_is_wrong(sandbox, prog, args, line):
    if not (BUILD / "bin" / prog).exists():
        pytest.skip(f"{prog} not built")
    r = sandbox.run([prog, *args], timeout=10)
    assert r.returncode != 0
    assert r.stderr.decode().splitlines()[0] == line
    assert not sysv.queues()


CLIENTS = [
    ("camtap", [], 1),
    ("statekeeper", [], 255),
    ("recorder", [], 255),
    ("msgsend", ["-n", "255", "-s", "x"], 1),
]


@pytest.mark.parametrize("prog,args,status", CLIENTS, ids=ids(CLIENTS))
def test_clients_without_a_hub_say_so(sandbox, prog, args, status):
    if not (BUILD / "bin" / prog).exists():
        pytest.skip(f"{prog} not built")
    r = sandbox.run([prog, *args], timeout=20)
    assert r.returncode == status
    assert f"{prog}: hub is not running" in r.stderr.decode().splitlines(), r.stderr
    assert not sysv.queues()


def tree(root):
    """Every name under root with what would show a change to it."""
    seen = {}
    for d, dirs, files in os.walk(root):
        for n in dirs + files:
            p = os.path.join(d, n)
            st = os.lstat(p)
            link = os.readlink(p) if stat.S_ISLNK(st.st_mode) else None
            seen[os.path.relpath(p, root)] = (st.st_mode, st.st_size, st.st_mtime_ns, link)
    return seen


def installed_programs(sandbox):
    """The build's programs and the names video.qvs answers to, as the root
    holds them (a role is chosen by the name a program is started under)."""
    progs = sorted(p.name for p in (BUILD / "bin").iterdir()
                   if p.is_file() and os.access(p, os.X_OK))
    usr_bin = sandbox.path("/usr/bin")
    roles = sorted(p.name for p in usr_bin.iterdir()
                   if p.is_symlink() and os.readlink(p) == "video.qvs")
    return [(n, sandbox.bin(n)) for n in progs] + [(n, str(usr_bin / n)) for n in roles]


def test_every_installed_program_answers_help_and_changes_nothing(sandbox):
    progs = installed_programs(sandbox)
    assert len(progs) >= 29, progs
    problems = []
    for name, path in progs:
        before = tree(sandbox.root)
        try:
            r = subprocess.run([path, "--help"], capture_output=True, env=sandbox.env,
                               timeout=10 * SLOW)
        except subprocess.TimeoutExpired:
            problems.append(f"{name}: still running after 10 s")
            continue
        finally:
            left = [pid for pid in _other_pids() if os.path.exists(f"/proc/{pid}/exe")]
            _kill_strays()
        out = r.stdout.decode(errors="replace")
        if r.returncode != 0:
            problems.append(f"{name}: exit status {r.returncode}")
        if not out.lower().startswith("usage") or len(out.splitlines()) < 2:
            problems.append(f"{name}: no usage: {out!r} {r.stderr!r}")
        if left:
            problems.append(f"{name}: left processes {left}")
        after = tree(sandbox.root)
        changed = sorted(k for k in before.keys() | after.keys() if before.get(k) != after.get(k))
        if "dev/rtc" in changed:  # the watchdog's device (its simulator logs every request)
            problems.append(f"{name}: WROTE TO THE WATCHDOG")
        if changed:
            problems.append(f"{name}: changed in the root: {changed}")
        if os.listdir(sandbox.logdir):
            problems.append(f"{name}: logged {os.listdir(sandbox.logdir)}")
        if sysv.queues():
            problems.append(f"{name}: made a queue")
            sysv.remove_all()
    assert not problems, "\n".join(problems)
