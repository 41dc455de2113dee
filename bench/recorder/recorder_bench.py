#!/usr/bin/python3
"""The recorder against a bare hub consumer (rec_bare_writer) that writes
the same bytes with the same flush/fdatasync pattern, both at the same
scheduling priority (-10), in the same run.

Each run starts, in a fresh system root, memhub, statekeeper and one of the
two consumers, and rec_producer publishing 4 cameras and audio at a pace;
then stops the producer and the consumer (which writes what it still holds).
Per round (an odd number of them):
  1. the ceiling: the bare writer flat out (the producer waits for it);
  2. the highest pace each consumer holds without a drop, offered as cameras
     offer it (nobody waits), stepping down from above the ceiling in shares
     of it, the two ladders in an order drawn per round;
  3. CPU per notice (user + system from the kernel's accounting of the
     consumer process) of both at one offered pace both hold, in an order
     drawn per round; a run whose producer fell short of that pace is
     repeated, never compared.
A run that fills the archive's file system (a --tmpfs too small for
--seconds at the pace) ends the bench: it would measure the file system's
size, the same for both consumers, instead of their pace.
Reported: the medians over the rounds of the recorder's CPU per notice over
the bare writer's (goal <= 1.1) and of its highest pace over the bare
writer's (goal >= 1.0).

Run it through bench/recorder/run (private IPC/PID/mount namespaces).
"""
import argparse
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
FULL_MARGIN = 64 << 20  # bytes left free below which a run filled its file system
ATTEMPTS = 3  # runs at one pace before a producer short of it is given up


def ini_set(path, section, key, value):
    lines = path.read_text().splitlines()
    out, in_sec, done = [], False, False
    for line in lines:
        s = line.strip()
        if s.startswith("["):
            if in_sec and not done:
                out.append(f"{key} = {value}")
                done = True
            in_sec = s.strip("[] ").lower() == section.lower()
        elif in_sec and not done and s and s[0] not in "#;/" and \
                s.split()[0].split("=")[0].lower() == key.lower():
            out.append(f"{key} = {value}")
            done = True
            continue
        out.append(line)
    if not done:
        out.append(f"{key} = {value}")
    path.write_text("\n".join(out) + "\n")


def wait_for(pred, timeout, what):
    deadline = time.monotonic() + timeout
    while not pred():
        if time.monotonic() > deadline:
            raise RuntimeError("timed out waiting for " + what)
        time.sleep(0.02)


def stop(p, sig=signal.SIGTERM, timeout=60):
    """Signals p and reaps it; returns (exit code, CPU seconds).

    Reaped here with wait4 only: Popen.poll would reap a consumer that has
    already exited (one the hub dropped) and lose its CPU accounting."""
    if p.returncode is not None:
        return p.returncode, 0.0
    deadline = time.monotonic() + timeout
    signalled = False
    while True:
        pid, status, ru = os.wait4(p.pid, os.WNOHANG)
        if pid == p.pid:
            p.returncode = os.waitstatus_to_exitcode(status)
            return p.returncode, ru.ru_utime + ru.ru_stime
        if not signalled:
            p.send_signal(sig)
            signalled = True
        if time.monotonic() > deadline:
            p.kill()
        time.sleep(0.01)


