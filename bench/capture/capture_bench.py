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
camtap's time is its whole life (start, registration and stop included) over
every picture it announced, from its own accounting at its exit.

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
TICK = os.sysconf("SC_CLK_TCK")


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
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


class Consumer:
    def __init__(self):
        self.hub = sysv.msgget(0x5F5A)
        self.own = sysv.msgget(sysv.IPC_PRIVATE, 0o777 | sysv.IPC_CREAT)
        sysv.msgsnd(self.hub, 0x600, struct.pack(BODY, self.own, 0, 0, 0, 0, 0, 0, 0))
        self.buf = ctypes.create_string_buffer(8 + 24)
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.bytes = 0

    def pictures(self, count, timeout):
        """Blocks until count coded pictures (video notices with bytes) came."""
        got = 0
        end = time.monotonic() + timeout
        while got < count:
            n = self.libc.msgrcv(self.own, self.buf, 24, 0, sysv.IPC_NOWAIT)
            if n < 0:
                if count == float("inf"):
                    return got  # drained
                if time.monotonic() > end:
                    raise TimeoutError(f"only {got} of {count} pictures")
                time.sleep(0.0005)
                continue
            mtype = ctypes.c_long.from_buffer(self.buf).value
            size = struct.unpack_from("<i", self.buf, 8 + 8)[0]
            if (mtype & 0xFF) < 4 and size > 0:
                got += 1
                self.bytes += size
        return got


def run_camtap(build, work, codec, gop, quant, warmup, count):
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
        # camtap's processor time from its own accounting at its exit, over
        # every picture it announced (counted to the last one after it
        # stopped): a consumer lagging behind camtap cannot skew the count.
        cam = subprocess.Popen([str(build / "bin" / "camtap")], env=env)
        cpu = None
        try:
            t0, h0 = time.monotonic(), cpu_seconds(hub.pid)
            got = consumer.pictures(warmup + count, 600)
            t1, h1 = time.monotonic(), cpu_seconds(hub.pid)
        finally:
            cam.send_signal(signal.SIGTERM)
            _, _, ru = os.wait4(cam.pid, 0)
            cam.returncode = 0
            cpu = ru.ru_utime + ru.ru_stime
        got += consumer.pictures(float("inf"), 0)
        sysv.msgrmid(consumer.own)
    finally:
        hub.send_signal(signal.SIGTERM)
        hub.wait(10)
    return {"wall": t1 - t0, "cpu": cpu, "hub_cpu": h1 - h0, "pictures": got,
            "bytes": consumer.bytes}


def run_floor(build, codec, gop_per_camera, quant, count):
    out = subprocess.run([str(build / "bench" / "capture_floor"), "--codec", codec, "--pictures",
                          str(count), "--gop", str(gop_per_camera), "--quant", str(quant)],
                         check=True, capture_output=True, text=True).stdout.split()
    return {"pictures": int(out[1]), "cpu": float(out[3]), "bytes": int(out[5])}


def median(v):
    v = sorted(v)
    return v[len(v) // 2] if len(v) % 2 else (v[len(v) // 2 - 1] + v[len(v) // 2]) / 2


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--pictures", type=int, default=3000, help="pictures per side and round")
    ap.add_argument("--rounds", type=int, default=3, help="paired rounds (odd)")
    ap.add_argument("--gop", type=int, default=76, help="hub GOP (all cameras)")
    ap.add_argument("--quant", type=int, default=4)
    ap.add_argument("--codecs", default="mpeg4,mjpeg")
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
              f"side and round, {args.rounds} paired rounds")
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
                                               args.quant, 0, args.pictures)
                    else:
                        got[side] = run_floor(build, codec, args.gop // 4, args.quant,
                                              args.pictures)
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
