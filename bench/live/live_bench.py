#!/usr/bin/python3
"""Live streaming to 1, 16 and 64 clients at once, against a bare sender of
the same payloads from the same shared memory, in the same run.

Each round runs, in a fresh system root, memhub, statekeeper, camtap on the
simulated capture driver (4 cameras, MPEG-4; paced at 25 pictures/s in all,
or in fast mode as fast as camtap codes), one of the two servers and
live_bench_client, which opens the connections, reads them flat out and
listens to the hub beside them to note when each frame was announced.

  live    tests' live_harness: the live service, one process per connection
          (as video.qvs forks it after a login)
  bare    bench's live_bare_sender: one process, blocking writes of every
          frame to every socket, the same framing, nothing else

statekeeper admits at most 24 live servers (its fixed client lists), so by
default the schedule's consent comes from a stand-in that answers every
registration with state 21 = 1; --statekeeper runs the real one (connections
beyond the 24th then never get a byte).

memhub takes 128 consumers, of which viewers (the live connections) may
hold at most 104; the client's own listener is one of the system's. A
connection the hub has no room for gets no frames; "served" counts the
connections that got frames.

Reported per round: video frames announced per second by the hub, frames
(video and audio) per second per client, frames missed (announced
while the client was served but never received; "unmatched" are received
frames the listener's notes cannot name, whose announcements count as missed), latency from the hub's
announcement to the frame's last byte at the client (median, p99), and the
server's CPU time per MB delivered (over its whole run, and over the
streaming alone: CPU sampled from /proc, start-up and set-up left out).
Fast rounds give the ratio of the live service's throughput to the bare
sender's.

Run it through bench/live/run (private IPC/PID/mount namespaces).
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import struct
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests"))
import sysv  # noqa: E402

STATE_KEY = 0x9F9F
STATE_BODY = struct.Struct("<iiB4sIBB")


class ScheduleStandIn(threading.Thread):
    """statekeeper's queue: answers every registration with live allowed."""

    def __init__(self):
        super().__init__(daemon=True)
        self.q = sysv.msgget(STATE_KEY, 0o777 | sysv.IPC_CREAT)
        self.running = True
        self.start()

    def run(self):
        while self.running:
            try:
                t, body = sysv.msgrcv(self.q, 64, 0, timeout=0.2)
            except (TimeoutError, OSError):
                continue
            if t == 3 and len(body) == 19:
                reply = STATE_BODY.unpack(body)[1]
                try:
                    sysv.msgsnd(reply, 1, STATE_BODY.pack(-1, self.q, 0, b"\0" * 4, 21, 1, 0))
                except OSError:
                    pass

    def stop(self):
        self.running = False
        self.join()
        sysv.msgrmid(self.q)


def tree_cpu(pid):
    """CPU seconds of a process, its threads and its living descendants (a
    server that forks per client), from the scheduler's nanosecond counts
    (/proc's tick counts are too coarse for a few seconds of a quiet server).
    Threads and processes that ended are not counted: meant for a window in
    which none ends."""
    children = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        children.setdefault(ppid, []).append(int(d))
    total, todo = 0, [pid]
    while todo:
        p = todo.pop()
        todo += children.get(p, [])
        try:
            tasks = os.listdir(f"/proc/{p}/task")
        except OSError:
            continue
        for t in tasks:
            try:
                with open(f"/proc/{p}/task/{t}/schedstat") as f:
                    total += int(f.read().split()[0])
            except (OSError, ValueError, IndexError):
                continue
    return total / 1e9