def one_round(args, consumer, base, fps=0, throttle=0):
    root = Path(tempfile.mkdtemp(prefix=f"recbench-{consumer}-", dir=base))
    logdir = root / "log"
    subprocess.run([str(REPO / "platform" / "install-root"), str(root / "sys"),
                    "--build", str(args.build / "bin")], check=True, stdout=subprocess.DEVNULL)
    sysroot = root / "sys"
    logdir.mkdir()
    ini = sysroot / "etc" / "streams.ini"
    ini_set(ini, "common", "gop", args.gop)
    ini_set(ini, "saver", "maxisize", 600000000)
    env = dict(os.environ)
    env.update(DEEPVAULT_ROOT=str(sysroot), DEEPVAULT_LOG=f"dir:{logdir}",
               DEEPVAULT_FOREGROUND="1")
    bin_ = args.build / "bin"
    procs = []
    try:
        hub = subprocess.Popen([str(bin_ / "memhub"), "-nowd"], env=env)
        procs.append(hub)
        wait_for(lambda: (logdir / "memhub.log").exists() and
                 "Found stream 255" in (logdir / "memhub.log").read_text(), 10, "memhub")
        time.sleep(0.2)
        keeper = subprocess.Popen([str(bin_ / "statekeeper")], env=env)
        procs.append(keeper)
        time.sleep(0.3)
        archive = sysroot / "mnt" / "disc" / "videodata"
        if consumer == "recorder":
            cons = subprocess.Popen([str(bin_ / "recorder")], env=env)
            wait_for(lambda: (logdir / "recorder.log").exists() and
                     "Maximum capture" in (logdir / "recorder.log").read_text(), 10, "recorder")
        else:
            cons = subprocess.Popen([str(args.build / "bench" / "rec_bare_writer"), str(archive)],
                                    env=env, stdout=subprocess.PIPE)
        procs.append(cons)
        time.sleep(0.5)
        t0 = time.monotonic()
        prod = subprocess.run(
            [str(args.build / "tests" / "rec_producer"), "--video", "4", "--audio", "--fps", str(fps),
             "--seconds", str(args.seconds), "--size", args.size, "--throttle", str(throttle)],
            env=env, capture_output=True, text=True, check=True)
        m = re.search(r"frames (\d+) bytes (\d+) seconds ([\d.]+)", prod.stdout)
        video, produced, prod_secs = int(m.group(1)), int(m.group(2)), float(m.group(3))
        notices = video * 2  # one audio block per video frame
        time.sleep(0.2)
        code, cpu = stop(cons)
        t1 = time.monotonic()
        written = sum(f.stat().st_size for f in archive.iterdir() if f.name.endswith(".qvs3"))
        # A run that filled the folder's file system measured the file
        # system's size, not the consumer: both consumers stop at the same
        # byte count, whatever their pace.
        fs = os.statvfs(archive)
        full = fs.f_bavail * fs.f_frsize < max(FULL_MARGIN, fs.f_blocks * fs.f_frsize // 50)
        dropped = 0
        if consumer == "bare":
            mm = re.search(r"lost (\d+)", cons.stdout.read().decode())
            dropped = int(mm.group(1)) if mm else 0
        if consumer == "recorder":
            for line in (logdir / "recorder.log").read_text().splitlines():
                mm = re.search(r"Frames overwritten in shared memory: (\d+) dropped", line)
                if mm:
                    dropped += int(mm.group(1))
        hub_log = (logdir / "memhub.log").read_text()
        dropped_by_hub = "BCAST" in hub_log
        offered_fps = notices / 2 / prod_secs
        # Nobody waits at a fixed pace: a producer short of it was itself
        # short of processor time (a loaded machine), which says nothing of
        # the consumer; such a run is repeated rather than counted.
        short = fps > 0 and offered_fps < 0.97 * fps
        lost = dropped > 0 or dropped_by_hub or written < 0.995 * produced
        return {
            "consumer": consumer, "exit": code, "mbps": written / (t1 - t0) / 1e6, "short": short,
            "offered_mbps": produced / prod_secs / 1e6, "lost": lost, "full": full,
            "cpu_us_per_written_frame": cpu / max(1, notices * min(1.0, written / produced)) * 1e6,
            "written": written, "produced": produced, "notices": notices,
            "cpu_us_per_frame": cpu / notices * 1e6, "producer_fps": notices / prod_secs,
            "dropped": dropped, "seconds": t1 - t0, "hub_dropped": dropped_by_hub,
        }
    finally:
        for p in reversed(procs):
            if p.returncode is None:
                stop(p)
        if not args.keep:
            shutil.rmtree(root, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", type=Path, default=Path(os.environ.get("DEEPVAULT_BUILD",
                                                                       REPO / "build")))
    ap.add_argument("--seconds", type=float, default=15)
    ap.add_argument("--rounds", type=int, default=3, help="rounds (odd)")
    ap.add_argument("--seed", type=int, default=1, help="draw of the order within a round")
    ap.add_argument("--cpu-share", type=float, default=0.5,
                    help="CPU is compared at this share of the lower of the held paces")
    ap.add_argument("--size", default="20000:60000", help="P-frame sizes MIN:MAX")
    ap.add_argument("--gop", type=int, default=75)
    ap.add_argument("--throttle", type=int, default=300,
                    help="the producer waits while a consumer is this many notices behind")
    ap.add_argument("--dir", default=None, help="folder for the system roots (default: /tmp)")
    ap.add_argument("--keep", action="store_true")
    ap.add_argument("--tmpfs", default=None, metavar="SIZE",
                    help="put the system roots on a tmpfs of this size (no disc in the way: "
                         "what the programs cost)")
    ap.add_argument("--shares", type=lambda v: [float(x) for x in v.split(",")],
                    default=[1.2, 1.1, 1.0, 0.9, 0.8, 0.7, 0.6, 0.5, 0.4, 0.3],
                    help="the ladder of paces offered, as shares of the ceiling")
    args = ap.parse_args()
    if os.environ.get("DEEPVAULT_PRIVATE_NS") != "1":
        sys.exit("run through bench/recorder/run (private namespaces)")
    if args.rounds < 1 or args.rounds % 2 == 0:
        sys.exit("--rounds must be odd")
    mnt = None
    if args.tmpfs:
        mnt = Path(tempfile.mkdtemp(prefix="recbench-tmpfs-"))
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={args.tmpfs}", "tmpfs", str(mnt)],
                       check=True)
        args.dir = str(mnt)
    try:
        return run_rounds(args)
    finally:
        if mnt is not None:
            subprocess.run(["umount", str(mnt)])
            mnt.rmdir()


