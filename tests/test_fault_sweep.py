"""The recorder under a failing disc and power cuts, at every failure point.

build/tests/rec_fault_sweep records the same short sequence of groups once
for each file call N = 1, 2, 3, ... with call N failing (fault: that call
only; cut, cutall: the power fails there and the disc keeps only what was
synced), lets the next recorder open the folder (which repairs the newest
set), and leaves each run's folder with a manifest of the groups that the
recorder had reported on the disc. Every folder must read clean with the
independent archive reader and hold every one of those groups.
"""
import os
import random
import shutil
import subprocess

import archive_reader as ar
from conftest import BUILD

SWEEP = BUILD / "tests" / "rec_fault_sweep"
GROUPS = 9  # the sweep's sequence


def read_manifest(folder):
    info = {"synced": []}
    for line in (folder / "manifest.txt").read_text().splitlines():
        key, *vals = line.split()
        if key == "synced":
            info["synced"].append((int(vals[0]), int(vals[1])))
        else:
            info[key] = vals[0]
    return info


def check_run(folder, m, where):
    """Problems of one run's folder: every set reads clean with the
    independent reader, every group reported on the disc is there, no
    temporary file is left."""
    problems = []
    if m["reopened"] != "1":
        problems.append("%s: the next recorder could not open a set" % where)
    try:
        sets = ar.check_folder(folder)
    except AssertionError as e:
        return problems + ["%s: %s" % (where, e)]
    have = {(s.number, r.time) for s in sets for r in s.index}
    lost = [g for g in m["synced"] if g not in have]
    if lost:
        problems.append("%s: reported groups lost: %r" % (where, lost))
    leftovers = [p.name for p in folder.iterdir() if p.name.startswith(".") or ".tmp" in p.name]
    if leftovers:
        problems.append("%s: left behind %r" % (where, leftovers))
    return problems


def test_every_failure_point_keeps_synced_groups_and_readable_sets(tmp_path):
    out = subprocess.run([str(SWEEP), str(tmp_path)], check=True, capture_output=True,
                         text=True, timeout=300).stdout
    runs = {kind: int(n) for kind, n in (line.split() for line in out.splitlines())}
    assert set(runs) == {"fault", "cut", "cutall"}
    # Opening three sets, nine groups, four sync points and the closes: far
    # more than a hundred calls can fail.
    assert all(n > 100 for n in runs.values()), runs

    problems = []
    for kind, count in runs.items():
        for n in range(1, count + 1):
            folder = tmp_path / ("%s-%d" % (kind, n))
            m = read_manifest(folder)
            where = "%s-%d" % (kind, n)
            # The last run reached no failure: everything was reported.
            if (m["reached"] == "0") != (n == count):
                problems.append("%s: reached %s" % (where, m["reached"]))
            if n == count and len(m["synced"]) != GROUPS:
                problems.append("%s: %d groups reported" % (where, len(m["synced"])))
            problems += check_run(folder, m, where)
    assert not problems, "\n".join(problems[:40])


def test_power_cut_at_random_moments_keeps_synced_groups(tmp_path):
    """Two recorder runs (the first killed) recorded once through the
    power-loss environment; at least 200 states a cut at a random moment
    may leave, each opened by the next recorder (which repairs the newest
    set) and read back. Set DV_POWER_CUT_SEED to replay a seed."""
    seed = int(os.environ.get("DV_POWER_CUT_SEED") or random.SystemRandom().randrange(1 << 32))
    print("power cut seed %d" % seed)
    states = 200
    out = subprocess.run([str(SWEEP), "--power-cut", str(seed), str(states), str(tmp_path)],
                         check=True, capture_output=True, text=True, timeout=300).stdout
    assert out.split()[:2] == ["power", str(states)], out
    problems = []
    for i in range(states):
        folder = tmp_path / ("state-%d" % i)
        m = read_manifest(folder)
        where = "seed %d state %d (cut after event %s)" % (seed, i, m["fail_at"])
        problems += check_run(folder, m, where)
        shutil.rmtree(folder)
    log = (tmp_path / "rec_fault_sweep.log").read_text()
    assert " repaired: data " in log and " removed: it held no group" in log
    assert not problems, "\n".join(problems[:40])
