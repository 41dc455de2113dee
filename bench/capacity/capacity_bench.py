#!/usr/bin/python3
"""How many viewers of each kind one recorder serves, and how the first one
beyond is refused, while the recorder keeps every picture.

For each kind of client (live: video.online; archive: video.archive; rtsp:
rtspd; web: downloads of snapshots and archive excerpts from the camera
page's CGI programs snapget and qvsget behind lighttpd) a fresh system runs in
a sandbox root: memhub, camtap on the simulated capture driver, statekeeper,
the recorder, clipsaver, postwarden, snapbot, video.online (its own client
limit set high, so that the hub's and statekeeper's room decide),
video.archive (its shipped limit), rtspd and lighttpd, as tests/test_load.py
starts them. Clients of the kind come in steps and stay connected (web
fetches are one request each, a step's all at once) until a step holds a
client that is not served. Each client ends up:

  served    live: the stream's digest came; archive: GET_START_STOP
            answered; rtsp: PLAY answered and RTP data came; web: 200 with
            a body
  refused   closed by the server after an answer that is not a grant
            (live, archive), 503 (rtsp, web); the answer and the time from
            the request to the close are shown
  waiting   no answer to the login (archive beyond its limit: the
            connection waits in the listener's backlog)
  silent    let in (login granted, PLAY answered) and then sent nothing:
            a failure, whatever the load
  error     anything else (a close without an answer, an unexpected status)

Reported per kind: clients served, the first one beyond and how it ended,
silent clients, the recorder's pictures against those the hub announced
(over the whole run, group second by group second), and, over the last
step, the machine's CPU busy share and the share of both processors that the
system and its clients used (the processes of the bench's PID namespace).

Run it through bench/capacity/run (private IPC/PID/mount namespaces).
"""
import argparse
import asyncio
import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests"))
os.environ.setdefault("DEEPVAULT_SOURCE", str(REPO))

KINDS = ("live", "archive", "rtsp", "web")


def clients_of(kind, system, out, hold):
    import test_load as tl
    p = system.ports
    if kind == "live":
        return tl.live_client(p["video.online"], out, hold)
    if kind == "archive":
        return tl.archive_client(p["video.archive"], out, hold)
    if kind == "rtsp":
        return tl.rtsp_client(p["rtspd"], out.index % 4, out, hold)
    path = ("/cgi-bin/snapget?camera=%d&width=352&height=288" % (out.index % 4)
            if out.index % 2 else system.excerpt_path())
    return tl.web_fetch(system.web, path, out, timeout=hold)


def refusal_text(o):
    if o is None:
        return "none within the steps"
    # The answer's words: an RTSP or HTTP status line, a login answer's line.
    lines = [l for l in o.answer.split(b"\r\n") if l and not l.startswith(b"LENGTH=")]
    answer = (lines[-1] if lines and lines[-1].startswith(b"ZARN") else
              lines[0] if lines else b"")[:60].decode("latin-1")
    after = "" if o.after is None else f" after {o.after * 1e3:.0f} ms"
    return f"{o.state}{after}" + (f" ({answer})" if answer else "")