def median(v):
    v = sorted(v)
    return v[len(v) // 2] if len(v) % 2 else (v[len(v) // 2 - 1] + v[len(v) // 2]) / 2


def run_rounds(args):

    def show(tag, res):
        print(f"{tag:30s} offered {res['offered_mbps']:7.1f} MB/s  written {res['mbps']:7.1f} MB/s"
              f"  {res['cpu_us_per_frame']:6.1f} us CPU/notice"
              f"  {'LOSS' if res['lost'] else 'no loss'}{', producer short' if res['short'] else ''}"
              f"{', FILE SYSTEM FULL' if res['full'] else ''}"
              f" (dropped {res['dropped']}{', dropped by the hub' if res['hub_dropped'] else ''},"
              f" {res['seconds']:.1f} s)", flush=True)
        return res

    def measured(tag, res):
        show(tag, res)
        if res["full"]:
            sys.exit(f"{tag}: the run filled the file system of the archive ({res['written']} bytes "
                     "written): raise --tmpfs or lower --seconds")
        return res

    def at_pace(tag, consumer, fps):
        """A run at a fixed pace, repeated while the producer falls short of
        it (a loaded machine says nothing of the consumer)."""
        for attempt in range(ATTEMPTS):
            res = measured(tag, one_round(args, consumer, args.dir, fps=fps))
            if res["lost"] or not res["short"]:
                break
        return res

    rng = random.Random(args.seed)
    cpu_ratios, pace_ratios = [], []
    for r in range(args.rounds):
        # 1. The ceiling: the bare writer flat out, the producer held back
        # only so that the hub does not drop it.
        top = measured(f"round {r + 1} bare, flat out", one_round(args, "bare", args.dir,
                                                                  throttle=args.throttle))
        per_frame = top["produced"] / (top["notices"] / 2)  # a video frame and its audio block
        paces = [max(1, int(share * top["mbps"] * 1e6 / per_frame)) for share in args.shares]
        # 2. The highest pace of the ladder each consumer holds, the two
        # ladders in an order drawn per round: whatever drifts on the
        # machine during a round falls on either side alike.
        held = {}
        ladder_order = ["bare", "recorder"]
        rng.shuffle(ladder_order)
        for consumer in ladder_order:
            held[consumer] = 0
            for fps in paces:
                res = at_pace(f"round {r + 1} {consumer} at {fps} fps", consumer, fps)
                if not res["lost"] and not res["short"]:
                    held[consumer] = fps
                    break
        # 3. CPU per notice at one pace both hold.
        pace = max(1, int(args.cpu_share * min(held.values() or [0]))) if all(held.values()) \
            else paces[-1]
        order = ["bare", "recorder"]
        rng.shuffle(order)
        # Both at the pace asked for: a run whose producer fell short was
        # offered fewer notices a second, and the cost of a notice depends
        # on the pace (how many wait at each write).
        at = {c: at_pace(f"round {r + 1} {c} at {pace} fps (CPU)", c, pace) for c in order}
        if at["bare"]["lost"] or at["recorder"]["lost"]:
            print(f"round {r + 1}: a consumer lost frames at {pace} fps: CPU not compared",
                  flush=True)
        elif at["bare"]["short"] or at["recorder"]["short"]:
            print(f"round {r + 1}: the producer fell short of {pace} fps: CPU not compared",
                  flush=True)
        else:
            cpu_ratios.append(at["recorder"]["cpu_us_per_frame"] / at["bare"]["cpu_us_per_frame"])
            print(f"round {r + 1}: CPU per notice at {pace} fps: recorder "
                  f"{at['recorder']['cpu_us_per_frame']:.1f} us, bare "
                  f"{at['bare']['cpu_us_per_frame']:.1f} us, ratio {cpu_ratios[-1]:.2f}", flush=True)
        if held["bare"]:
            pace_ratios.append(held["recorder"] / held["bare"])
        print(f"round {r + 1}: highest pace held without a drop: recorder {held['recorder']} fps, "
              f"bare {held['bare']} fps", flush=True)
    met = 0
    if cpu_ratios:
        m = median(cpu_ratios)
        ok = m <= 1.1
        met += not ok
        print(f"CPU per notice, recorder / bare: median {m:.2f} (range {min(cpu_ratios):.2f}.."
              f"{max(cpu_ratios):.2f}, {len(cpu_ratios)} rounds); goal <= 1.1: "
              f"{'met' if ok else 'NOT met'}")
    if pace_ratios:
        m = median(pace_ratios)
        ok = m >= 1.0
        met += not ok
        print(f"highest pace without a drop, recorder / bare: median {m:.2f} (range "
              f"{min(pace_ratios):.2f}..{max(pace_ratios):.2f}, {len(pace_ratios)} rounds); "
              f"goal >= 1.0: {'met' if ok else 'NOT met'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
