"""Capture pipeline benchmark: camtap on the simulated capture driver in fast
mode (no real-time pacing), four cameras at 704x288, with memhub and one
consumer, against its lower bound in one process: capture_floor, which makes
the same simulator drawing and the same coder calls for the same number of
pictures, with no hub and no driver requests.

For each codec (MPEG-4, Motion-JPEG) and each of an odd number of rounds
(camtap and the floor back to back, in an order drawn per round) it measures
the processor time per picture of both from their own accounting (camtap's
user + system time from /proc, the floor's from getrusage), and reports the
median and range over the rounds of
    camtap's pictures per CPU second / the floor's,   goal >= 0.9.
Both sides are measured in the steady state, after the same warm-up of
pictures: the floor times its coding loop from picture W on; camtap is
stopped (SIGSTOP) after W pictures and again at the end, and each time the
consumer takes every notice the hub sent before the next reading, so the
pictures between the two readings are exactly those camtap announced in
between, and its processor time is the scheduler's own account of the
process (/proc/PID/schedstat, nanoseconds). Start-up (registration, encoder
set-up, the first drawing of each background) is left out on both sides: a
recorder runs for months.

Placement: by default every process may run on any processor. Each picture
is then a hand-off between processors (camtap's request wakes memhub, the
grant wakes camtap); with --one-cpu memhub, camtap and the consumer share
one processor, as they do on a board with one.

Runs inside private namespaces (bench/capture/run): memhub's well-known queue
and segment never touch the machine's. Everything lives in a temporary
folder that is removed at the end.
"""
import argparse
import ctypes
import os
import random
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
SOURCE = HERE.parent.parent
sys.path.insert(0, str(SOURCE / "tests"))
import sysv  # noqa: E402

BODY = "<iiiiiHBB"
W, H = 704, 288


def streams_ini(codec, gop, quant):
    out = [f"[common]\nmemsize = 33554432\ngop = {gop}\nDeviceID = 'bench'\n",
           "[camtap]\nntsc = 0\n"]
    for c in range(4):
        out.append(f"[stream_{c}]\nON = 1\ntype = T_VIDEO\ncodec = {codec}\n"
                   f"name = 'Camera {c}'\nwidth = {W}\nheight = {H}\nquant = {quant}\n")
    for s in (16, 17):
        out.append(f"[stream_{s}]\nON = 0\ntype = T_AUDIO\ncodec = adpcm\nname = 'a{s}'\n")
    return "\n".join(out)


def cpu_seconds(pid):
    """User + system time of a running process, from the scheduler's account."""
    with open(f"/proc/{pid}/schedstat") as f:
        return int(f.read().split()[0]) / 1e9


def process_state(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0]


class Consumer:
    def __init__(self):
        self.hub = sysv.msgget(0x5F5A)
        self.own = sysv.msgget(sysv.IPC_PRIVATE, 0o777 | sysv.IPC_CREAT)
        sysv.msgsnd(self.hub, 0x600, struct.pack(BODY, self.own, 0, 0, 0, 0, 0, 0, 0))
        self.buf = ctypes.create_string_buffer(8 + 24)
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.count = 0  # coded pictures (video notices with bytes) so far
        self.bytes = 0

    def take(self, until, timeout):
        """Takes notices until `until` pictures came in all (inf: until the
        queue is empty)."""
        end = time.monotonic() + timeout
        while self.count < until:
            n = self.libc.msgrcv(self.own, self.buf, 24, 0, sysv.IPC_NOWAIT)
            if n < 0:
                if until == float("inf"):
                    return  # drained
                if time.monotonic() > end:
                    raise TimeoutError(f"only {self.count} of {until} pictures")
                time.sleep(0.0005)
                continue
            mtype = ctypes.c_long.from_buffer(self.buf).value
            size = struct.unpack_from("<i", self.buf, 8 + 8)[0]
            if (mtype & 0xFF) < 4 and size > 0:
                self.count += 1
                self.bytes += size


def reading(cam, hub, consumer):
    """Stops camtap and takes every notice of what it announced: (pictures,
    bytes, camtap's CPU seconds, memhub's CPU seconds) at this point."""
    cam.send_signal(signal.SIGSTOP)
    deadline = time.monotonic() + 5
    while process_state(cam.pid) != "T":
        if time.monotonic() > deadline:
            raise TimeoutError("camtap did not stop")
        time.sleep(0.001)
    # An acknowledgement sent just before the stop may still be on its way
    # through the hub.
    time.sleep(0.05)
    consumer.take(float("inf"), 0)
    return consumer.count, consumer.bytes, cpu_seconds(cam.pid), cpu_seconds(hub.pid)


def run_camtap(build, work, codec, gop, quant, warmup, count, one_cpu):
    """camtap's side of a round. one_cpu: memhub, camtap and the consumer
    share one processor, as on a board with one."""
    everywhere = os.sched_getaffinity(0)
    if one_cpu:
        os.sched_setaffinity(0, {min(everywhere)})
    try:
        return run_camtap_placed(build, work, codec, gop, quant, warmup, count)
    finally:
        os.sched_setaffinity(0, everywhere)


