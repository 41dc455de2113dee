#!/usr/bin/python3
"""rtspd with 1, 16 and 64 RTSP clients on four cameras at the board's
real-time load, against the system's own live server (the live service of
bench/live) on the same load, in the same run.

Each round runs, in a fresh system root, memhub, a stand-in of statekeeper
that allows live view, camtap on the simulated capture driver (4 MPEG-4
cameras sharing 25 pictures/s) and rtspd. The clients (TCP-interleaved, the
test's own RTSP client, threads of this process) are spread over the four
cameras and read flat out.

Reported per round: frames delivered per client (and per second), frames
dropped per client (rtspd's own count, from its log), latency from the hub's
announcement of a frame to its last packet at the client (median, p99), and
rtspd's CPU time per MB delivered three ways: over its whole life
(GStreamer's start-up included, a fixed cost of about 19 ms however long the
daemon then runs), after its start-up (from the moment it knows every
camera: the clients' set-up, their pipelines, the streaming and the end),
and over the streaming alone (CPU sampled from /proc between the last
client's start and the first one's end). The goal is judged on the last
two. The announcements come from a hub
consumer of the bench's own (rtsp_bench_tap, as bench/live's client has one):
a frame is the latest announcement of its camera with its size before it
arrived ("unmatched": frames without one). The latency is measured as the
live server's is; earlier rounds took the RTP timestamps for the capture
times, which put the frame clock's estimate of each group's start into the
figure. The live server's rounds (bench/live's one_round, paced) give its
CPU per MB, both ways: once with every live client asking for one camera
(STRIP_ of the other streams), the same frames an RTSP client of one camera
gets, which is where the goal is judged, and once with the live protocol's
default of every stream on one connection, for comparison. The goal: rtspd
at least 0.8 of the live server's throughput per CPU, p99 under 50 ms. Not
part of any test's pass or fail.

Run it through bench/rtsp/run (private IPC/PID/mount namespaces).
"""
import argparse
import bisect
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests"))
sys.path.insert(0, str(REPO / "bench" / "live"))
import live_bench  # noqa: E402
from live_bench import CpuSampler, ScheduleStandIn, stop, wait_for  # noqa: E402
from test_rtspd import Rtsp, frames_of  # noqa: E402

INI = """[common]
memsize = 16777216
gop = 25
DeviceID = 'bench'
[camtap]
""" + "".join(f"[stream_{c}]\nON = 1\ntype = T_VIDEO\ncodec = mpeg4\nname = 'Camera {c}'\n"
              for c in range(4)) + "[stream_255]\nON = 1\ntype = T_TEXT\ncodec = text\nname = 'S'\n"