def one_kind(args, kind):
    import conftest
    import test_load as tl
    tmp = Path(tempfile.mkdtemp(prefix=f"capacity-{kind}-"))
    sb = conftest.Sandbox(tmp)
    system = None
    try:
        system = tl.System(sb, web=True)
        if kind == "web" and not system.web:
            return {"kind": kind, "skipped": "lighttpd or snapget missing"}
        outs = []
        at_once = [0]
        settle = tl.SERVED_WITHIN + 1.0
        hold = 3600.0  # until the last step was held

        async def crowd():
            tasks = []
            first_beyond = None
            busy = None
            k = 0
            while first_beyond is None:
                # Connections add up step by step; web fetches end, so each
                # step is a larger crowd of them at once.
                k += 1
                n = args.step * k if kind == "web" else args.step
                top = args.max if kind == "web" else args.max - len(outs)
                if kind == "web" and n > args.max:
                    break
                n = min(n, top)
                if n <= 0:
                    break
                cpu = tl.CpuBusy()
                step = [tl.Outcome(kind, len(outs) + i) for i in range(n)]
                outs.extend(step)
                tasks += [asyncio.ensure_future(clients_of(kind, system, o, hold)) for o in step]
                await asyncio.sleep(settle)
                # A step's outcome at the end of the settle time; web fetches
                # run to their end.
                if kind == "web":
                    await asyncio.wait(tasks[-len(step):], timeout=60)
                busy = (cpu.busy(), cpu.ours())
                beyond = [o for o in step if o.state not in ("served", "served-then-closed")]
                if beyond:
                    first_beyond = beyond[0]
                else:
                    at_once[0] = len(step) if kind == "web" else len(outs)
                print(f"  {kind}: {len(outs)} clients, "
                      f"{sum(o.state == 'served' for o in outs)} served, CPU busy {busy[0]:.0%} "
                      f"(ours {busy[1]:.0%})",
                      flush=True)
            await asyncio.sleep(args.hold)
            for o in outs:
                o.until = time.monotonic()
            await asyncio.wait(tasks, timeout=10)
            for t in tasks:
                t.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)
            return first_beyond, busy

        first_beyond, busy = asyncio.run(crowd())
        time.sleep(2)
        rec = tl.recorded_groups(sb.path(tl.ARCHIVE))
        hub_n, rec_n, wrong = tl.compare_pictures(list(system.tap.groups), rec, [])
        states = {}
        for o in outs:
            states[o.state] = states.get(o.state, 0) + 1
        return {
            "kind": kind, "clients": len(outs),
            "served": sum(o.state in ("served", "served-then-closed") for o in outs),
            "at_once": at_once[0],
            "first_beyond": refusal_text(first_beyond),
            "silent": states.get("silent", 0), "states": states,
            "hub_pictures": hub_n, "recorded_pictures": rec_n, "seconds_short": len(wrong),
            "cpu_busy": busy,
        }
    finally:
        if system is not None:
            system.stop()
        sb.cleanup()
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", type=Path, default=Path(os.environ.get("DEEPVAULT_BUILD",
                                                                       REPO / "build")))
    ap.add_argument("--kinds", default=",".join(KINDS))
    ap.add_argument("--step", type=int, default=8, help="clients added per step")
    ap.add_argument("--max", type=int, default=128, help="clients of a kind at most")
    ap.add_argument("--hold", type=float, default=10,
                    help="seconds the last step is held before the count")
    ap.add_argument("--quick", action="store_true",
                    help="a small run: steps of 16, at most 48 clients, 4 s held")
    args = ap.parse_args()
    if os.environ.get("DEEPVAULT_PRIVATE_NS") != "1":
        sys.exit("run through bench/capacity/run (private namespaces)")
    if args.quick:
        args.step, args.max, args.hold = 16, 48, 4
    os.environ["DEEPVAULT_BUILD"] = str(args.build)
    results = []
    for kind in args.kinds.split(","):
        print(f"== {kind}", flush=True)
        r = one_kind(args, kind)
        results.append(r)
        if "skipped" in r:
            print(f"{kind:8s} skipped: {r['skipped']}", flush=True)
            continue
        print(f"{kind:8s} {r['served']:4d} served of {r['clients']} ({r['at_once']} at once "
              f"in the largest step without a failure); first beyond: "
              f"{r['first_beyond']}; silent {r['silent']}; recorder {r['recorded_pictures']} "
              f"pictures of the hub's {r['hub_pictures']} ({r['seconds_short']} seconds short); "
              f"CPU busy {r['cpu_busy'][0]:.0%} (the system and its clients "
              f"{r['cpu_busy'][1]:.0%}); all: {r['states']}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