class CpuSampler(threading.Thread):
    """Samples tree_cpu(pid) every 0.1 s, so that the CPU of the streaming
    alone (no start-up, no set-up of clients, no stop) can be taken out."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.samples, self.running = pid, [], True
        self.start()

    def run(self):
        while self.running:
            self.samples.append((time.monotonic(), tree_cpu(self.pid)))
            time.sleep(0.1)

    def stop(self):
        self.running = False
        self.join()

    def at(self, t):
        s = self.samples
        for (t0, c0), (t1, c1) in zip(s, s[1:]):
            if t0 <= t <= t1:
                return c0 + (c1 - c0) * (t - t0) / (t1 - t0) if t1 > t0 else c0
        return float("nan")

    def last(self):
        return self.samples[-1][0] if self.samples else float("-inf")

    def between(self, t0, t1):
        return self.at(t1) - self.at(t0)


def stop(p, timeout=30):
    """SIGTERM, then reap; returns the CPU seconds of p and its reaped children."""
    if p.poll() is None:
        p.send_signal(signal.SIGTERM)
    deadline = time.monotonic() + timeout
    while True:
        pid, status, ru = os.wait4(p.pid, os.WNOHANG)
        if pid == p.pid:
            p.returncode = os.waitstatus_to_exitcode(status)
            return ru.ru_utime + ru.ru_stime
        if time.monotonic() > deadline:
            p.kill()
        time.sleep(0.01)


def wait_for(pred, timeout, what):
    deadline = time.monotonic() + timeout
    while not pred():
        if time.monotonic() > deadline:
            raise RuntimeError("timed out waiting for " + what)
        time.sleep(0.02)


def one_round(args, server, clients, fast, one_camera=False):
    root = Path(tempfile.mkdtemp(prefix=f"livebench-{server}-"))
    sysroot, logdir = root / "sys", root / "log"
    subprocess.run([str(REPO / "platform" / "install-root"), str(sysroot),
                    "--build", str(args.build / "bin")], check=True, stdout=subprocess.DEVNULL)
    logdir.mkdir()
    if fast:
        (sysroot / "dev" / "tvp5150").write_text("fast=1\n")
    env = dict(os.environ, DEEPVAULT_ROOT=str(sysroot), DEEPVAULT_LOG=f"dir:{logdir}",
               DEEPVAULT_FOREGROUND="1")
    bin_ = args.build / "bin"
    procs = []
    keeper = None
    try:
        hub = subprocess.Popen([str(bin_ / "memhub"), "-nowd"], env=env)
        procs.append(hub)
        wait_for(lambda: (logdir / "memhub.log").exists() and
                 "Found stream 255" in (logdir / "memhub.log").read_text(), 10, "memhub")
        if args.statekeeper:
            procs.append(subprocess.Popen([str(bin_ / "statekeeper")], env=env))
        else:
            keeper = ScheduleStandIn()
        time.sleep(0.3)
        if server == "live":
            argv = [str(args.build / "tests" / "live_harness")]
        else:
            argv = [str(args.build / "bench" / "live_bare_sender"), "--clients", str(clients)]
        srv = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE)
        procs.append(srv)
        sampler = CpuSampler(srv.pid)
        port = srv.stdout.readline().split()[1].decode()
        t_ready = time.monotonic()  # the server's own start-up is over
        cli = subprocess.Popen([str(args.build / "bench" / "live_bench_client"), "--port", port,
                                "--clients", str(clients), "--seconds", str(args.seconds + 2)]
                               + (["--one-camera"] if one_camera else []),
                               env=env, stdout=subprocess.PIPE, text=True)
        procs.append(cli)
        assert cli.stdout.readline().strip() == "connected"
        time.sleep(0.5)  # every service connected to the hub
        cam = subprocess.Popen([str(bin_ / "camtap")], env=env)
        procs.append(cam)
        out = cli.stdout.read()
        cli.wait()
        sampler.stop()
        stop(cam)
        cpu = stop(srv)
        res = json.loads(out)
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                stop(p)
        if keeper is not None:
            keeper.stop()
        shutil.rmtree(root, ignore_errors=True)
    cs = res["clients"]
    secs = [c["last"] - c["first"] for c in cs if c["frames"] > 1]
    fps = [c["frames"] / s for c, s in zip(cs, secs) if s > 0]
    mb = sum(c["bytes"] for c in cs) / 1e6
    # Streaming alone: from half a second after the last client's first
    # frame to the first client's last; each client's bytes pro rata.
    served = [c for c in cs if c["frames"] > 1 and c["last"] > c["first"]]
    steady = float("nan")
    if served:
        t0 = max(c["first"] for c in served) + 0.5
        t1 = min(min(c["last"] for c in served), sampler.last())
        if t1 - t0 >= 1:
            mb_window = sum(c["bytes"] * (t1 - t0) / (c["last"] - c["first"]) for c in served) / 1e6
            steady = sampler.between(t0, t1) / mb_window if mb_window else steady
    return {
        "server": server, "clients": clients, "fast": fast, "one_camera": one_camera,
        "fps_per_client": sum(fps) / len(fps) if fps else 0.0,
        "fps_min": min(fps) if fps else 0.0,
        "missed": sum(max(0, c["missed"]) for c in cs),
        "unmatched": sum(c["unmatched"] for c in cs),
        "closed": sum(1 for c in cs if c["closed"]),
        "served": sum(1 for c in cs if c["frames"] > 1),
        "announced": res["announced_per_s"],
        "latency_median_ms": res["latency_median"] * 1e3,
        "latency_p99_ms": res["latency_p99"] * 1e3,
        "mb": mb, "mb_per_s": mb / (sum(secs) / len(secs)) if secs else 0.0,
        "cpu_s_per_mb": cpu / mb if mb else float("nan"),
        "after_start_cpu_s_per_mb": (cpu - sampler.at(t_ready)) / mb if mb else float("nan"),
        "streaming_cpu_s_per_mb": steady,
    }


def show(r):
    print(f"{'fast' if r['fast'] else 'paced':5s} {r['server']:4s} {r['clients']:3d} clients "
          f"{'(one camera each) ' if r['one_camera'] else ''}"
          f"({r['served']} served, {r['announced']:.0f} video frames/s announced): "
          f"{r['fps_per_client']:7.1f} frames/s per client (min {r['fps_min']:6.1f}), "
          f"missed {r['missed']:5d} (unmatched {r['unmatched']}), latency median {r['latency_median_ms']:6.2f} ms "
          f"p99 {r['latency_p99_ms']:7.2f} ms, {r['mb_per_s']:7.1f} MB/s delivered, "
          f"{r['cpu_s_per_mb'] * 1e3:6.2f} ms CPU/MB (after its start-up "
          f"{r['after_start_cpu_s_per_mb'] * 1e3:6.2f}, streaming alone "
          f"{r['streaming_cpu_s_per_mb'] * 1e3:6.2f})", flush=True)
    return r


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", type=Path, default=Path(os.environ.get("DEEPVAULT_BUILD",
                                                                       REPO / "build")))
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--clients", default="1,16,64")
    ap.add_argument("--modes", default="paced,fast")
    ap.add_argument("--statekeeper", action="store_true",
                    help="the real statekeeper (at most 24 live servers) instead of a stand-in")
    args = ap.parse_args()
    if os.environ.get("DEEPVAULT_PRIVATE_NS") != "1":
        sys.exit("run through bench/live/run (private namespaces)")
    counts = [int(c) for c in args.clients.split(",")]
    for mode in args.modes.split(","):
        fast = mode == "fast"
        for n in counts:
            live = show(one_round(args, "live", n, fast))
            bare = show(one_round(args, "bare", n, fast))
            if fast and bare["mb_per_s"] > 0:
                print(f"fast  {n:3d} clients: live/bare throughput "
                      f"{live['mb_per_s'] / bare['mb_per_s']:.3f} (goal >= 0.8)", flush=True)
            elif not fast:
                ok = (live["missed"] == 0 and live["latency_median_ms"] <= 5 and
                      live["latency_p99_ms"] <= 20)
                print(f"paced {n:3d} clients: live {'meets' if ok else 'misses'} the goals "
                      f"(no frame missed, median <= 5 ms, p99 <= 20 ms)", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