def free_port():
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def rtsp_round(args, clients):
    root = Path(tempfile.mkdtemp(prefix="rtspbench-"))
    sysroot, logdir = root / "sys", root / "log"
    subprocess.run([str(REPO / "platform" / "install-root"), str(sysroot),
                    "--build", str(args.build / "bin")], check=True, stdout=subprocess.DEVNULL)
    logdir.mkdir()
    (sysroot / "etc" / "streams.ini").write_text(INI)
    (sysroot / "etc" / "user.cfg").write_text("AUTH_ENABLE=off\n")
    env = dict(os.environ, DEEPVAULT_ROOT=str(sysroot), DEEPVAULT_LOG=f"dir:{logdir}",
               DEEPVAULT_FOREGROUND="1")
    bin_ = args.build / "bin"
    procs, keeper, conns = [], None, []
    rtspd_log = logdir / "rtspd.log"
    try:
        hub = subprocess.Popen([str(bin_ / "memhub"), "-nowd"], env=env)
        procs.append(hub)
        wait_for(lambda: (logdir / "memhub.log").exists() and
                 "Found stream 255" in (logdir / "memhub.log").read_text(), 10, "memhub")
        keeper = ScheduleStandIn()
        tap = subprocess.Popen([str(args.build / "bench" / "rtsp_bench_tap")], env=env,
                               stdout=subprocess.PIPE, text=True)
        procs.append(tap)
        assert tap.stdout.readline().strip() == "connected"
        announced = {}  # (stream, size) -> announcement times, in order

        def note():
            for line in tap.stdout:
                stream, size, t = line.split()
                announced.setdefault((int(stream), int(size)), []).append(float(t))

        noter = threading.Thread(target=note, daemon=True)
        noter.start()
        procs.append(subprocess.Popen([str(bin_ / "camtap")], env=env))
        port = free_port()
        srv = subprocess.Popen([str(bin_ / "rtspd"), "-a", "127.0.0.1", "-p", str(port)], env=env)
        procs.append(srv)
        sampler = CpuSampler(srv.pid)
        wait_for(lambda: rtspd_log.exists() and
                 all(f"Camera {c}: signal" in rtspd_log.read_text() for c in range(4)),
                 30, "rtspd's cameras")
        t_ready = time.monotonic()  # rtspd's own start-up is over
        results = [[] for _ in range(clients)]
        conns = [Rtsp(port) for _ in range(clients)]

        def read(i):
            # Every client reads from its PLAY on: none lets frames pile up
            # while the others are still being set up.
            conns[i].play_interleaved(f"/camera{i % 4}")
            results[i] = conns[i].rtp_packets_timed(args.seconds)

        threads = [threading.Thread(target=read, args=(i,)) for i in range(clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        sampler.stop()
        cpu_ready = sampler.at(t_ready)
        for c in conns:
            c.close()
        time.sleep(1)
        cpu = stop(srv)
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                stop(p)
        if keeper is not None:
            keeper.stop()
    log = rtspd_log.read_text() if rtspd_log.exists() else ""
    shutil.rmtree(root, ignore_errors=True)
    dropped = [int(m.group(1)) for m in re.finditer(r"frames sent, (\d+) dropped", log)]
    delivered, excess, total_bytes, cut_total, unmatched = [], [], 0, 0, 0
    for i, packets in enumerate(results):
        # A frame arrives with its last packet (the marker).
        size = 0
        for t, (seq, ts, marker, payload) in packets:
            total_bytes += len(payload)
            size += len(payload)
            if not marker:
                continue
            times = announced.get((i % 4, size), [])
            k = bisect.bisect_right(times, t)
            if k > 0 and t - times[k - 1] < 2:
                excess.append((t - times[k - 1]) * 1e3)
            else:
                unmatched += 1
            size = 0
        frames, cut = frames_of([p for _, p in packets])
        cut_total += cut
        delivered.append(len(frames))
    mb = total_bytes / 1e6
    excess.sort()
    # Streaming alone: from half a second after the last client's first
    # packet to the first client's last, the bytes that arrived in between.
    steady = float("nan")
    timed = [p for p in results if p]
    if timed:
        t0 = max(p[0][0] for p in timed) + 0.5
        t1 = min(min(p[-1][0] for p in timed), sampler.last())
        window_bytes = sum(len(pkt[3]) for p in timed for t, pkt in p if t0 < t <= t1)
        if t1 - t0 >= 1 and window_bytes:
            steady = sampler.between(t0, t1) / (window_bytes / 1e6)
    return {
        "clients": clients,
        "delivered_per_client": statistics.mean(delivered) if delivered else 0,
        "delivered_min": min(delivered) if delivered else 0,
        "fps_per_client": statistics.mean(delivered) / args.seconds if delivered else 0,
        "dropped_per_client": (sum(dropped) / len(dropped)) if dropped else float("nan"),
        "cut": cut_total,
        "unmatched": unmatched,
        "latency_median_ms": statistics.median(excess) if excess else float("nan"),
        "latency_p99_ms": excess[int(0.99 * (len(excess) - 1))] if excess else float("nan"),
        "mb": mb,
        "cpu_s_per_mb": cpu / mb if mb else float("nan"),
        "after_start_cpu_s_per_mb": (cpu - cpu_ready) / mb if mb else float("nan"),
        "streaming_cpu_s_per_mb": steady,
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", type=Path, default=Path(os.environ.get("DEEPVAULT_BUILD",
                                                                       REPO / "build")))
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--clients", default="1,16,64")
    ap.add_argument("--no-live", action="store_true", help="skip the live server's rounds")
    args = ap.parse_args()
    if os.environ.get("DEEPVAULT_PRIVATE_NS") != "1":
        sys.exit("run through bench/rtsp/run (private namespaces)")
    args.statekeeper = False
    for n in [int(c) for c in args.clients.split(",")]:
        r = rtsp_round(args, n)
        print(f"rtspd {n:3d} clients: {r['delivered_per_client']:6.1f} frames per client "
              f"(min {r['delivered_min']}, {r['fps_per_client']:.2f}/s), dropped "
              f"{r['dropped_per_client']:.1f} per client, cut {r['cut']}, latency from the "
              f"hub's announcement median {r['latency_median_ms']:.2f} ms p99 "
              f"{r['latency_p99_ms']:.2f} ms ({r['unmatched']} unmatched), {r['mb']:.1f} MB, "
              f"{r['cpu_s_per_mb'] * 1e3:.1f} ms CPU/MB (after its start-up "
              f"{r['after_start_cpu_s_per_mb'] * 1e3:.1f}, streaming alone "
              f"{r['streaming_cpu_s_per_mb'] * 1e3:.1f})", flush=True)
        verdict = [f"p99 {'<' if r['latency_p99_ms'] < 50 else '>='} 50 ms "
                   f"({'met' if r['latency_p99_ms'] < 50 else 'unmet'})"]
        if not args.no_live:
            # The live server's clients take the same frames as the RTSP
            # clients (one camera each: the goal is judged there) and, for
            # comparison, what its protocol sends by default (all streams).
            for one_camera in (True, False):
                live = live_bench.show(live_bench.one_round(args, "live", n, False, one_camera))
                ratio, after, steady = (
                    live[k] / r[k] if r[k] else float("nan")
                    for k in ("cpu_s_per_mb", "after_start_cpu_s_per_mb",
                              "streaming_cpu_s_per_mb"))
                judged = (f"({'met' if min(after, steady) >= 0.8 else 'unmet'}, goal >= 0.8 "
                          f"after start-up and streaming alone)"
                          if one_camera else "(for comparison)")
                verdict.append(f"throughput per CPU against live clients of "
                               f"{'one camera each' if one_camera else 'all streams'}: "
                               f"{ratio:.2f} of the live server's over the whole run, "
                               f"{after:.2f} after the servers' start-up, "
                               f"{steady:.2f} streaming alone {judged}")
        print(f"rtspd {n:3d} clients: " + "; ".join(verdict), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
