#!/usr/bin/python3
"""A GPS receiver that speaks NMEA 0183 on a pseudo-terminal at 4800 baud.

As a library (the system tests): GpsReceiver(link) makes the port; rmc(),
gsv(), sentence() build sentences, send() puts bytes on the line, unplug()
and plug() pull and return the receiver.

As a program (the demo):
    gps_receiver.py LINK [--baud 4800] [--fix 50] [--no-fix 10]
                         [--bad-checksum-every N] [--unplug-every S --unplug-for S]
sends RMC, GGA and three GSV sentences every second from a position that
drives round a circle, with the fix held for --fix seconds and lost for
--no-fix seconds in turn; failures on request: every Nth sentence with a
wrong checksum, the receiver unplugged for a while now and then.
"""
import argparse
import math
import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from emulators.serial_pty import PtyPort  # noqa: E402


def checksum(body):
    s = 0
    for b in body.encode("latin-1"):
        s ^= b
    return s


def sentence(body, bad_checksum=False):
    """b"$" + body + "*XX\\r\\n"; with bad_checksum the sum is off by one."""
    s = checksum(body) ^ (1 if bad_checksum else 0)
    return ("$%s*%02X\r\n" % (body, s)).encode("latin-1")


def nmea_angle(value, lat):
    """ddmm.mmmm / dddmm.mmmm and the hemisphere letter."""
    a = abs(value)
    deg = int(a)
    minutes = (a - deg) * 60
    text = ("%02d%07.4f" if lat else "%03d%07.4f") % (deg, minutes)
    return text, ("N" if value >= 0 else "S") if lat else ("E" if value >= 0 else "W")


def rmc(when=None, fix=True, lat=48.1173, lon=11.5167, speed=22.4, course=84.4):
    """An RMC body at UTC time when (seconds since 1970, default now)."""
    t = time.gmtime(time.time() if when is None else when)
    hms = time.strftime("%H%M%S", t)
    dmy = time.strftime("%d%m%y", t)
    if not fix:
        return "GPRMC,%s,V,,,,,,,%s,,,N" % (hms, dmy)
    la, ns = nmea_angle(lat, True)
    lo, ew = nmea_angle(lon, False)
    return "GPRMC,%s,A,%s,%s,%s,%s,%05.1f,%05.1f,%s,,,A" % (hms, la, ns, lo, ew, speed, course, dmy)


def gga(fix=True, lat=48.1173, lon=11.5167, satellites=8):
    t = time.strftime("%H%M%S", time.gmtime())
    if not fix:
        return "GPGGA,%s,,,,,0,00,,,M,,M,," % t
    la, ns = nmea_angle(lat, True)
    lo, ew = nmea_angle(lon, False)
    return "GPGGA,%s,%s,%s,%s,%s,1,%02d,0.9,545.4,M,46.9,M,," % (t, la, ns, lo, ew, satellites)


def gsv(in_view, part=1, parts=1):
    sats = "".join(",%02d,%02d,%03d,%02d" % (3 + i, 10 + i, 40 * i % 360, 30 + i)
                   for i in range(min(4, in_view)))
    return "GPGSV,%d,%d,%02d%s" % (parts, part, in_view, sats)


class GpsReceiver:
    def __init__(self, link, baud=4800):
        self.port = PtyPort(link, baud)

    def send(self, data):
        return self.port.write(data)

    def send_sentence(self, body, bad_checksum=False):
        return self.send(sentence(body, bad_checksum))

    def line_ok(self):
        return self.port.line_ok()

    def unplug(self):
        self.port.unplug()

    def plug(self):
        self.port.plug()

    def close(self):
        self.port.close()


def demo(args):
    gps = GpsReceiver(args.link, args.baud)
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    signal.signal(signal.SIGINT, lambda *_: stop.append(1))
    start = time.monotonic()
    n = 0
    cycle = args.fix + args.no_fix
    print("gps receiver on %s (%d baud)" % (args.link, args.baud), flush=True)
    while not stop:
        t = time.monotonic() - start
        if args.unplug_every and gps.port.plugged() and int(t) % args.unplug_every == \
                args.unplug_every - 1:
            print("unplugged", flush=True)
            gps.unplug()
            end = time.monotonic() + args.unplug_for
            while not stop and time.monotonic() < end:
                time.sleep(0.2)
            gps.plug()
            print("plugged in", flush=True)
            continue
        fix = cycle == 0 or (t % cycle) < args.fix
        angle = t / 120.0 * 2 * math.pi  # once round in two minutes
        lat = 48.1173 + 0.01 * math.sin(angle)
        lon = 11.5167 + 0.015 * math.cos(angle)
        course = (math.degrees(angle) + 90) % 360
        sats = 8 + int(t / 10) % 4 if fix else 2
        bodies = [gga(fix, lat, lon, sats), rmc(None, fix, lat, lon, 30.0, course)]
        bodies += [gsv(sats, i + 1, 3) for i in range(3)]
        for body in bodies:
            n += 1
            bad = bool(args.bad_checksum_every) and n % args.bad_checksum_every == 0
            gps.send_sentence(body, bad)
        time.sleep(max(0.0, 1.0 - (time.monotonic() - start - t)))
    gps.close()


def main(argv=None):
    p = argparse.ArgumentParser(description="GPS receiver emulator on a pseudo-terminal")
    p.add_argument("link", help="device path to create (a symbolic link to the terminal)")
    p.add_argument("--baud", type=int, default=4800)
    p.add_argument("--fix", type=int, default=50, help="seconds with a fix in each cycle")
    p.add_argument("--no-fix", type=int, default=10, help="seconds without a fix in each cycle")
    p.add_argument("--bad-checksum-every", type=int, default=0, metavar="N")
    p.add_argument("--unplug-every", type=int, default=0, metavar="S")
    p.add_argument("--unplug-for", type=int, default=15, metavar="S")
    demo(p.parse_args(argv))


if __name__ == "__main__":
    main()