def run_camtap_placed(build, work, codec, gop, quant, warmup, count):
    work.mkdir(parents=True)
    root = work / f"root-{codec}"
    subprocess.run([str(SOURCE / "platform" / "install-root"), str(root), "--build",
                    str(build / "bin")], check=True, stdout=subprocess.DEVNULL)
    (root / "etc" / "streams.ini").write_text(streams_ini(codec, gop, quant))
    (root / "dev" / "tvp5150").write_text("fast=1\n")
    logdir = work / f"log-{codec}"
    logdir.mkdir()
    env = dict(os.environ, DEEPVAULT_ROOT=str(root), DEEPVAULT_LOG=f"dir:{logdir}",
               DEEPVAULT_FOREGROUND="1")
    hub = subprocess.Popen([str(build / "bin" / "memhub"), "-nowd"], env=env)
    try:
        deadline = time.monotonic() + 10
        while True:
            try:
                sysv.msgget(0x5F5A)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.02)
        consumer = Consumer()
        cam = subprocess.Popen([str(build / "bin" / "camtap")], env=env)
        try:
            consumer.take(warmup, 600)
            p0, b0, c0, h0 = reading(cam, hub, consumer)
            cam.send_signal(signal.SIGCONT)
            consumer.take(p0 + count, 600)
            p1, b1, c1, h1 = reading(cam, hub, consumer)
        finally:
            cam.send_signal(signal.SIGTERM)
            cam.send_signal(signal.SIGCONT)
            cam.wait(30)
        sysv.msgrmid(consumer.own)
    finally:
        hub.send_signal(signal.SIGTERM)
        hub.wait(10)
    return {"cpu": c1 - c0, "hub_cpu": h1 - h0, "pictures": p1 - p0, "bytes": b1 - b0}


def run_floor(build, codec, gop_per_camera, quant, warmup, count):
    out = subprocess.run([str(build / "bench" / "capture_floor"), "--codec", codec, "--pictures",
                          str(count), "--warmup", str(warmup), "--gop", str(gop_per_camera),
                          "--quant", str(quant)],
                         check=True, capture_output=True, text=True).stdout.split()
    return {"pictures": int(out[1]), "cpu": float(out[3]), "bytes": int(out[5])}


def median(v):
    v = sorted(v)
    return v[len(v) // 2] if len(v) % 2 else (v[len(v) // 2 - 1] + v[len(v) // 2]) / 2


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--pictures", type=int, default=3000, help="pictures per side and round")
    ap.add_argument("--warmup", type=int, default=200,
                    help="pictures per side and round before the measurement")
    ap.add_argument("--rounds", type=int, default=3, help="paired rounds (odd)")
    ap.add_argument("--gop", type=int, default=76, help="hub GOP (all cameras)")
    ap.add_argument("--quant", type=int, default=4)
    ap.add_argument("--codecs", default="mpeg4,mjpeg")
    ap.add_argument("--one-cpu", action="store_true",
                    help="run memhub, camtap and the consumer on one processor (as on the board)")
    ap.add_argument("--seed", type=int, default=1, help="draw of the order within the rounds")
    args = ap.parse_args()
    if os.environ.get("DEEPVAULT_PRIVATE_NS") != "1":
        sys.exit("run through bench/capture/run (private namespaces)")
    if args.rounds < 1 or args.rounds % 2 == 0:
        sys.exit("--rounds must be odd")
    build = Path(os.environ.get("DEEPVAULT_BUILD", SOURCE / "build"))
    # camtap in fast mode announces thousands of pictures a second; with the
    # default 16 KiB per queue the counting consumer falls a queue behind on a
    # loaded machine and memhub drops it. The limit belongs to the private IPC
    # namespace, not to the machine.
    try:
        Path("/proc/sys/kernel/msgmnb").write_text("4194304\n")
    except OSError as e:
        print(f"capture_bench: queue size left as it is ({e})")
    rng = random.Random(args.seed)
    work = Path(tempfile.mkdtemp(prefix="capture-bench-"))
    try:
        print(f"camtap: 4 cameras {W}x{H}, simulator in fast mode, memhub, one consumer; floor: "
              f"the same drawing and coder calls in one process; {args.pictures} pictures per "
              f"side and round after {args.warmup} of warm-up, {args.rounds} paired rounds; "
              + ("memhub, camtap and the consumer on one processor" if args.one_cpu
                 else "every process free to run on any processor"))
        # Bytes per picture of both sides tell whether they did the same work
        # (the same picture kinds and contents).
        print(f"{'codec':6} {'round':>5} {'camtap ms CPU/pic':>17} {'memhub ms CPU/pic':>17} "
              f"{'floor ms CPU/pic':>16} {'camtap B/pic':>12} {'floor B/pic':>11} {'ratio':>6}")
        results = []
        for codec in args.codecs.split(","):
            ratios = []
            for r in range(args.rounds):
                order = ["camtap", "floor"]
                rng.shuffle(order)
                got = {}
                for side in order:
                    if side == "camtap":
                        got[side] = run_camtap(build, work / f"{codec}-{r}", codec, args.gop,
                                               args.quant, args.warmup, args.pictures,
                                               args.one_cpu)
                    else:
                        got[side] = run_floor(build, codec, args.gop // 4, args.quant,
                                              args.warmup, args.pictures)
                cam, floor = got["camtap"], got["floor"]
                cam_cpp = cam["cpu"] / cam["pictures"]
                floor_cpp = floor["cpu"] / floor["pictures"]
                ratio = floor_cpp / cam_cpp if cam_cpp > 0 else float("inf")
                ratios.append(ratio)
                print(f"{codec:6} {r + 1:5} {1000 * cam_cpp:17.3f} "
                      f"{1000 * cam['hub_cpu'] / cam['pictures']:17.3f} "
                      f"{1000 * floor_cpp:16.3f} {cam['bytes'] / cam['pictures']:12.0f} "
                      f"{floor['bytes'] / floor['pictures']:11.0f} {ratio:6.2f}", flush=True)
            results.append((codec, median(ratios), min(ratios), max(ratios)))
        for codec, m, lo, hi in results:
            print(f"{codec}: camtap / in-process floor, pictures per CPU second: median {m:.2f} "
                  f"(range {lo:.2f}..{hi:.2f}); goal >= 0.9: {'met' if m >= 0.9 else 'NOT met'}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
