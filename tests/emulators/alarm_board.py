#!/usr/bin/python3
"""An alarm board with four inputs and six outputs on a pseudo-terminal at
2400 baud.

Packets are 3 bytes [address, data, (address + data) mod 256]. The board
answers packets for its address or for 255:
    probe   data 0xC0   -> [reply address, 0x30 | inputs, sum]
    poll    data 0x80   -> [reply address, 0x10 | inputs, sum]
    outputs data < 0x40 -> no answer; bits 0..3 and 0x30 drive the outputs
It finds packets in what it receives by their checksum, so a damaged byte
costs one packet. While the line is not at 2400 baud in raw mode it hears
only noise and answers nothing.

As a library (the system tests): AlarmBoard(link) runs in a thread; set
inputs with set_input(); outputs and outputs_seen tell what the program
showed; failures on request: drop_replies, corrupt_replies, split_replies,
noise(), unplug() and plug().

As a program (the demo):
    alarm_board.py LINK [--input N:PERIOD:ON[:START]]...
switches input N on for ON seconds every PERIOD seconds (the first time
START seconds after the start) and prints every change of the outputs.
"""
import argparse
import os
import signal
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from emulators.serial_pty import PtyPort  # noqa: E402

PROBE, POLL = 0xC0, 0x80


def packet(address, data):
    return bytes([address & 0xFF, data & 0xFF, (address + data) & 0xFF])


class AlarmBoard:
    def __init__(self, link, address=15, reply_address=None, inputs=0, answer_broadcast=True,
                 on_outputs=None):
        self.port = PtyPort(link, 2400)
        self.address = address
        self.reply_address = address if reply_address is None else reply_address
        self.answer_broadcast = answer_broadcast
        self.inputs = inputs & 0x0F
        self.outputs = None  # never set yet
        self.outputs_seen = []  # every output byte received, in order
        self.requests = []  # (address, data) of every packet understood
        self.drop_replies = 0  # the next N answers are not sent
        self.corrupt_replies = 0  # the next N answers have a wrong checksum
        self.split_replies = 0  # the next N answers come in two parts
        self.on_outputs = on_outputs
        self.cond = threading.Condition()
        self._buf = b""
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    # ---------------------------------------------------------- controls
    def set_input(self, n, on):
        with self.cond:
            if on:
                self.inputs |= 1 << n
            else:
                self.inputs &= ~(1 << n)

    def noise(self, data):
        self.port.write(data)

    def unplug(self):
        self.port.unplug()
        self._buf = b""

    def plug(self):
        self.port.plug()

    def polls(self):
        with self.cond:
            return sum(1 for _, d in self.requests if d == POLL)

    def wait(self, predicate, timeout=5.0):
        """Waits until predicate(board) holds (checked at every packet)."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while not predicate(self):
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.cond.wait(left)
        return True

    def close(self):
        self._stop = True
        self._thread.join(2)
        self.port.close()

    # ---------------------------------------------------------- the board
    def _reply(self, data):
        with self.cond:
            if self.drop_replies > 0:
                self.drop_replies -= 1
                return
            p = packet(self.reply_address, data)
            if self.corrupt_replies > 0:
                self.corrupt_replies -= 1
                p = p[:2] + bytes([(p[2] + 1) & 0xFF])
            split = self.split_replies > 0
            if split:
                self.split_replies -= 1
        if split:
            self.port.write(p[:1])
            time.sleep(0.05)
            self.port.write(p[1:])
        else:
            self.port.write(p)

    def _handle(self, address, data):
        if address != self.address and not (self.answer_broadcast and address == 0xFF):
            # [0, 0, 0] before the probe reaches every board: it switches
            # the outputs off.
            if not (address == 0 and data == 0):
                return
        with self.cond:
            self.requests.append((address, data))
            inputs = self.inputs
            if data < 0x40:
                self.outputs = data
                self.outputs_seen.append(data)
                if self.on_outputs:
                    self.on_outputs(data)
            self.cond.notify_all()
        if data == PROBE:
            self._reply(0x30 | inputs)
        elif data == POLL:
            self._reply(0x10 | inputs)

    def _run(self):
        last_ok = -1e9
        while not self._stop:
            # The line as it was set when the bytes were sent: a program
            # that puts its old settings back at exit may do so before they
            # are read here.
            if self.port.line_ok():
                last_ok = time.monotonic()
            data = self.port.read(0.05)
            if not data:
                continue
            if self.port.line_ok():
                last_ok = time.monotonic()
            elif time.monotonic() - last_ok > 0.3:
                continue  # noise at the wrong speed
            self._buf += data
            i = 0
            while i + 3 <= len(self._buf):
                a, d, s = self._buf[i:i + 3]
                if (a + d) & 0xFF == s and (d in (PROBE, POLL) or d < 0x40):
                    self._handle(a, d)
                    i += 3
                else:
                    i += 1
            self._buf = self._buf[i:]


def main(argv=None):
    p = argparse.ArgumentParser(description="alarm board emulator on a pseudo-terminal")
    p.add_argument("link", help="device path to create (a symbolic link to the terminal)")
    p.add_argument("--address", type=int, default=15)
    p.add_argument("--input", action="append", default=[], metavar="N:PERIOD:ON[:START]",
                   help="switch input N on for ON seconds every PERIOD seconds")
    args = p.parse_args(argv)
    schedule = []
    for toggle in args.input:
        parts = [float(x) for x in toggle.split(":")]
        n, period, on = int(parts[0]), parts[1], parts[2]
        start = parts[3] if len(parts) > 3 else 0.0
        schedule.append((n, period, on, start))

    def shown(m):
        cams = [str(c) for c in range(4) if m & (1 << c)]
        print("outputs 0x%02x: cameras recording [%s]%s" % (
            m, " ".join(cams), ", general event" if m & 0x30 else ""), flush=True)

    board = AlarmBoard(args.link, address=args.address, on_outputs=shown)
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    signal.signal(signal.SIGINT, lambda *_: stop.append(1))
    print("alarm board on %s (2400 baud, address %d)" % (args.link, args.address), flush=True)
    t0 = time.monotonic()
    state = {}
    while not stop:
        t = time.monotonic() - t0
        for n, period, on, start in schedule:
            active = t >= start and (t - start) % period < on
            if state.get(n) != active:
                state[n] = active
                board.set_input(n, active)
                print("input %d %s" % (n, "on" if active else "off"), flush=True)
        time.sleep(0.1)
    board.close()


if __name__ == "__main__":
    main()
